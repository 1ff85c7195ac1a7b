/*
 * Assembles a space into the state its server needs: storage layers, sync, authorisation, file
 * events and history. build_app_state fills a SpaceSpec and passes it to build_space, which
 * chooses between a desktop space and a bare folder. For the desktop, the storage stack comes
 * first because sync works on its primary layer; sync comes before the watcher, whose events are
 * then bridged into the sync's dirty queue, and the server state is made after that from the
 * collected fields. The parts of a space share one file-system guard, one event channel and one
 * shutdown signal.
 */
#include "desktop-services/app_builder.hpp"

#include <spdlog/spdlog.h>
#include <sys/random.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <system_error>

#include "desktop-services/app_settings.hpp"
#include "desktop-services/auth_config.hpp"
#include "desktop-services/brisel_libraries.hpp"
#include "desktop-services/file_io.hpp"
#include "desktop-services/git_probes.hpp"
#include "desktop-services/identity.hpp"
#include "desktop-services/resources.hpp"
#include "desktop-services/semantic_search/service.hpp"
#include "desktop-services/space/path_remap.hpp"
#include "desktop-services/space/single_file.hpp"
#include "desktop-services/space_init.hpp"
#include "desktop-services/sync/browser_auth.hpp"
#include "desktop-services/sync/config.hpp"
#include "desktop-services/sync/remote_events.hpp"
#include "desktop-services/sync/scheduler.hpp"
#include "server-common/space/disk.hpp"
#include "server-common/space/embed.hpp"
#include "server-common/space/gitignore.hpp"
#include "server-common/space/http.hpp"
#include "server-common/unicode.hpp"
#include "server/async/blocking.hpp"
#include "server/auth/access.hpp"
#include "server/revisions/engine.hpp"
#include "server/revisions/store.hpp"
#include "server/watcher.hpp"

namespace tw::desktop::app_builder {

namespace {

using common::SpaceHandle;
using common::space::DiskSpacePrimitives;
using common::space::FallthroughSpacePrimitives;
using common::space::ReadOnlyDirSpacePrimitives;

// The storage of the space's own files, chosen in this order: the read-only docs for the built-in
// Help space, one file for a single-file entry, otherwise the folder on disk. Help cannot open
// without the resolved resources, whereas lower_layers merely leaves out the base files when they
// are absent.
std::expected<SpaceHandle, std::string> build_primary(const SpaceBuildContext& context) {
    if (context.builtin) {
        const resources::ResolvedResources* res = resources::resolved();
        if (res == nullptr)
            return std::unexpected("built-in Help space requires the tarnwick/docs directory");
        spdlog::info("Built-in Help space: loading docs from {}", res->docs.string());
        auto docs = ReadOnlyDirSpacePrimitives::create(res->docs);
        if (!docs) {
            return std::unexpected("failed to create read-only docs space primitives: " +
                                   docs.error().message());
        }
        return SpaceHandle(*docs);
    }
    if (context.entry && context.entry->ephemeral) {
        auto single = space::SingleFileSpacePrimitives::new_isolated(
            context.root_dir, context.entry->ephemeral->entryFile);
        if (!single)
            return std::unexpected("failed to create single-file space primitives: " +
                                   single.error().message());
        return SpaceHandle(*single);
    }
    auto disk = DiskSpacePrimitives::create(context.root_dir, context.env.spaceIgnore);
    if (!disk)
        return std::unexpected("failed to create space primitives: " + disk.error().message());
    return SpaceHandle(*disk);
}

// Settles which page is the index before anything reads context.env.indexPage, and may change that
// field. A space with sync enabled is left alone: its index page can still arrive from the remote,
// which prefetch_priority_files asks for by the configured name. Single-file and Help spaces keep
// the configured name as well.
void resolve_index(SpaceBuildContext& context, common::SpacePrimitives& primary) {
    if (sync::config::load_sync_config(context.root).enabled) return;
    if (context.ephemeral || context.builtin) return;
    const std::string configured = context.env.indexPage;
    const space_init::IndexPageResolution outcome =
        space_init::resolve_index_page(primary, configured);
    using Kind = space_init::IndexPageResolution::Kind;
    switch (outcome.kind) {
        case Kind::Existing:
        case Kind::Failed:
            break;
        case Kind::Adopted:
            spdlog::info("[boot] adopting {}.md as indexPage (configured \"{}.md\" missing)",
                         outcome.page, configured);
            // The new name goes to two places: the registry, so that it is stored with the entry,
            // and the context, from which this build fills the boot config. With "index"
            // configured and Home.md adopted, both get "Home".
            if (context.entry) space_registry::set_index_page(context.entry->id, outcome.page);
            context.env.indexPage = outcome.page;
            break;
        case Kind::Seeded:
            spdlog::info("[boot] seeded minimal index.md for indexless space");
            break;
        case Kind::NoMarkdown:
            resources::ensure_index(primary);
            break;
    }
}

// Names of the files that the lower layers supply, which build_sync passes to the sync manager as
// excluded paths. The listing is best effort: a missing or unreadable base folder leaves just the
// library pages in the set, and a name found in both places is kept once.
std::set<std::string> builtin_names(const resources::ResolvedResources* res) {
    std::set<std::string> names;
    if (res != nullptr) {
        if (auto base = ReadOnlyDirSpacePrimitives::create(res->base_fs)) {
            if (auto listing = (*base)->fetch_file_list()) {
                for (const common::FileMeta& meta : *listing) names.insert(meta.name);
            }
        }
    }
    for (std::string_view page : brisel_libraries::paths()) names.emplace(page);
    return names;
}

// The meta space's CONFIG.md shown as METACONFIG.md, when a meta space other
// than this one is set and its folder opens.
SpaceHandle meta_space_overlay(const SpaceBuildContext& context) {
    const std::optional<std::string> meta_id = app_settings::get_meta_space_id();
    if (!meta_id) return nullptr;
    const std::optional<SpaceEntry> meta = space_registry::get_space(*meta_id);
    // The comparison with the root keeps the meta space from being laid under itself, where its
    // CONFIG.md would appear a second time as METACONFIG.md.
    if (!meta || meta->folderPath == context.root) return nullptr;
    if (meta->folderPath.empty()) {
        spdlog::warn("meta_space_id {} points to a remote space; skipping", *meta_id);
        return nullptr;
    }
    auto folder = DiskSpacePrimitives::create(meta->folderPath, "");
    if (!folder) {
        spdlog::warn("[meta-space] failed to open meta folder {}: {}", meta->folderPath,
                     folder.error().message());
        return nullptr;
    }
    spdlog::info("[meta-space] overlaying {} into {}", meta->folderPath, context.root);
    return std::make_shared<space::PathRemapSpacePrimitives>(
        std::vector<space::RemapRule>{{.exposed_name = "METACONFIG.md", .inner_name = "CONFIG.md"}},
        *folder);
}

// Everything beneath the space's own files. The first argument of a fallthrough lies over the
// second, so from the top come the meta space's METACONFIG.md, the Brisel libraries and the base
// files. A missing or unreadable base folder returns early with the libraries alone, and then the
// meta overlay is left out as well.
SpaceHandle lower_layers(const SpaceBuildContext& context,
                         const resources::ResolvedResources* res) {
    SpaceHandle libraries = brisel_libraries::shared();
    if (res == nullptr) {
        spdlog::warn("base_fs not found, using disk space and Brisel libraries");
        return libraries;
    }
    spdlog::info("Loading base_fs from: {}", res->base_fs.string());
    auto base = ReadOnlyDirSpacePrimitives::create(res->base_fs);
    if (!base) {
        spdlog::warn("Failed to load base_fs: {}, using disk space and Brisel libraries",
                     base.error().message());
        return libraries;
    }
    SpaceHandle base_layer = std::make_shared<FallthroughSpacePrimitives>(libraries, *base);
    if (SpaceHandle overlay = meta_space_overlay(context)) {
        return std::make_shared<FallthroughSpacePrimitives>(overlay, base_layer);
    }
    return base_layer;
}

// A null result is not an error: build_desktop then puts the process's library pages in the
// bundle's place.
SpaceHandle client_bundle(const resources::ResolvedResources* res) {
    if (res != nullptr) {
        spdlog::info("Loading client bundle from: {}", res->client_ui.string());
        if (auto bundle = ReadOnlyDirSpacePrimitives::create(res->client_ui)) return *bundle;
    }
    spdlog::warn("Client bundle not found \u2014 the UI will not load");
    return nullptr;
}

}  // namespace

// Only the primary storage can make this fail; a missing layer below it is left out. The index is
// settled right after the primary opens, because it needs that storage and because the caller
// reads the page name from the context afterwards. The context is therefore taken by mutable
// reference and must be the object the caller goes on using.
std::expected<SpaceStack, std::string> build_space_stack(SpaceBuildContext& context) {
    auto primary = build_primary(context);
    if (!primary) return std::unexpected(primary.error());
    resolve_index(context, **primary);
    const resources::ResolvedResources* res = resources::resolved();
    SpaceStack stack;
    stack.primary = *primary;
    stack.builtin_names = builtin_names(res);
    stack.embedded = lower_layers(context, res);
    stack.client_bundle = client_bundle(res);
    return stack;
}

namespace {

// The last component of the space path, or the whole text when it has none.
std::string sync_label(const std::string& root) {
    // A path ending in a separator has an empty last component: "/srv/notes" gives "notes", while
    // "/srv/notes/" gives the whole text.
    std::string name = std::filesystem::path(root).filename().string();
    return name.empty() ? root : name;
}

// How sync signs in to the remote. After a failed password sign-in value is empty but
// password_login stays true, so build_sync still creates a client that holds the name and password
// for signing in again.
struct Credential {
    std::optional<common::space::AuthCredential> value;
    bool password_login = false;  // method "password" with a user name
    bool sign_in_failed = false;
    std::string username;
    std::string password;
};

// A browser token is renewed when it runs out within 30 days.
constexpr std::int64_t kRenewWithinSeconds = 2'592'001;

// Seconds until `expires_at` (Unix seconds), saturating; with a clock before
// 1970 the expiry itself.
std::int64_t seconds_left(std::int64_t expires_at) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (now < 0) return expires_at;
    std::int64_t left = 0;
    // The clock value is not negative here, so the subtraction can overflow only downwards, for an
    // expiry far below zero; the smallest value then counts as long expired.
    if (__builtin_sub_overflow(expires_at, static_cast<std::int64_t>(now), &left))
        return std::numeric_limits<std::int64_t>::min();
    return left;
}

// The token of a stored browser credential, renewed first with its refresh
// token when it runs out soon; the renewed credential replaces the stored one.
// A renewal that fails leaves the stored token in use (the remote may still
// accept it). No message carries a token.
std::string refreshed_browser_token(const std::string& root,
                                    const sync::types::StoredCredential& stored,
                                    const std::string& remote_url) {
    // The limit is one second past 30 days, so exactly 2,592,000 seconds left leads to a renewal
    // and 2,592,001 does not. An expiry of 0 counts as past and is renewed at once. Without a
    // refresh token the stored token is used whatever its age.
    if (stored.refreshToken.empty() || seconds_left(stored.expiresAt) >= kRenewWithinSeconds)
        return stored.token;
    auto renewed = sync::browser_auth::refresh_blocking(remote_url, stored.refreshToken);
    if (!renewed) {
        spdlog::warn("[sync] Token refresh failed, using the existing token: {}",
                     sync::diagnostics::redact_userinfo(renewed.error()));
        return stored.token;
    }
    // The record is replaced as a whole, so the next start renews with the refresh token and
    // expiry from this reply and not with the ones just used.
    const sync::types::StoredCredential replacement{.method = "browser",
                                                    .token = renewed->token,
                                                    .username = renewed->username,
                                                    .password = {},
                                                    .refreshToken = renewed->refreshToken,
                                                    .expiresAt = renewed->expiresAt};
    if (auto stored_again = sync::config::store_auth_credential(root, replacement); !stored_again)
        spdlog::warn("[sync] Could not persist refreshed credential: {}", stored_again.error());
    return renewed->token;
}

// Turns the stored record into what requests carry: a cookie after a password sign-in, or a bearer
// token for the browser and token methods. The password branch, and the browser branch when a
// renewal is due, wait for the remote on the calling thread. An empty value in the result means
// that sync is set up without a credential.
Credential resolve_credential(const std::string& root, const std::string& remote_url,
                              const std::string& label) {
    using common::space::AuthCredential;
    Credential credential;
    const std::optional<sync::types::StoredCredential> stored =
        sync::config::load_auth_credential(root);
    if (stored && stored->method == "password" && !stored->username.empty()) {
        credential.password_login = true;
        credential.username = stored->username;
        credential.password = stored->password;
        auto token = common::space::http::authenticate_blocking(remote_url, stored->username,
                                                                stored->password);
        if (token) {
            credential.value =
                AuthCredential{AuthCredential::Kind::Cookie,
                               common::space::http::auth_cookie_header(remote_url, *token)};
        } else {
            spdlog::warn("[sync:{}] Password auth failed: {}", label,
                         sync::diagnostics::redact_userinfo(token.error()));
            credential.sign_in_failed = true;
        }
        return credential;
    }
    if (stored && stored->method == "browser" && !stored->token.empty()) {
        credential.value = AuthCredential{AuthCredential::Kind::Bearer,
                                          refreshed_browser_token(root, *stored, remote_url)};
        return credential;
    }
    if (stored && stored->method == "token" && !stored->token.empty()) {
        credential.value = AuthCredential{AuthCredential::Kind::Bearer, stored->token};
    }
    // Any other stored record (no user name, no token) gives no credential:
    // its raw text may hold a password and is never sent as a token.
    return credential;
}

// False for a baseline that is missing, unreadable, malformed or empty; build_sync treats all of
// these as a first sync and fetches the priority files up front.
bool baseline_has_files(const std::filesystem::path& path) {
    auto text = file_io::read_whole(path);
    if (!text) return false;
    auto snapshot = sync::types::sync_snapshot_from_text(*text);
    return snapshot && !snapshot->files.empty();
}

bool ignored_by(const std::string& patterns, const std::filesystem::path& root,
                std::string_view name) {
    auto matcher = common::space::GitignoreMatcher::from_text(patterns, root);
    return matcher && matcher->is_ignored(name, false);
}

// Copies the index page and CONFIG.md from the remote into the space's own
// storage (not the composed space, so the copies are not reported as local
// changes) before the first sync.
void prefetch_priority_files(const SpaceBuildContext& context, const SpaceStack& stack,
                             common::SpacePrimitives& remote, const sync::types::SyncConfig& config,
                             const std::string& label) {
    // With the index page "index" the names are "index.md" and "CONFIG.md". Either ignore list,
    // the space's or the sync's, is enough to leave one out, so an excluded file is not brought in
    // here.
    for (const std::string& name : {context.env.indexPage + ".md", std::string("CONFIG.md")}) {
        if (ignored_by(context.env.spaceIgnore, context.root_dir, name) ||
            ignored_by(config.ignore, context.root_dir, name)) {
            continue;
        }
        auto file = remote.read_file(name);
        if (file) {
            const std::string_view data(reinterpret_cast<const char*>(file->data.data()),
                                        file->data.size());
            if (auto written = stack.primary->write_file(name, data, file->meta)) {
                spdlog::info("[sync:{}] Pre-fetched priority file: {}", label, name);
            } else {
                spdlog::warn("[sync:{}] Failed to write priority file {}: {}", label, name,
                             written.error().message());
            }
        } else if (file.error().kind() == common::SpaceError::Kind::Unauthorized) {
            spdlog::warn(
                "[sync:{}] Not authorized to pre-fetch {}; sync credentials appear invalid", label,
                name);
        } else {
            spdlog::info("[sync:{}] Priority file not on remote (OK): {}: {}", label, name,
                         file.error().message());
        }
    }
}

}  // namespace

// Three outcomes: a setup whose manager is already running; no value, when sync cannot start but
// the space still opens, with the reason published to the diagnostics; or an error, which ends the
// build of the space. Called when sync is enabled, with the stack already built and diagnostics
// not null.
std::expected<std::optional<SyncSetup>, std::string> build_sync(
    const SpaceBuildContext& context, const SpaceStack& stack,
    const std::shared_ptr<server::FsGuard>& guard, const sync::types::SyncConfig& config,
    const std::shared_ptr<sync::SyncDiagnostics>& diagnostics) {
    const std::string label = sync_label(context.root);
    if (config.remoteUrl.empty()) {
        diagnostics->publish(
            sync::types::event::Error{"Sync could not start because no server URL is configured."});
        return std::nullopt;
    }
    spdlog::info("[sync:{}] Setting up native sync engine for {}", label,
                 sync::diagnostics::redact_userinfo(config.remoteUrl));
    // The baseline is matched to the configured remote before anything else uses it: the check for
    // a first sync further down and the manager are given the same path, and must not work from
    // the baseline of another remote.
    const auto reconciled = sync::config::reconcile_snapshot_identity_at(
        sync::manager::snapshot_path_for_space(context.root), config);
    using Reconcile = sync::config::IdentityReconcile::Kind;
    switch (reconciled.kind) {
        case Reconcile::Stamped:
            spdlog::info("[sync:{}] Adopted existing sync baseline for this remote", label);
            break;
        case Reconcile::Unchanged:
            break;
        case Reconcile::Discarded:
            spdlog::warn("[sync:{}] Discarded sync baseline for {}; starting from a full compare",
                         label, sync::diagnostics::redact_userinfo(reconciled.previous));
            break;
        // Sync stays off rather than comparing against a baseline that could not be reset; the
        // space opens without it.
        case Reconcile::Failed: {
            const std::string message =
                "Sync could not start because its previous baseline could not be reset. Check file "
                "permissions "
                "and reconnect sync.";
            spdlog::error("[sync:{}] {}", label, message);
            diagnostics->publish(sync::types::event::Error{message});
            return std::nullopt;
        }
    }
    SyncSetup setup;
    // Paths are appended to this address, so trailing slashes are cut first: "host/notes//"
    // becomes "host/notes" and the file API "host/notes/.fs". The proxies in build_desktop use the
    // trimmed form too.
    setup.remote_url = config.remoteUrl;
    while (!setup.remote_url.empty() && setup.remote_url.back() == '/') setup.remote_url.pop_back();
    Credential credential = resolve_credential(context.root, setup.remote_url, label);
    setup.credential = credential.value;
    if (!setup.credential) {
        spdlog::warn("[sync:{}] No credential configured", label);
    } else if (setup.credential->kind == common::space::AuthCredential::Kind::Cookie) {
        // The log gets the cookie's name alone: for "sid=abc" it says "sid", and a header without
        // an equals sign becomes "?" so that its content is not printed.
        const std::string& header = setup.credential->value;
        const std::size_t equals = header.find('=');
        spdlog::info("[sync:{}] Using Cookie auth: cookie name = {}", label,
                     equals == std::string::npos ? std::string("?") : header.substr(0, equals));
    } else {
        spdlog::info("[sync:{}] Using Bearer token auth", label);
    }

    const std::string file_api = setup.remote_url + "/.fs";
    // With a password login the client also gets the sign-in data, so it can authenticate again
    // itself; a bearer token gives it nothing to sign in with.
    std::shared_ptr<common::space::HttpSpacePrimitives> remote =
        credential.password_login
            ? common::space::HttpSpacePrimitives::create_with_reauth(
                  file_api, setup.credential, setup.remote_url, credential.username,
                  credential.password)
            : common::space::HttpSpacePrimitives::create(file_api, setup.credential);
    remote = remote->with_client_headers(app_settings::get_client_id(), "sync");

    // Done before the manager exists, so the copies are in the primary storage when its first sync
    // looks. A baseline with files means an earlier sync has already run, and after a failed
    // sign-in the prefetch is left out.
    if (!baseline_has_files(sync::manager::snapshot_path_for_space(context.root)) &&
        !credential.sign_in_failed) {
        prefetch_priority_files(context, stack, *remote, config, label);
    }

    // Several parts share this queue: build_desktop also gives it to the wrapper around the
    // primary storage, to the watcher bridge and to the app state, and the remote feed below
    // receives it too.
    setup.dirty_queue = std::make_shared<sync::DirtyQueue>();
    auto health = std::make_shared<sync::SseHealth>();
    auto origins = std::make_shared<sync::OriginTracker>();
    // The manager works on the primary storage and not on the composed space, so library and base
    // files are outside its local side and its own writes do not pass through SyncNotifyingSpace.
    setup.manager = sync::SyncManager::create(sync::SyncManager::Parts{
        .local = stack.primary,
        .remote = remote,
        .snapshot_path = sync::manager::snapshot_path_for_space(context.root),
        .diagnostics = diagnostics,
        .excluded_base_paths = stack.builtin_names,
        .space_ignore = context.env.spaceIgnore,
        .sync_ignore = config.ignore,
        .root = context.root_dir,
        .dirty = setup.dirty_queue,
        .health = health,
        .label = label,
        .space_folder = context.root,
        .attribution = sync::Attribution{origins, guard}});
    if (auto started = setup.manager->start(); !started) return std::unexpected(started.error());
    if (credential.sign_in_failed) {
        diagnostics->publish(
            sync::types::event::AuthError{"Sync authentication failed at startup"});
    }

    sync::remote_events::RemoteEventsConfig feed_config;
    feed_config.credential = setup.credential;
    feed_config.remote_url = setup.remote_url;
    feed_config.label = label;
    if (credential.password_login) {
        feed_config.reauth =
            common::space::ReAuthInfo{setup.remote_url, credential.username, credential.password};
    }
    auto feed = sync::remote_events::spawn_remote_events(
        std::move(feed_config), setup.dirty_queue, origins, health, setup.manager->stop_flag());
    // The manager is already running and the caller gets no handle on an error, so its threads
    // must be ended here before returning.
    if (!feed) {
        (void)setup.manager->stop_and_join();
        return std::unexpected(feed.error());
    }
    setup.manager->adopt(std::move(*feed));
    return setup;
}

namespace {

std::expected<http_server::AppAuthorizer::Key, std::string> random_key() {
    http_server::AppAuthorizer::Key key{};
    std::size_t filled = 0;
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes
    // on from the first unfilled byte: were 20 of 32 bytes filled, it would ask for 12 more. A
    // partly filled key is not returned.
    while (filled < key.size()) {
        const ssize_t n = ::getrandom(key.data() + filled, key.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string("OS RNG must be available"));
        }
        filled += static_cast<std::size_t>(n);
    }
    return key;
}

std::string resolve_space_auth(const std::optional<std::string>& given,
                               const std::optional<SpaceEntry>& entry) {
    if (given) return *given;
    if (!entry) return "";
    auto token = auth_config::ensure_space_token(entry->id);
    if (token) return *token;
    spdlog::error("[auth] could not obtain token for space {} ({}): {}", entry->id,
                  entry->folderPath, token.error().message());
    return "";
}

// Local commands run only for a backend that names the local shell: "local"
// in any letter case, or nothing at all (after trimming). Any other text, such
// as "off", "none" or a misspelling, keeps them off rather than silently
// enabling them.
server::ShellConfig shell_config(const SpaceEnvConfig& env) {
    const std::string_view backend = common::unicode::trim_white_space(env.shellBackend);
    std::optional<std::string> named;
    if (!backend.empty()) named = std::string(backend);
    return server::ShellConfig::parse(named, env.shellWhitelist, env.readOnly);
}

}  // namespace

std::shared_ptr<server::revisions::RevisionEngine> open_history(
    const std::filesystem::path& folder, common::RevisionsMode mode,
    std::optional<server::async::BroadcastReceiver<server::FsEvent>> events,
    std::shared_ptr<server::FsGuard> guard, const HistoryTimings& timings) {
    auto store = server::revisions::RevisionStore::open(folder, mode);
    // A store that does not open means a space without history, not a failed build.
    if (!store) return nullptr;
    return server::revisions::RevisionEngine::start_internal(
        std::move(store), std::move(events), timings.quiet, timings.max_age, timings.sweep,
        timings.short_sync, std::nullopt, std::move(guard));
}

std::shared_ptr<server::revisions::RevisionEngine> start_history(
    const std::filesystem::path& folder, common::RevisionsMode mode,
    const server::FsEventSender& events, std::shared_ptr<server::FsGuard> guard,
    const HistoryTimings& timings) {
    using server::revisions::RevisionEngine;
    // The subscription is taken here, on the caller's thread, so that it already exists while the
    // store is still opening and the engine does not miss the start of the event stream. The
    // receiver and the guard are moved out when the lambda runs, so it may run once.
    auto open = [folder, mode, receiver = events->subscribe(), guard = std::move(guard),
                 timings]() mutable -> std::shared_ptr<RevisionEngine> {
        return open_history(folder, mode, std::move(receiver), std::move(guard), timings);
    };
    auto* pool = server::async::worker_blocking_pool();
    // Without a worker's pool the store opens on the calling thread. Otherwise the pool does it
    // while the caller waits in get(), which also rethrows an exception from the task.
    if (pool == nullptr) return open();
    std::packaged_task<std::shared_ptr<RevisionEngine>()> task(std::move(open));
    auto engine = task.get_future();
    boost::asio::post(pool->executor(), std::move(task));
    return engine.get();
}

namespace {

std::expected<http_server::AppAuthorizer::Key, std::string> signing_key(
    const ProcessContext& process) {
    return process.signing_key ? process.signing_key() : random_key();
}

// Builds a space as the desktop serves it, from its registry entry when one matches the path. The
// order matters: entry and folder, storage stack, sync, token and key, watcher, watcher bridge,
// history, server state, app state. Later steps use the results of earlier ones, and once sync
// runs, an early return stops it again through stop_unless_built.
std::expected<BuiltSpace, std::string> build_desktop(SpaceSpec spec,
                                                     const ProcessContext& process) {
    SpaceBuildContext context;
    context.root = common::unicode::to_valid_utf8_lossy(spec.path.native());
    context.entry = space_registry::get_space_by_path(context.root);
    if (context.entry) {
        context.env = context.entry->env;
        context.name = context.entry->name;
        context.ephemeral = context.entry->ephemeral.has_value();
        context.builtin = context.entry->builtin;
    }
    const std::filesystem::path root_path(context.root);
    context.root_dir =
        context.ephemeral && root_path.has_parent_path() ? root_path.parent_path() : root_path;

    if (!context.builtin) {
        std::error_code error;
        std::filesystem::create_directories(context.root_dir, error);
        if (error && !std::filesystem::is_directory(context.root_dir)) {
            return std::unexpected(fmt::format("failed to create space directory {}: {}",
                                               context.root_dir.string(), error.message()));
        }
    }

    auto stack = build_space_stack(context);
    if (!stack) return std::unexpected(stack.error());

    auto guard = std::make_shared<server::FsGuard>();
    const sync::types::SyncConfig sync_config = sync::config::load_sync_config(context.root);
    std::shared_ptr<sync::SyncDiagnostics> diagnostics;
    std::optional<SyncSetup> setup;
    // Diagnostics exist whenever sync is enabled, even if build_sync then returns no setup, so the
    // reason it did not start can still be reported.
    if (sync_config.enabled) {
        diagnostics = sync::SyncDiagnostics::create(
            context.entry ? context.entry->id : context.root, std::move(spec.on_sync_diagnostics));
        auto wired = build_sync(context, *stack, guard, sync_config, diagnostics);
        if (!wired) return std::unexpected(wired.error());
        setup = std::move(*wired);
    }
    // A space that fails to assemble after its sync started leaves no sync
    // threads behind: they are stopped and joined before the error returns.
    struct StopSyncUnlessBuilt {
        // Shares ownership with setup and is cleared at the end of a successful build; a return
        // before that runs the destructor with the manager still set.
        std::shared_ptr<sync::SyncManager> manager;
        ~StopSyncUnlessBuilt() {
            if (manager) (void)manager->stop_and_join();
        }
    } stop_unless_built{setup ? setup->manager : nullptr};

    // Writes through the served space pass the notifying wrapper, which holds the dirty queue and
    // the manager; without sync those are null. The space's own files lie over the embedded
    // layers, so a local file with the same name as a library page hides it.
    common::SpaceHandle served = std::make_shared<FallthroughSpacePrimitives>(
        std::make_shared<sync::SyncNotifyingSpace>(stack->primary, diagnostics,
                                                   setup ? setup->dirty_queue : nullptr,
                                                   setup ? setup->manager : nullptr),
        stack->embedded);
    // The search service knows the space by its path text as the assembly was
    // handed it (the entry's folder path); its index file is named by the
    // SHA-256 of that text, so an index survives a re-registration of the
    // same folder under a new id.
    const std::string& search_key = context.root;
    semantic_search::shared()->register_space(search_key, served);

    BuiltSpace built;
    built.token = resolve_space_auth(spec.token, context.entry);
    auto key = signing_key(process);
    if (!key) return std::unexpected(key.error());
    built.signing_key = *key;
    auto authorizer = std::make_shared<http_server::AppAuthorizer>(built.token, *key);

    SpaceServer& server = built.server;
    // Must exist before the states are made: the server state, the app state and the supervisor's
    // window forwarder each subscribe to this one signal.
    server.shutdown = std::make_shared<server::async::ShutdownSignal>();
    server::ServerState fields;
    fields.space = served;
    fields.bundle = stack->client_bundle ? stack->client_bundle : SpaceHandle(process.libraries);
    fields.shell = shell_config(context.env);

    const bool watched = !context.ephemeral && !context.builtin;
    if (watched) {
        server.watcher = server::start_watcher(context.root_dir, context.env.spaceIgnore,
                                               server::WatchMode::from_env(), guard);
    }
    // Single-file and Help spaces, and folders whose watcher did not start, get a channel with no
    // watcher behind it, so that the history, the sync bridge and the proxy can subscribe without
    // a special case.
    fields.fs_events = server.watcher
                           ? server.watcher->events
                           : std::make_shared<server::async::BroadcastChannel<server::FsEvent>>(
                                 server::kFsEventCapacity);
    if (process.libraries) process.libraries->watch(fields.fs_events);
    if (setup) {
        try {
            // Changes made on disk by other programs do not pass through the served space; this
            // bridge carries the watcher's events to the dirty queue so that sync learns of them.
            // The manager adopts it like the remote feed.
            setup->manager->adopt(sync::scheduler::spawn_watcher_bridge(
                setup->dirty_queue, fields.fs_events, setup->manager->stop_flag()));
        } catch (const std::system_error&) {
            return std::unexpected(std::string("failed to spawn watcher bridge thread"));
        }
    }

    const bool single_or_help = context.ephemeral || context.builtin;
    // The space's own history mode, and what the client is told: a synced
    // space without a configured mode reads its history from the remote.
    common::RevisionsModeInputs mode_inputs;
    mode_inputs.single_file_or_help = single_or_help;
    mode_inputs.setting = context.env.revisions;
    // The short circuit skips the probe for single-file and Help spaces, so such a space does not
    // count as inside a repository even when its folder is.
    mode_inputs.inside_git_repository =
        !single_or_help && git_probes::current().discover_repo_root(context.root_dir).has_value();
    const common::RevisionsMode local_revisions = common::resolve_revisions_mode(mode_inputs);
    // With sync set up and no setting, the client is told Unmanaged while local_revisions keeps
    // the resolved mode for the history proxy. With a setting, or without sync, both are equal.
    const common::RevisionsMode revisions =
        setup && !context.env.revisions ? common::RevisionsMode::Unmanaged : local_revisions;

    common::BootConfig& boot = fields.boot_config;
    boot.space_folder_path = context.root;
    if (context.name) {
        boot.space_name = *context.name;
    } else {
        boot.space_name = common::unicode::to_valid_utf8_lossy(root_path.filename().native());
    }
    boot.index_page = context.env.indexPage;
    boot.read_only = context.env.readOnly;
    boot.shell_backend = context.env.shellBackend;
    boot.revisions = revisions;

    // A synced space reads its history from the remote; only a local one
    // keeps its own.
    if (!setup)
        fields.revisions =
            start_history(context.root_dir, local_revisions, fields.fs_events, guard);
    // fields is moved away below, so the subscription for the proxy is taken while the channel can
    // still be reached through it.
    std::optional<server::async::BroadcastReceiver<server::FsEvent>> proxy_events;
    if (setup) proxy_events.emplace(fields.fs_events->subscribe());

    fields.space_path = context.root;
    fields.version = process.version;
    fields.additional_head_html = spec.page_head;
    fields.theme_color = "#e1e1e1";
    fields.runtime = spec.runtime;
    fields.shutdown = server.shutdown->subscribe();
    fields.fs_guard = guard;
    fields.identity = process.identity;
    auto state = http_server::make_desktop_server_state(std::move(fields), authorizer);
    if (!state) return std::unexpected(state.error());
    server.state = *state;
    server.authorizer = authorizer;

    auto app = std::make_shared<SpaceAppState>();
    app->space_key = search_key;
    app->authorizer = authorizer;
    app->runtime = spec.runtime;
    app->location_changed_tx = std::move(spec.location_changed_tx);
    app->new_window_tx = std::move(spec.new_window_tx);
    app->sync_diagnostics = diagnostics;
    app->shutdown_rx = server.shutdown->subscribe();
    if (setup) {
        app->dirty_queue = setup->dirty_queue;
        // The proxies answer history and accounts from the remote; the
        // history proxy keeps a subscription of the space's file events for
        // the local history it opens when the remote keeps none.
        auto history = std::make_shared<RevisionsProxy>();
        history->credential = setup->credential;
        history->base_url = setup->remote_url;
        history->space_folder = context.root_dir;
        history->events = std::move(proxy_events);
        // The resolved local mode and not the Unmanaged told to the client, because the proxy may
        // have to open the local history itself.
        history->mode = local_revisions;
        history->guard = guard;
        app->revisions_proxy = std::move(history);
        auto accounts = std::make_shared<AccountsProxy>();
        accounts->credential = setup->credential;
        accounts->base_url = setup->remote_url;
        app->accounts_proxy = std::move(accounts);
        built.sync_manager = setup->manager;
        // built now holds the manager and no failing step follows, so stopping it passes to the
        // caller; the supervisor does so in suspend.
        stop_unless_built.manager = nullptr;
    }
    server.app = app;
    return built;
}

// The folder alone: its storage (over the meta folder's CONFIG.md shown as
// METACONFIG.md), the bundle or the library pages, the watcher's events, the
// history when asked for, and the authoriser when a token is given.
std::expected<BuiltSpace, std::string> build_folder(SpaceSpec spec, const ProcessContext& process) {
    auto own = DiskSpacePrimitives::create(spec.path, "");
    if (!own) return std::unexpected(own.error().message());
    BuiltSpace built;
    SpaceServer& server = built.server;
    server.shutdown = std::make_shared<server::async::ShutdownSignal>();
    server::ServerState fields;
    fields.space = *own;
    if (spec.meta_folder) {
        auto meta = DiskSpacePrimitives::create(*spec.meta_folder, "");
        if (!meta) return std::unexpected(meta.error().message());
        auto remap = std::make_shared<space::PathRemapSpacePrimitives>(
            std::vector<space::RemapRule>{
                {.exposed_name = "METACONFIG.md", .inner_name = "CONFIG.md"}},
            *meta);
        // The folder's own files come first, so a METACONFIG.md of its own hides the one taken
        // from the meta folder.
        fields.space = std::make_shared<FallthroughSpacePrimitives>(*own, remap);
    }
    if (spec.bundle) {
        auto bundle = DiskSpacePrimitives::create(*spec.bundle, "");
        if (!bundle) return std::unexpected(bundle.error().message());
        fields.bundle = *bundle;
        fields.ssr_enabled = spec.ssr;
    } else {
        fields.bundle = process.libraries;
    }
    fields.boot_config.space_folder_path = spec.path.string();
    fields.boot_config.space_name = spec.path.filename().string();
    fields.space_path = spec.path.string();
    if (spec.shell_backend)
        fields.shell = server::ShellConfig::parse(spec.shell_backend, std::nullopt, false);
    fields.version = process.version;
    fields.theme_color = "#e1e1e1";
    fields.access_policy = std::make_shared<server::auth::AuthorizedPolicy>();
    fields.shutdown = server.shutdown->subscribe();
    fields.fs_guard = std::make_shared<server::FsGuard>();
    // File-change events come from the folder's watcher (TW_FS_WATCH: auto,
    // poll or off). Without a watcher the channel still exists, and nothing
    // is ever published on it.
    server.watcher = server::start_watcher(spec.path, std::nullopt, server::WatchMode::from_env(),
                                           fields.fs_guard);
    fields.fs_events = server.watcher
                           ? server.watcher->events
                           : std::make_shared<server::async::BroadcastChannel<server::FsEvent>>(
                                 server::kFsEventCapacity);
    fields.identity = process.identity;
    if (spec.revisions) {
        fields.boot_config.revisions = *spec.revisions;
        fields.revisions = start_history(spec.path, *spec.revisions, fields.fs_events,
                                         fields.fs_guard, spec.history_timings);
    }

    fields.login = std::move(spec.login);
    // The search routes' state; their authoriser is the token's, when given.
    std::shared_ptr<SpaceAppState> search_app;
    if (spec.search) {
        search_app = std::make_shared<SpaceAppState>();
        search_app->space_key = common::unicode::to_valid_utf8_lossy(spec.path.native());
        search_app->shutdown_rx = server.shutdown->subscribe();
        // Must come before fields is moved below. The key is the same valid UTF-8 text that the
        // app state carries, so both name the space alike.
        semantic_search::shared()->register_space(search_app->space_key, fields.space);
        server.app = search_app;
    }

    // Without a token the caller's authoriser goes into a plain server state; no signing key is
    // drawn, and the token and key in built keep their defaults.
    if (!spec.token) {
        fields.authorizer = std::move(spec.authorizer);
        auto state = server::make_server_state(std::move(fields));
        if (!state) return std::unexpected(state.error());
        server.state = *state;
        return built;
    }
    built.token = *spec.token;
    auto key = signing_key(process);
    if (!key) return std::unexpected(key.error());
    built.signing_key = *key;
    auto authorizer = std::make_shared<http_server::AppAuthorizer>(built.token, *key);
    auto state = http_server::make_desktop_server_state(std::move(fields), authorizer);
    if (!state) return std::unexpected(state.error());
    server.state = *state;
    server.authorizer = authorizer;
    // The app state was created before the authoriser existed; server.app points to the same
    // object, so setting it here is enough.
    if (search_app) search_app->authorizer = authorizer;
    return built;
}

}  // namespace

ProcessContext desktop_context() {
    ProcessContext context;
    context.libraries = brisel_libraries::shared();
    context.identity = identity::shared();
    return context;
}

// Only Folder is named; any other composition takes the desktop path.
std::expected<BuiltSpace, std::string> build_space(SpaceSpec spec, const ProcessContext& context) {
    if (spec.composition == Composition::Folder) return build_folder(std::move(spec), context);
    return build_desktop(std::move(spec), context);
}

std::expected<BuiltSpace, std::string> build_app_state(
    const std::filesystem::path& space_path,
    std::optional<server::async::QueueSender<std::monostate>> location_changed_tx,
    std::optional<server::async::QueueSender<std::string>> new_window_tx, AppStateOptions options) {
    // The composition is left as SpaceSpec initialises it, and fields that build_desktop does not
    // read, such as the bundle and the meta folder, are not set.
    SpaceSpec spec;
    spec.path = space_path;
    spec.token = std::move(options.token);
    spec.page_head = std::move(options.page_head);
    spec.runtime = std::move(options.runtime);
    spec.on_sync_diagnostics = std::move(options.on_sync_diagnostics);
    spec.location_changed_tx = std::move(location_changed_tx);
    spec.new_window_tx = std::move(new_window_tx);
    return build_space(std::move(spec), desktop_context());
}

}  // namespace tw::desktop::app_builder
