/*
 * Assembles desktop spaces through build_app_state, or build_space when a failure is injected, and
 * checks the resulting server state, registry, log and files on disk. The fixture points the
 * application data at a temporary folder, registers spaces under a second one and builds them by
 * folder path. Settings, sync configuration, credentials and baselines have to be stored before
 * the build, because the assembly reads them while it runs. Cases with a remote talk to a scripted
 * HTTP server and stop the sync manager before they rely on a settled request list or queue. The
 * last two tests follow streamed writes, first through hand-stacked layers and then through an
 * assembled space.
 */
#include "desktop-services/app_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <future>

#include "desktop-services/app_settings.hpp"
#include "desktop-services/brisel_libraries.hpp"
#include "desktop-services/semantic_search/service.hpp"
#include "desktop-services/space_init.hpp"
#include "desktop-services/sync/config.hpp"
#include "server-common/space/embed.hpp"
#include "server/async/runtime.hpp"
#include "server/revisions/engine.hpp"
#include "server/revisions/engine_inner.hpp"
#include "server/state.hpp"
#include "support/git_repo.hpp"
#include "support/log_capture.hpp"
#include "support/memory_space.hpp"
#include "support/resource_tree.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_http_server.hpp"
#include "support/shared_search.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop::app_builder {
namespace {

namespace fs = std::filesystem;
using common::RevisionsMode;

class AssemblyTest : public testing::Test {
  protected:
    // Must stay declared before env: members are initialised in declaration order and env's
    // initialiser reads data.path().
    test::TempDir data;
    test::TempDir spaces;
    test::ScopedEnv env{"TW_APP_DATA", data.path().c_str()};
    test::ScopedEnv watch{"TW_FS_WATCH", "off"};
    // A reference to the configured tree, not a copy. MissingBaseFilesLeaveTheLibraryPagesOnly
    // renames its base folder on disk, so it has to put the folder back for tests that expect
    // Library/Base.md.
    const resources::ResolvedResources& resources = test::configured_resources();

    std::string folder(std::string_view name) const { return (spaces.path() / name).string(); }

    // Registers a space whose folder is named like the space itself, which is why tests can reach
    // its files with spaces.write(name + "/..."). Nothing is assembled here; pages and
    // configuration written between this call and build() are what the assembly finds. A failed
    // creation is recorded, but the result is dereferenced all the same, so names must be unique
    // within one test.
    SpaceEntry add_space(std::string_view name,
                         std::optional<SpaceEnvConfig> space_env = std::nullopt) {
        NewSpace request;
        request.name = std::string(name);
        request.folderPath = folder(name);
        request.env = space_env;
        auto created = space_registry::create_space(request);
        EXPECT_TRUE(created) << created.error();
        return *created;
    }

    // For assemblies expected to succeed: a failure is recorded and the value is still moved out.
    // Tests that expect an error call build_app_state or build_space themselves. Passing
    // std::nullopt as the token differs from leaving it out: the default is "tok", while
    // std::nullopt makes the assembly come up with the token.
    BuiltSpace build(const std::string& path, std::optional<std::string> token = "tok") {
        AppStateOptions options;
        options.token = std::move(token);
        auto built = build_app_state(path, std::nullopt, std::nullopt, std::move(options));
        EXPECT_TRUE(built) << built.error();
        return std::move(*built);
    }

    // Returns the names as a set, so comparisons ignore listing order. A failed listing is
    // recorded as a test failure and gives an empty set, so later checks still run.
    static std::set<std::string> listed(common::SpacePrimitives& space) {
        std::set<std::string> names;
        auto listing = space.fetch_file_list();
        EXPECT_TRUE(listing) << listing.error().message();
        if (!listing) return names;
        for (const auto& meta : *listing) names.insert(meta.name);
        return names;
    }
};

// The storage the search service keeps under `key`, while it is alive.
common::SpaceHandle search_registration(std::string_view key) {
    auto service = semantic_search::shared();
    std::lock_guard lock(service->spaces_mutex);
    const auto found = service->spaces.find(key);
    return found == service->spaces.end() ? nullptr : found->second->storage.lock();
}

TEST_F(AssemblyTest, FolderSpacesGetAnIndexPageAndTheirBootConfig) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> files;
        const char* index_page;  // in the boot configuration
        const char* index_file;  // holds the index afterwards
        const char* log;         // expected log text, or ""
    };
    const Case cases[] = {
        {"empty folder gets the welcome page", {}, "index", "index.md", ""},
        {"read-me only is adopted",
         {{"README.md", "# Read me"}},
         "README",
         "README.md",
         "[boot] adopting README.md as indexPage (configured \"index.md\" missing)"},
        {"single Markdown file gets a seeded index",
         {{"notes.md", "x"}},
         "index",
         "index.md",
         "[boot] seeded minimal index.md for indexless space"},
        {"existing index kept", {{"index.md", "mine"}}, "index", "index.md", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const SpaceEntry entry = add_space(c.label);
        for (const auto& [name, content] : c.files)
            spaces.write(std::string(c.label) + "/" + name, content);
        // Started after the space is registered and filled, so the text searched below comes from
        // the assembly.
        test::LogCapture log;
        BuiltSpace built = build(entry.folderPath);

        const common::BootConfig& boot = built.server.state->boot_config;
        EXPECT_EQ(boot.space_folder_path, entry.folderPath);
        EXPECT_EQ(boot.space_name, c.label);
        EXPECT_EQ(boot.index_page, c.index_page);
        EXPECT_FALSE(boot.read_only);
        EXPECT_EQ(boot.shell_backend, entry.env.shellBackend);
        EXPECT_TRUE(boot.disable_service_worker);
        EXPECT_EQ(boot.sync_protocol_version, 2u);
        EXPECT_EQ(common::revisions_mode_name(boot.revisions),
                  entry.env.revisions.value_or("disabled"));
        EXPECT_TRUE(fs::exists(fs::path(entry.folderPath) / c.index_file));
        if (*c.log) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        }
        // Read again from the registry because entry is a copy taken before the build. In the
        // read-me case this shows that the adopted page was also saved, not just put into the boot
        // configuration.
        EXPECT_EQ(space_registry::get_space(entry.id)->env.indexPage, c.index_page);
        // Existence alone would not tell a kept index from an overwritten one, so this case
        // compares the content too.
        if (std::string(c.label) == "existing index kept") {
            EXPECT_EQ(spaces.read(std::string(c.label) + "/index.md"), "mine");
        }

        // The served space lists its own files over the built-in layers.
        auto names = listed(*built.server.state->space);
        EXPECT_TRUE(names.contains("Library/Base.md"));
        EXPECT_TRUE(names.contains(c.index_file));
        EXPECT_EQ(built.server.state->version.text(), "2.11.0-edge.20260929T0045");
        EXPECT_EQ(built.server.state->theme_color, "#e1e1e1");
        EXPECT_EQ(built.token, "tok");
        EXPECT_EQ(built.sync_manager, nullptr);
        // Search knows the space by its path text, not by its id.
        EXPECT_EQ(built.server.app->space_key, entry.folderPath);
        EXPECT_EQ(built.server.app->sync_diagnostics, nullptr);
        // Compares handles, not contents: search must hold the very storage object that is served,
        // with all its layers.
        EXPECT_EQ(search_registration(entry.folderPath), built.server.state->space);
        EXPECT_EQ(search_registration(entry.id), nullptr);
    }
}

// The revisions engine has to use the same guard object as the server's file access, otherwise
// snapshots and writes would not exclude each other. The managed case runs twice, once on the
// test's thread and once on a runtime worker.
TEST_F(AssemblyTest, ManagedSpaceKeepsItsHistoryOnTheServersGuard) {
    test::GitIsolation isolation;
    // There is a single I/O worker, so an assembly that runs on it and waits for other work on
    // that same worker would hang here instead of passing by luck.
    server::async::Runtime runtime({.workers = 1, .name = "tw-test", .blocking_threads = 2});
    struct Case {
        const char* label;
        const char* mode;
        bool on_io_worker;  // assembled on a runtime worker, as the supervisor does
        bool engine;
    };
    const Case cases[] = {
        {"managed", "managed", false, true},
        {"managed, assembled on an I/O worker", "managed", true, true},
        {"disabled", "disabled", false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SpaceEnvConfig space_env;
        space_env.revisions = c.mode;
        const auto entry = add_space("history-" + std::to_string(++n), space_env);
        // Optional because the value is assigned inside the posted handler in one branch and
        // directly in the other.
        std::optional<BuiltSpace> built;
        if (c.on_io_worker) {
            std::promise<void> done;
            // Capturing by reference is sound because this thread waits on the promise before it
            // leaves the block. The same wait makes the assignment to built visible here.
            boost::asio::post(runtime.at(0), [&] {
                built = build(entry.folderPath);
                done.set_value();
            });
            done.get_future().wait();
        } else {
            built = build(entry.folderPath);
        }
        const auto& state = built->server.state;
        EXPECT_EQ(state->boot_config.revisions == RevisionsMode::Managed, c.engine);
        ASSERT_EQ(state->revisions != nullptr, c.engine);
        // A disabled space has no engine, so the guard and snapshot checks below would dereference
        // null.
        if (!c.engine) continue;
        EXPECT_EQ(state->revisions->inner()->guard(), state->fs_guard);
        // Gives the snapshot something to record; snapshot_now() is then expected to succeed and
        // also to report true.
        ASSERT_TRUE(state->space->write_file("a.md", "a\n", std::nullopt));
        auto made = state->revisions->snapshot_now();
        ASSERT_TRUE(made) << made.error();
        EXPECT_TRUE(*made);
    }
}

// Neither "deep" nor "new space" exists beforehand, and the path is not in the registry. The
// assembly creates the whole path, takes "new space" as the name and still provides an index page.
TEST_F(AssemblyTest, UnregisteredFolderIsCreatedAndNamedAfterItsLastComponent) {
    const std::string path = folder("deep/new space");
    BuiltSpace built = build(path);
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(built.server.state->boot_config.space_name, "new space");
    EXPECT_EQ(built.token, "tok");
    EXPECT_TRUE(fs::exists(fs::path(path) / "index.md"));
}

// The token has to belong to the registered space, not to one assembly: the first BuiltSpace is a
// temporary, destroyed before the second build, and the second build must return the same text. A
// folder outside the registry has nowhere to keep such a token and gets an empty one.
TEST_F(AssemblyTest, RegisteredSpaceWithoutTokenGetsItsLocalToken) {
    const SpaceEntry entry = add_space("Tokenless");
    const std::string first = build(entry.folderPath, std::nullopt).token;
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(build(entry.folderPath, std::nullopt).token, first);
    EXPECT_EQ(build(folder("unregistered"), std::nullopt).token, "");
}

TEST_F(AssemblyTest, SingleFileSpaceServesItsFileWithoutHistory) {
    // The folder path is that of the file itself, loose/Note.md, so the assembly has to work on
    // its parent. That parent does not exist yet and is created by the build.
    auto entry = space_registry::create_ephemeral_space("Note", folder("loose/Note.md"), "Note.md");
    ASSERT_TRUE(entry) << entry.error();
    BuiltSpace built = build(entry->folderPath);
    EXPECT_TRUE(fs::is_directory(folder("loose")));
    EXPECT_EQ(built.server.state->boot_config.revisions, RevisionsMode::Disabled);
    EXPECT_FALSE(built.server.watcher.has_value());
    // The file event channel exists at its usual capacity even when no watcher feeds it.
    EXPECT_EQ(built.server.state->fs_events->capacity(), server::kFsEventCapacity);
    // No index page may be put beside the user's file, unlike in an ordinary folder space.
    EXPECT_FALSE(fs::exists(fs::path(folder("loose")) / "index.md"));
}

// Documentation pages can be listed through the served space, but a write to one must fail. With
// no local edits to track, history is disabled and no watcher is created.
TEST_F(AssemblyTest, HelpSpaceServesTheDocsReadOnly) {
    auto help = space_registry::builtin_help_entry();
    ASSERT_TRUE(help);
    test::LogCapture log;
    BuiltSpace built = build(help->folderPath);
    auto& space = *built.server.state->space;
    EXPECT_TRUE(listed(space).contains("Manual.md"));
    EXPECT_FALSE(space.write_file("Manual.md", "changed", std::nullopt));
    EXPECT_EQ(built.server.state->boot_config.revisions, RevisionsMode::Disabled);
    EXPECT_FALSE(built.server.watcher.has_value());
    EXPECT_NE(log.text().find("Built-in Help space: loading docs from"), std::string::npos);
}

TEST_F(AssemblyTest, MetaSpaceConfigShowsAsMetaconfig) {
    const SpaceEntry meta = add_space("Meta");
    spaces.write("Meta/CONFIG.md", "shared settings");
    // The meta space is looked up by id during assembly, so the setting must be stored before the
    // build. The page is then served under another name: Meta/CONFIG.md is read as METACONFIG.md
    // in "Work", which keeps it apart from that space's own CONFIG.md.
    app_settings::set_meta_space_id(meta.id);
    const SpaceEntry entry = add_space("Work");
    spaces.write("Work/index.md", "x");

    test::LogCapture log;
    BuiltSpace built = build(entry.folderPath);
    auto read = built.server.state->space->read_file("METACONFIG.md");
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(read->data.begin(), read->data.end()), "shared settings");
    EXPECT_NE(
        log.text().find("[meta-space] overlaying " + meta.folderPath + " into " + entry.folderPath),
        std::string::npos);

    // The meta space itself gets no overlay.
    BuiltSpace own = build(meta.folderPath);
    EXPECT_FALSE(own.server.state->space->read_file("METACONFIG.md"));
}

TEST_F(AssemblyTest, MissingBaseFilesLeaveTheLibraryPagesOnly) {
    const fs::path base = resources.base_fs;
    const fs::path aside = base.string() + ".aside";
    // Moves the real folder aside so that loading it fails during the build. It is moved back
    // before the first check, so a failed check cannot leave the tree without it.
    fs::rename(base, aside);
    const SpaceEntry entry = add_space("NoBase");
    test::LogCapture log;
    BuiltSpace built = build(entry.folderPath);
    fs::rename(aside, base);
    // Listed after the folder is back in place: the missing layer was settled at assembly and does
    // not reappear.
    auto names = listed(*built.server.state->space);
    EXPECT_FALSE(names.contains("Library/Base.md"));
    // The space's own index page over the library pages, nothing else.
    std::set<std::string> expected = listed(*brisel_libraries::shared());
    expected.insert("index.md");
    EXPECT_EQ(names, expected);
    EXPECT_NE(log.text().find("Failed to load base_fs: "), std::string::npos);
}

// A regular file occupies the path, so the directory cannot be created. Failing to get the space's
// own storage ends the build with an error, whereas missing base files are merely logged.
TEST_F(AssemblyTest, OwnStorageFailureStopsTheAssembly) {
    spaces.write("blocker", "a file where a folder should be");
    auto built = build_app_state(folder("blocker"), std::nullopt, std::nullopt, AppStateOptions{});
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().starts_with("failed to create space directory ")) << built.error();
}

// The backend text is compared after trimming and without regard to case: " Local " and " local\n"
// both enable the shell, and blank text counts as local. Other text disables it, so the misspelt
// "lcoal" does not fall back to local. A read-only space has no shell even with "local".
TEST_F(AssemblyTest, LocalCommandsOnlyForTheLocalBackend) {
    struct Case {
        const char* backend;
        bool read_only;
        bool enabled;
    };
    const Case cases[] = {
        {"local", false, true},  {" local\n", false, true}, {"", false, true},
        {"LOCAL", false, true},  {" Local ", false, true},  {"  ", false, true},
        {"off", false, false},   {"Off", false, false},     {"none", false, false},
        {"lcoal", false, false}, {"local", true, false},    {"local shell", false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("backend \"") + c.backend + "\"");
        SpaceEnvConfig space_env;
        space_env.shellBackend = c.backend;
        space_env.readOnly = c.read_only;
        space_env.shellWhitelist = "ls cat";
        // Spaces are numbered because the backend texts contain blanks and line breaks and some
        // differ only in case, which makes them poor folder names.
        const SpaceEntry entry = add_space("shell" + std::to_string(n++), space_env);
        BuiltSpace built = build(entry.folderPath);
        EXPECT_EQ(built.server.state->shell.enabled, c.enabled);
        // The whitelist is split at blanks whether or not the shell is enabled, so "ls cat" gives
        // two entries in every case.
        EXPECT_EQ(built.server.state->shell.whitelist, (std::vector<std::string>{"ls", "cat"}));
        // The boot configuration carries the text as configured, with its blanks and case, not the
        // normalised form used for the decision.
        EXPECT_EQ(built.server.state->boot_config.shell_backend, c.backend);
    }
}

// A sync misconfiguration must not keep the user out of the space. The build succeeds, the problem
// is reported through the diagnostics, and neither the proxies nor the sync manager are created.
TEST_F(AssemblyTest, SyncEnabledWithoutUrlOpensWithoutSync) {
    const SpaceEntry entry = add_space("Synced");
    sync::types::SyncConfig config;
    config.enabled = true;
    ASSERT_TRUE(sync::config::save_sync_config(entry.folderPath, config));
    // Declared before built, so it outlives the state that may still hold the callback referring
    // to it.
    std::vector<sync::types::SyncDiagnosticsUpdate> updates;
    AppStateOptions options;
    options.token = "tok";
    options.on_sync_diagnostics = [&](const sync::types::SyncDiagnosticsUpdate& u) {
        updates.push_back(u);
    };
    auto built = build_app_state(entry.folderPath, std::nullopt, std::nullopt, std::move(options));
    ASSERT_TRUE(built);
    const auto& app = *built->server.app;
    ASSERT_NE(app.sync_diagnostics, nullptr);
    EXPECT_EQ(app.sync_diagnostics->snapshot().state, sync::types::SyncState::Error);
    EXPECT_EQ(app.sync_diagnostics->snapshot().latestError->message,
              "Sync could not start because no server URL is configured.");
    // The error is delivered to the callback once, during the build, so a listener does not have
    // to poll the snapshot to learn of it.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].spaceId, entry.id);
    EXPECT_EQ(app.revisions_proxy, nullptr);
    EXPECT_EQ(app.accounts_proxy, nullptr);
    EXPECT_EQ(built->sync_manager, nullptr);
    // A synced space gets no index page at open.
    EXPECT_FALSE(fs::exists(fs::path(entry.folderPath) / "index.md"));
}

TEST_F(AssemblyTest, SyncedSpaceGetsProxiesAndUnmanagedRevisions) {
    SpaceEnvConfig no_mode;
    // Leaves the mode unset on purpose. A synced space without a mode of its own comes out as
    // Unmanaged in the boot configuration, because its history is the remote's.
    no_mode.revisions = std::nullopt;
    const SpaceEntry entry = add_space("Remote", no_mode);
    sync::types::SyncConfig config;
    config.enabled = true;
    test::ScriptedHttpServer remote([](const test::RecordedRequest&) {
        return test::ScriptedHttpServer::response(404, "Not Found");
    });
    // Both trailing slashes have to be stripped: the proxies are expected to use exactly
    // remote.url(), and joining "//" with "/.fs/..." would produce different request targets.
    config.remoteUrl = remote.url() + "//";
    ASSERT_TRUE(sync::config::save_sync_config(entry.folderPath, config));
    test::LogCapture log;
    BuiltSpace built = build(entry.folderPath);
    const auto& app = *built.server.app;
    ASSERT_NE(built.sync_manager, nullptr);
    ASSERT_NE(app.revisions_proxy, nullptr);
    EXPECT_EQ(app.revisions_proxy->base_url, remote.url());
    EXPECT_EQ(app.accounts_proxy->base_url, remote.url());
    // The priority files are read before the sync threads start.
    ASSERT_GE(remote.requests().size(), 2u);
    EXPECT_EQ(remote.requests()[0].target, "/.fs/index%2Emd");
    EXPECT_EQ(remote.requests()[1].target, "/.fs/CONFIG%2Emd");
    EXPECT_EQ(built.server.state->boot_config.revisions, RevisionsMode::Unmanaged);
    // The local history the proxy may fall back to is the folder's own (it
    // is in no repository), on the space's guard and its file events.
    EXPECT_EQ(app.revisions_proxy->mode, RevisionsMode::Disabled);
    EXPECT_EQ(app.revisions_proxy->guard, built.server.state->fs_guard);
    EXPECT_TRUE(app.revisions_proxy->events.has_value());

    // Stopping comes before the log check because the "ended" lines are written as the threads
    // finish. It also lets the write below stay in the queue, with no running sync to take it out.
    ASSERT_TRUE(built.sync_manager->stop_and_join());
    EXPECT_EQ(app.sync_diagnostics->snapshot().state, sync::types::SyncState::Stopped);
    // The stop ended the event feed and the watcher bridge too.
    for (const char* ended :
         {"[sync:Remote] sync-remote-events ended", "[sync] sync-watcher-bridge ended"}) {
        EXPECT_NE(log.text().find(ended), std::string::npos) << ended << "\n" << log.text();
    }
    // A change through the served space is queued for sync.
    ASSERT_TRUE(built.server.state->space->write_file("a.md", "x", std::nullopt));
    EXPECT_EQ(app.dirty_queue->pending(), std::vector<std::string>{"a.md"});
}

// The failure is injected through the signing key, which is requested after sync has started. The
// error must come back unchanged, and the threads must have ended by the time build_space returns,
// because nobody receives a manager to stop.
TEST_F(AssemblyTest, AFailureAfterSyncStartedLeavesNoSyncThreadRunning) {
    const SpaceEntry entry = add_space("Failing");
    test::ScriptedHttpServer remote([](const test::RecordedRequest&) {
        return test::ScriptedHttpServer::response(404, "Not Found");
    });
    sync::types::SyncConfig config;
    config.enabled = true;
    config.remoteUrl = remote.url();
    ASSERT_TRUE(sync::config::save_sync_config(entry.folderPath, config));
    ProcessContext process;
    process.signing_key = []() -> std::expected<http_server::AppAuthorizer::Key, std::string> {
        return std::unexpected(std::string("OS RNG must be available"));
    };
    SpaceSpec spec;
    spec.path = entry.folderPath;
    spec.token = "tok";
    test::LogCapture log;
    auto built = build_space(std::move(spec), process);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "OS RNG must be available");
    // Shows that sync really had started; without this, the "ended" check could not tell a proper
    // shutdown from a different order of steps.
    EXPECT_NE(log.text().find("Sync thread started"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("[sync:Failing] sync-remote-events ended"), std::string::npos)
        << log.text();
}

// The fetched list names the files that must exist after the build; the other priority file must
// be absent. An ignored file is skipped, an existing baseline with files turns the prefetch off,
// and 401 or 404 leaves no file behind while the space still opens.
TEST_F(AssemblyTest, FirstSyncPrefetchesThePriorityFiles) {
    struct Case {
        const char* label;
        int status;          // the remote's answer to every read
        const char* ignore;  // the space's ignore patterns
        bool has_baseline;   // a baseline with files already exists
        std::vector<std::string> fetched;
        const char* log;
    };
    const Case cases[] = {
        {"remote has both",
         200,
         "",
         false,
         {"index.md", "CONFIG.md"},
         "Pre-fetched priority file: CONFIG.md"},
        {"ignored by the space",
         200,
         "CONFIG.md\n",
         false,
         {"index.md"},
         "Pre-fetched priority file: index.md"},
        {"baseline holds files", 200, "", true, {}, ""},
        {"unauthorised",
         401,
         "",
         false,
         {},
         "Not authorized to pre-fetch index.md; sync credentials appear invalid"},
        {"missing on the remote",
         404,
         "",
         false,
         {},
         "Priority file not on remote (OK): CONFIG.md: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::ScriptedHttpServer remote([&](const test::RecordedRequest& request) {
            if (c.status != 200) return test::ScriptedHttpServer::response(c.status, "No");
            // substr(5) drops "/.fs/", so the body repeats the name as requested:
            // "/.fs/index%2Emd" is answered with "remote index%2Emd". That ties each stored file
            // to its own request.
            return test::ScriptedHttpServer::response(200, "OK",
                                                      {{"X-Last-Modified", "1600000000000"}},
                                                      "remote " + request.target.substr(5));
        });
        SpaceEnvConfig space_env;
        space_env.spaceIgnore = c.ignore;
        const SpaceEntry entry = add_space(c.label, space_env);
        sync::types::SyncConfig config;
        config.enabled = true;
        config.remoteUrl = remote.url();
        ASSERT_TRUE(sync::config::save_sync_config(entry.folderPath, config));
        if (c.has_baseline) {
            sync::types::SyncSnapshot baseline;
            baseline.files["a.md"] = {1, 1};
            // The baseline carries the identity of this very remote, so it belongs to the
            // configured server and not to some earlier one.
            baseline.remoteIdentity = sync::config::remote_identity(remote.url());
            ASSERT_TRUE(sync::manager::save_snapshot_to_path(
                sync::manager::snapshot_path_for_space(entry.folderPath), baseline));
        }
        test::LogCapture log;
        BuiltSpace built = build(entry.folderPath);
        for (const char* name : {"index.md", "CONFIG.md"}) {
            const fs::path file = fs::path(entry.folderPath) / name;
            const bool expected = std::ranges::find(c.fetched, name) != c.fetched.end();
            EXPECT_EQ(fs::exists(file), expected) << name;
            if (expected) {
                EXPECT_EQ(spaces.read(std::string(c.label) + "/" + name),
                          std::string("remote ") +
                              (name == std::string("index.md") ? "index%2Emd" : "CONFIG%2Emd"));
                auto stored = (*built.server.state->space).get_file_meta(name);
                ASSERT_TRUE(stored);
                // The stored file takes its time from the X-Last-Modified header, not from the
                // moment of download, so it does not look newer than the remote's copy.
                EXPECT_EQ(stored->lastModified, 1600000000000);
            }
        }
        // The copies are not local changes.
        EXPECT_TRUE(built.server.app->dirty_queue->pending().empty());
        if (*c.log) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        }
        ASSERT_TRUE(built.sync_manager->stop_and_join());
    }
}

// Seconds since the epoch, the unit in which StoredCredential::expiresAt is written and compared
// below.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The limit is tried from both sides: 29 days left is 2,505,600 seconds, under the 2,592,000 of 30
// days, so the token is renewed; 31 days is 2,678,400, so it is kept. An unrecorded or past expiry
// also leads to renewal. Without a refresh token the endpoint is not asked, and a refusal keeps
// the old credential in use.
TEST_F(AssemblyTest, StoredBrowserTokenIsRenewedWithin30DaysOfItsExpiry) {
    constexpr std::int64_t kDay = 86'400;
    const std::string renewed_answer =
        R"({"access_token":"new-secret-token","token_type":"Bearer","expires_in":3600,)"
        R"("refresh_token":"new-refresh","username":"ann"})";
    const std::string refused_answer =
        R"({"error":"invalid_grant","error_description":"unknown refresh token"})";
    struct Case {
        const char* label;
        std::int64_t expires_in;  // of the stored token, from now; 0: no expiry recorded
        const char* refresh_token;
        int status;  // of the token endpoint
        bool asked;  // the token endpoint was asked
        bool renewed;
        const char* log;
    };
    const Case cases[] = {
        {"expires in 29 days", 29 * kDay, "old-refresh", 200, true, true, ""},
        {"expires in 31 days", 31 * kDay, "old-refresh", 200, false, false, ""},
        {"no expiry recorded", 0, "old-refresh", 200, true, true, ""},
        {"already expired", -kDay, "old-refresh", 200, true, true, ""},
        {"no refresh token", kDay, "", 200, false, false, ""},
        {"renewal refused", kDay, "old-refresh", 400, true, false,
         "[sync] Token refresh failed, using the existing token: Sign-in failed (invalid_grant): "
         "unknown refresh token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::ScriptedHttpServer remote([&](const test::RecordedRequest& request) {
            // Everything but the token endpoint is absent on this remote, so renewal is the one
            // exchange that can succeed.
            if (request.target != "/.auth/token")
                return test::ScriptedHttpServer::response(404, "Not Found");
            return test::ScriptedHttpServer::response(
                c.status, "Token", {{"Content-Type", "application/json"}},
                c.status == 200 ? renewed_answer : refused_answer);
        });
        const SpaceEntry entry = add_space(c.label);
        sync::types::SyncConfig config;
        config.enabled = true;
        config.remoteUrl = remote.url() + "/";
        ASSERT_TRUE(sync::config::save_sync_config(entry.folderPath, config));
        const sync::types::StoredCredential old{
            .method = "browser",
            .token = "old-secret-token",
            .username = "ann",
            .password = {},
            .refreshToken = c.refresh_token,
            .expiresAt = c.expires_in == 0 ? 0 : unix_now() + c.expires_in};
        ASSERT_TRUE(sync::config::store_auth_credential(entry.folderPath, old));

        test::LogCapture log;
        BuiltSpace built = build(entry.folderPath);
        // Joined before the requests are read, so the list is complete and no longer grows.
        ASSERT_TRUE(built.sync_manager->stop_and_join());

        const auto requests = remote.requests();
        const auto token_requests = std::ranges::count_if(
            requests, [](const auto& r) { return r.target == "/.auth/token"; });
        EXPECT_EQ(token_requests, c.asked ? 1 : 0);
        if (token_requests > 0) {
            // Index 0 also checks the order: the renewal must be the first request, ahead of the
            // file reads that need the new token. The hyphen arrives as %2D because the form body
            // is percent-encoded.
            EXPECT_NE(requests[0].body.find("refresh_token=old%2Drefresh"), std::string::npos);
        }
        auto stored = sync::config::load_auth_credential(entry.folderPath);
        ASSERT_TRUE(stored);
        const std::string bearer =
            std::string("Bearer ") + (c.renewed ? "new-secret-token" : "old-secret-token");
        // Covers every file request, so none may still carry the old token after a renewal, nor a
        // new one after a refusal.
        for (const auto& request : requests) {
            if (request.target.starts_with("/.fs/")) {
                EXPECT_EQ(request.header("Authorization"), bearer) << request.target;
            }
        }
        if (c.renewed) {
            EXPECT_EQ(stored->method, "browser");
            EXPECT_EQ(stored->token, "new-secret-token");
            EXPECT_EQ(stored->username, "ann");
            EXPECT_EQ(stored->password, "");
            EXPECT_EQ(stored->refreshToken, "new-refresh");
            // The answer's expires_in is relative, so it is stored as an absolute time. The 30
            // seconds of tolerance cover the time between the renewal and this line.
            EXPECT_NEAR(stored->expiresAt, unix_now() + 3600, 30);
        } else {
            EXPECT_EQ(*stored, old);
        }
        if (*c.log) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        }
        // "secret-token" is the common ending of the old and the new token, so one search shows
        // that neither was logged.
        EXPECT_EQ(log.text().find("secret-token"), std::string::npos) << log.text();
    }
}

// Counts how writes arrive, so a test sees whether a layer above streamed.
class CountingSpace final : public test::MemorySpace {
  public:
    // Goes up once per opened writer, not per appended piece.
    int streamed = 0;
    common::SpaceResult<std::unique_ptr<common::FileWriter>> open_write(
        std::string_view name) override {
        ++streamed;
        return MemorySpace::open_write(name);
    }
};

// The notifying layer sits between the fallthrough layer and the counted storage. One opened
// writer must reach the bottom as one open_write call, and the queue learns of the file at commit,
// so an unfinished write is not offered for sync.
TEST_F(AssemblyTest, EveryLayerForwardsStreamingWrites) {
    auto primary = std::make_shared<CountingSpace>();
    auto queue = std::make_shared<sync::DirtyQueue>();
    common::space::FallthroughSpacePrimitives served(
        std::make_shared<sync::SyncNotifyingSpace>(primary, nullptr, queue, nullptr),
        brisel_libraries::shared());
    auto writer = served.open_write("big.bin");
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->append("abc"));
    EXPECT_TRUE(queue->pending().empty());  // nothing reported before the commit
    ASSERT_TRUE((*writer)->commit(std::nullopt));
    EXPECT_EQ(primary->streamed, 1);
    EXPECT_EQ(queue->pending(), std::vector<std::string>{"big.bin"});
}

TEST_F(AssemblyTest, LargeWriteThroughTheAssembledStackReachesTheFolder) {
    const SpaceEntry entry = add_space("Large");
    BuiltSpace built = build(entry.folderPath);
    auto writer = built.server.state->space->open_write("big.bin");
    ASSERT_TRUE(writer);
    const std::string chunk(1 << 20, 'z');
    // 64 pieces of 1,048,576 bytes make 67,108,864 bytes, which both the committed metadata and
    // the file on disk must show.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE((*writer)->append(chunk));
    auto meta = (*writer)->commit(std::nullopt);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->size, 64 << 20);
    EXPECT_EQ(fs::file_size(fs::path(entry.folderPath) / "big.bin"), 64u << 20);
}

}  // namespace
}  // namespace tw::desktop::app_builder
