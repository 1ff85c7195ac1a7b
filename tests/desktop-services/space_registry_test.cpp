/*
 * Checks the list of spaces kept as JSON in "tarnwick/config.json": the text form of its records,
 * the lock and atomic replacement around a write, and the operations that list, create, change and
 * delete entries. Most tests of the file work in a data folder of their own and write or read its
 * raw text beside the API, which shows what an operation really stored. Loading treats an
 * unreadable file as empty and leaves it alone; the first change copies it aside before replacing
 * it. Changes hold "config.lock", which also works between processes, as the tests with forked
 * children show.
 */
#include "desktop-services/space_registry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>

#include "desktop-services/app_settings.hpp"
#include "desktop-services/file_io.hpp"
#include "desktop-services/git_probes.hpp"
#include "server/revisions/store.hpp"
#include "support/log_capture.hpp"
#include "support/resource_tree.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop::space_registry {
namespace {

using common::json::parse_strict;
using common::json::to_compact;

// Every test gets its own data directory (TW_APP_DATA), which also holds the
// registry folder "tarnwick".
class RegistryTest : public testing::Test {
  protected:
    // Declared before the variable that takes its path, so the folder exists first and is removed
    // last.
    test::TempDir data;
    test::ScopedEnv env{"TW_APP_DATA", data.path().c_str()};

    std::filesystem::path file() const { return data.path() / "tarnwick" / "config.json"; }
    // Goes past the lock and the serializer, so a test can store text the registry itself would
    // not produce.
    void write_registry(std::string_view text) const { data.write("tarnwick/config.json", text); }
    std::string registry_text() const { return data.read("tarnwick/config.json"); }
    std::vector<std::string> corrupt_copies() const {
        std::vector<std::string> names;
        // The iterator throws when the folder does not exist, so this may be called only after
        // something has been written there.
        for (const auto& item : std::filesystem::directory_iterator(data.path() / "tarnwick")) {
            auto name = item.path().filename().string();
            if (name.starts_with("config.json.corrupt-")) names.push_back(name);
        }
        return names;
    }
};

// Leaves the environment, sync settings and credential unset, so create_space falls back to its
// own defaults.
NewSpace folder_space(std::string name, std::string path) {
    NewSpace request;
    request.name = std::move(name);
    request.folderPath = std::move(path);
    return request;
}

// ---- Records ------------------------------------------------------------------

TEST(RegistryRecords, FileTextOfOneFullEntry) {
    SpaceEntry entry;
    entry.id = "id-1";
    entry.name = "Notes";
    entry.folderPath = "/home/ann/notes";
    entry.url = "https://old.example";
    entry.auth.method = "token";
    entry.auth.encryptedToken = "n:t:c";
    entry.sync.enabled = true;
    entry.sync.remoteUrl = "https://notes.example";
    entry.env.revisions = "managed";
    entry.lastOpened = -12;
    entry.joinPending = true;
    entry.ephemeral = EphemeralSpec{"Page.md"};
    // Keys the records do not know are kept in "extra" and written after the known members, both
    // in an entry and at the top level.
    entry.extra["later"] = 1;
    SpaceRegistry registry;
    registry.spaces.push_back(entry);
    registry.extra["version"] = "x";
    // Pins the order of members, the two-space indent and the missing line end after the last
    // brace.
    EXPECT_EQ(to_file_text(registry),
              R"({
  "spaces": [
    {
      "id": "id-1",
      "name": "Notes",
      "folderPath": "/home/ann/notes",
      "url": "https://old.example",
      "auth": {
        "method": "token",
        "encryptedToken": "n:t:c"
      },
      "sync": {
        "enabled": true,
        "remoteUrl": "https://notes.example",
        "authMethod": ""
      },
      "env": {
        "indexPage": "index",
        "readOnly": false,
        "shellBackend": "local",
        "shellWhitelist": "",
        "spaceIgnore": "",
        "revisions": "managed"
      },
      "lastOpened": -12,
      "joinPending": true,
      "ephemeral": {
        "entryFile": "Page.md"
      },
      "later": 1
    }
  ],
  "version": "x"
})");
    // Reading the text back must give an equal registry, unknown keys and the negative time
    // included.
    EXPECT_EQ(registry_from_text(to_file_text(registry)), registry);
}

TEST(RegistryRecords, EmptyValuesAreLeftOut) {
    EXPECT_EQ(to_file_text(SpaceRegistry{}), "{\n  \"spaces\": []\n}");
    SpaceEntry bare;
    bare.id = "b";
    bare.name = "B";
    bare.builtin = true;
    // The empty folder path and URL are left out, as are the unset revisions, joinPending and
    // ephemeral. Other empty texts, such as "remoteUrl" and "shellWhitelist", are still written.
    EXPECT_EQ(
        to_compact(to_json(bare)),
        R"({"id":"b","name":"B","auth":{"method":""},"sync":{"enabled":false,"remoteUrl":"","authMethod":""},)"
        R"("env":{"indexPage":"index","readOnly":false,"shellBackend":"local","shellWhitelist":"",)"
        R"("spaceIgnore":""},"lastOpened":0,"builtin":true})");
    // A member that was left out reads back as an empty text and not as an error, which is what
    // makes leaving it out harmless.
    auto back = entry_from_json(to_json(bare));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->folderPath, "");
    EXPECT_EQ(back->url, "");
    EXPECT_EQ(
        to_compact(to_json(FolderStatus{true, false, true, false, true})),
        R"({"exists":true,"empty":false,"alreadyRegistered":true,"inGitRepo":false,"gitAvailable":true})");
}

TEST(RegistryRecords, UnknownKeysSurviveRewritesWhereKeptAndVanishWhereDropped) {
    // Unknown keys sit on several levels. Those at the top, in the entry and in "auth" are kept;
    // those in "env", "sync" and "ephemeral" are dropped.
    const std::string stored = R"({"first":{"a":[1,2]},"spaces":[{"zeta":true,"id":"x","name":"X",
        "auth":{"legacy":"v","method":"token","username":"u"},
        "env":{"mystery":1,"readOnly":true},"sync":{"enabled":false,"remoteUrl":"","gone":1},
        "ephemeral":{"entryFile":"a.md","gone":2},"lastOpened":5}],"last":null})";
    auto once = registry_from_text(stored);
    ASSERT_TRUE(once) << once.error();
    const std::string text = to_file_text(*once);
    // Reads the registry's own output and writes it again: the second text must equal the first,
    // so repeated saves do not shift or lose keys.
    auto twice = registry_from_text(text);
    ASSERT_TRUE(twice);
    EXPECT_EQ(to_file_text(*twice), text);
    // Known members come first and the kept unknown ones after them, so "first" now follows
    // "spaces". The unknown "last" keeps its null value.
    EXPECT_EQ(
        to_compact(parse_strict(text).value()),
        R"({"spaces":[{"id":"x","name":"X","auth":{"method":"token","username":"u","legacy":"v"},)"
        R"("sync":{"enabled":false,"remoteUrl":"","authMethod":""},"env":{"indexPage":"index",)"
        R"("readOnly":true,"shellBackend":"local","shellWhitelist":"","spaceIgnore":""},"lastOpened":5,)"
        R"("ephemeral":{"entryFile":"a.md"},"zeta":true}],"first":{"a":[1,2]},"last":null})");
}

struct EntryReadCase {
    const char* name;
    const char* entry;  // one entry of "spaces"
    const char* error;  // nullptr: reads
};

void PrintTo(const EntryReadCase& c, std::ostream* os) { *os << c.name; }

class RegistryEntryRead : public testing::TestWithParam<EntryReadCase> {};

TEST_P(RegistryEntryRead, TheWholeFileReadsOrFails) {
    // The entry under test follows a good one: a count of two shows that neither was skipped, and
    // an error shows that one bad entry fails the whole file.
    auto registry = registry_from_text(std::string(R"({"spaces":[{"id":"ok","name":"fine"},)") +
                                       GetParam().entry + "]}");
    if (GetParam().error == nullptr) {
        ASSERT_TRUE(registry) << registry.error();
        EXPECT_EQ(registry->spaces.size(), 2u);
    } else {
        ASSERT_FALSE(registry);
        // Looks for a part of the message, which may say more around it.
        EXPECT_NE(registry.error().find(GetParam().error), std::string::npos) << registry.error();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryEntryRead,
    testing::Values(
        EntryReadCase{"minimal", R"({"id":"a","name":"A"})", nullptr},
        EntryReadCase{"null_ephemeral_and_revisions",
                      R"({"id":"a","name":"A","ephemeral":null,"env":{"revisions":null}})",
                      nullptr},
        EntryReadCase{"negative_last_opened", R"({"id":"a","name":"A","lastOpened":-3})", nullptr},
        EntryReadCase{"no_name", R"({"id":"a"})", "missing field `name`"},
        EntryReadCase{"no_id", R"({"name":"A"})", "missing field `id`"},
        EntryReadCase{"fraction_last_opened", R"({"id":"a","name":"A","lastOpened":1.5})",
                      "floating point"},
        EntryReadCase{"text_last_opened", R"({"id":"a","name":"A","lastOpened":"5"})",
                      "invalid type"},
        EntryReadCase{"name_twice", R"({"id":"a","name":"A","name":"B"})",
                      "duplicate field `name`"},
        EntryReadCase{"null_auth", R"({"id":"a","name":"A","auth":null})",
                      "expected struct SpaceAuthConfig"},
        EntryReadCase{"ephemeral_without_entry", R"({"id":"a","name":"A","ephemeral":{}})",
                      "missing field `entryFile`"},
        EntryReadCase{"sync_without_enabled", R"({"id":"a","name":"A","sync":{"remoteUrl":""}})",
                      "missing field `enabled`"},
        EntryReadCase{"entry_not_object", R"("a")", "expected struct SpaceEntry"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegistryRecords, NullMembersReadAsAbsentAndAreNotWrittenBack) {
    auto registry = registry_from_text(
        R"({"spaces":[{"id":"a","name":"A","ephemeral":null,"env":{"revisions":null}}]})");
    ASSERT_TRUE(registry);
    const auto& entry = registry->spaces[0];
    EXPECT_FALSE(entry.ephemeral);
    EXPECT_FALSE(entry.env.revisions);
    // No name or value in this registry contains "null", so a plain text search is enough.
    EXPECT_EQ(to_file_text(*registry).find("null"), std::string::npos);
}

TEST(RegistryRecords, EmptyEnvTakesTheDefaults) {
    auto env = env_from_json(parse_strict("{}").value());
    ASSERT_TRUE(env);
    EXPECT_EQ(*env, SpaceEnvConfig{});
    EXPECT_EQ(env->indexPage, default_index_page());
    EXPECT_EQ(env->shellBackend, default_shell_backend());
    // A value that is not an object is an error, unlike an empty object, which yields the
    // defaults.
    EXPECT_EQ(env_from_json(common::json::Json(3)).error(),
              "invalid type: integer `3`, expected struct SpaceEnvConfig");
}

TEST(RegistryRecords, DashboardRequests) {
    auto missing = new_space_from_json(parse_strict(R"({"name":"N"})").value());
    EXPECT_EQ(missing.error(), "missing field `folderPath`");
    EXPECT_EQ(new_space_from_json(common::json::Json("x")).error(),
              "invalid type: string \"x\", expected struct NewSpace");
    EXPECT_EQ(space_update_from_json(common::json::Json(nullptr)).error(),
              "invalid type: null, expected struct SpaceUpdate");

    // Null for "sync" counts as not given, the unknown "other" is ignored, and the environment may
    // be given in part.
    auto full = new_space_from_json(parse_strict(R"({"name":"N","folderPath":"/f","sync":null,
        "env":{"readOnly":true},"credential":{"method":"token","token":"t"},"other":1})")
                                        .value());
    ASSERT_TRUE(full) << full.error();
    EXPECT_FALSE(full->sync);
    ASSERT_TRUE(full->env);
    EXPECT_TRUE(full->env->readOnly);
    ASSERT_TRUE(full->credential);
    EXPECT_EQ(full->credential->token, "t");

    auto empty = space_update_from_json(parse_strict("{}").value());
    ASSERT_TRUE(empty);
    // One check for four optional members: it fails if at least one of them is set.
    EXPECT_FALSE(empty->name || empty->sync || empty->env || empty->credential);
    EXPECT_FALSE(empty->clearCredential);
    auto named =
        space_update_from_json(parse_strict(R"({"name":null,"clearCredential":true})").value());
    ASSERT_TRUE(named);
    // Null means that no new name was given, so an update would keep the old one.
    EXPECT_FALSE(named->name);
    EXPECT_TRUE(named->clearCredential);
}

// ---- File, lock and atomic write ----------------------------------------------

mode_t mode_of(const std::filesystem::path& path) {
    // Zeroed, so that after a failed stat the mode is 0 and matches none of the expected values.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Keeps the nine permission bits and drops the file type that st_mode also holds.
    return info.st_mode & 0777;
}

TEST_F(RegistryTest, FirstWriteCreatesPrivateFolderLockAndFile) {
    // With no file yet, loading yields an empty registry and no error.
    EXPECT_EQ(load_registry(), SpaceRegistry{});
    ASSERT_TRUE(create_space(folder_space("A", "/a")));
    EXPECT_EQ(mode_of(data.path() / "tarnwick"), 0700u);
    EXPECT_EQ(mode_of(data.path() / "tarnwick" / "config.lock"), 0600u);
    EXPECT_EQ(mode_of(file()), 0600u);
    const std::string text = registry_text();
    EXPECT_TRUE(text.starts_with("{\n  \"spaces\": [\n    {\n      \"id\": "));
    EXPECT_TRUE(text.ends_with("\n}"));
    // Only the registry and its lock: no temporary file is left behind.
    std::set<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(data.path() / "tarnwick")) {
        names.insert(item.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"config.json", "config.lock"}));
}

TEST_F(RegistryTest, UnreadableTextReadsAsEmptyWithoutTouchingTheFile) {
    // In order: an empty file, one cut short, a valid object with text after it, bytes that are
    // not UTF-8, and an array where an object belongs. The file must keep its bytes after loading
    // and listing, since only a change may set it aside.
    for (const std::string text : {"", "{\"spaces\":[", "{\"spaces\":[]} x", "\xff\xfe", "[]"}) {
        write_registry(text);
        EXPECT_EQ(load_registry(), SpaceRegistry{}) << text;
        EXPECT_TRUE(list_spaces().empty());
        EXPECT_EQ(registry_text(), text);
    }
}

struct CorruptCase {
    const char* name;
    std::string text;
};

void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

// Joins the data folder of the fixture with a parameter, so each corrupt text starts from a fresh
// folder.
class CorruptRegistry : public RegistryTest, public testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptRegistry, IsSetAsideBeforeTheFirstRewrite) {
    write_registry(GetParam().text);
    // Created before the call, so the capture is in place when the warning is logged.
    test::LogCapture log;
    auto created = create_space(folder_space("New", "/new"));
    ASSERT_TRUE(created) << created.error();
    auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u);
    // The copy has to be the old file byte for byte, since the rewrite replaces the original.
    EXPECT_EQ(data.read("tarnwick/" + copies[0]), GetParam().text);
    EXPECT_NE(log.text().find("was set aside as"), std::string::npos) << log.text();
    // The new registry starts out empty: readable parts of the corrupt file, such as the entry
    // "Kept", are not carried over.
    auto stored = load_registry();
    ASSERT_EQ(stored.spaces.size(), 1u);
    EXPECT_EQ(stored.spaces[0].name, "New");
    // Later writes find a valid file and set nothing more aside.
    ASSERT_TRUE(create_space(folder_space("Next", "/next")));
    EXPECT_EQ(corrupt_copies().size(), 1u);
}

// `depth` arrays, one inside the other.
std::string nested_arrays(std::size_t depth) {
    // A depth of 3 gives "[[[]]]".
    return std::string(depth, '[') + std::string(depth, ']');
}

// A registry whose one entry holds `value` under an unknown key.
std::string entry_with_unknown(const std::string& value) {
    // The value sits inside three levels already: the root object, the "spaces" array and the
    // entry.
    return R"({"spaces":[{"id":"a","name":"Kept","later":)" + value + "}]}";
}

// Unknown keys are kept and written back, and copying or writing a value
// recurses once per level: a file nested beyond the reading bound is corrupt
// like any other unreadable file, never a crash at the next start.
INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptRegistry,
    testing::Values(
        CorruptCase{"truncated", R"({"spaces":[{"id":"a","name":"Kept"})"},
        CorruptCase{"entry_without_name", R"({"spaces":[{"id":"a"},{"id":"b","name":"B"}]})"},
        CorruptCase{"not_utf8", "{\"spaces\":[{\"id\":\"a\",\"name\":\"\xff\"}]}"},
        CorruptCase{"two_objects", R"({"spaces":[]}{"spaces":[]})"},
        CorruptCase{"entry_key_nested_100000_deep", entry_with_unknown(nested_arrays(100000))},
        CorruptCase{"entry_key_one_level_too_deep",
                    entry_with_unknown(nested_arrays(common::json::kMaxDepth - 2))},
        CorruptCase{"top_level_key_of_nested_objects", R"({"spaces":[],"later":)" +
                                                           [] {
                                                               // Nested objects instead of arrays. Each opening
                                                               // needs a value after its colon, so a 0 stands in
                                                               // the middle, followed by as many closing braces.
                                                               std::string text;
                                                               for (int i = 0; i < 100000; ++i)
                                                                   text += R"({"k":)";
                                                               return text + "0" +
                                                                      std::string(100000, '}');
                                                           }() +
                                                           "}"},
        CorruptCase{"auth_key_nested_deep", R"({"spaces":[{"id":"a","name":"A","auth":{"x":)" +
                                                nested_arrays(100000) + "}}]}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Counterpart to the case "entry_key_one_level_too_deep". With three levels around it, a value of
// kMaxDepth - 3 arrays reaches the bound exactly, and one more level exceeds it; together the two
// tests pin the limit.
TEST_F(RegistryTest, UnknownKeyNestedWithinTheBoundSurvivesRewrites) {
    // Root object, "spaces", the entry: the unknown value may take the rest.
    const std::string deepest = nested_arrays(common::json::kMaxDepth - 3);
    write_registry(entry_with_unknown(deepest));
    ASSERT_TRUE(create_space(folder_space("New", "/new")));
    // No copy was made, so the file was accepted as valid and not replaced by a fresh registry.
    EXPECT_TRUE(corrupt_copies().empty());
    auto stored = load_registry();
    ASSERT_EQ(stored.spaces.size(), 2u);
    EXPECT_EQ(to_compact(stored.spaces[0].extra["later"]), deepest);
}

// Empty text does not parse either, but it holds nothing that could be lost, so no copy is made.
TEST_F(RegistryTest, AnEmptyFileIsReplacedWithoutACopy) {
    write_registry("");
    ASSERT_TRUE(create_space(folder_space("A", "/a")));
    EXPECT_TRUE(corrupt_copies().empty());
}

TEST_F(RegistryTest, TwoProcessesUpdatingAtOnceLoseNothing) {
    constexpr int kEach = 25;
    // The guard is a temporary that ends with this statement, so the fork does not duplicate a
    // held lock.
    ASSERT_TRUE(registry_lock());  // creates the folder and the lock file before the fork
    // Both processes run the same loop. Creating a space reads the file, adds an entry and writes
    // the whole text back, so without a lock between processes one of them would overwrite entries
    // of the other.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    const char* who = child == 0 ? "child" : "parent";
    int failures = 0;
    for (int i = 0; i < kEach; ++i) {
        if (!create_space(folder_space(std::string(who) + "-" + std::to_string(i), "/x")))
            ++failures;
    }
    // Ends the child at once, without running the fixture's destructors or googletest's own
    // shutdown, which belong to the parent.
    if (child == 0) ::_exit(failures == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code carries the child's result, since an assertion failing there would not reach
    // the parent.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(failures, 0);
    std::set<std::string> names;
    std::set<std::string> ids;
    for (const auto& entry : load_registry().spaces) {
        names.insert(entry.name);
        ids.insert(entry.id);
    }
    EXPECT_EQ(names.size(), 2u * kEach);
    // 50 distinct ids also show that the two processes do not go on drawing the same random
    // sequence after the fork.
    EXPECT_EQ(ids.size(), 2u * kEach);
    // The loop counts from 0 to 24, so these are the first entry of one process and the last of
    // the other.
    EXPECT_TRUE(names.contains("child-0") && names.contains("parent-24"));
}

// A forked process that holds the flock on "config.lock" until `release`
// gets a byte (or, with hold_for, for that long).
class LockHolder {
  public:
    // Returns once the child holds the lock, so a test can rely on it from the next line on.
    LockHolder(const std::filesystem::path& lock_file, std::chrono::milliseconds hold_for = {}) {
        // Two pipes, one for each direction: the child reports through "ready" and the parent lets
        // it go through "release_".
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release_), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            // The child opens the file itself. An flock belongs to the open file description, and
            // a descriptor inherited through fork would share the parent's.
            const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
            char byte = 1;
            // Sent only after flock succeeded, which makes the byte mean that the lock is held.
            if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
            if (hold_for.count() > 0) {
                std::this_thread::sleep_for(hold_for);
            } else if (::read(release_[0], &byte, 1) < 0) {
                ::_exit(4);
            }
            ::_exit(0);
        }
        char byte = 0;
        // Blocks until the child reports, so the test cannot try the lock too early.
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~LockHolder() {
        // With hold_for the child does not read this byte. The parent keeps its own read end open
        // until after the wait, so the write still has a reader and raises no SIGPIPE.
        char byte = 1;
        (void)::write(release_[1], &byte, 1);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Other exit codes say that the child could not open or lock the file or use its pipes.
        // The flock itself ends with the process.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ::close(release_[0]);
        ::close(release_[1]);
    }

  private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
};

// Shortens the wait for the lock, so that a test of the time-out does not take the default time.
class ShortLockWait : public RegistryTest {
  protected:
    void SetUp() override {
        set_lock_wait({std::chrono::milliseconds(25), std::chrono::milliseconds(300)});
    }
    // The setting is shared by the whole process, so a default one is put back for the tests that
    // follow.
    void TearDown() override { set_lock_wait({}); }
};

TEST_F(ShortLockWait, LockHeldByAnotherProcessTimesOut) {
    // Creates the registry folder: the holder can create the lock file but not the folder around
    // it.
    ASSERT_TRUE(registry_lock());
    {
        LockHolder holder(data.path() / "tarnwick" / "config.lock");
        test::LogCapture log;
        auto guard = registry_lock();
        ASSERT_FALSE(guard);
        EXPECT_EQ(guard.error(), "Timed out waiting for config lock; try again");
        EXPECT_NE(log.text().find(
                      "Cannot update space registry: Timed out waiting for config lock; try again"),
                  std::string::npos);
        // An operation hands the lock's error on as it is. delete_space has just a truth value to
        // return, so there a time-out looks like an unknown id.
        auto created = create_space(folder_space("A", "/a"));
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), "Timed out waiting for config lock; try again");
        EXPECT_EQ(set_join_pending("x", true).error(),
                  "Timed out waiting for config lock; try again");
        EXPECT_EQ(update_space("x", {}).error(), "Timed out waiting for config lock; try again");
        EXPECT_FALSE(delete_space("x"));
    }
    // The failed attempts left the process mutex free: the lock is taken at once.
    EXPECT_TRUE(registry_lock());
}

TEST_F(RegistryTest, LockReleasedSoonAfterIsTaken) {
    ASSERT_TRUE(registry_lock());
    // The child lets go after 100 ms without being told. This fixture keeps the default wait, and
    // the call below has to sit out the delay and not fail at the first try.
    LockHolder holder(data.path() / "tarnwick" / "config.lock", std::chrono::milliseconds(100));
    auto guard = registry_lock();
    EXPECT_TRUE(guard) << guard.error();
}

TEST_F(RegistryTest, FolderThatCannotBeCreatedFailsTheLock) {
    data.write("blocker", "a file where the folder should be");
    // Points the data folder at a plain file, so creating "tarnwick" below it fails with ENOTDIR,
    // which is error 20.
    test::ScopedEnv inside("TW_APP_DATA", (data.path() / "blocker").c_str());
    auto guard = registry_lock();
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error(), "creating config directory: Not a directory (os error 20)");
}

TEST(WriteAtomic, RefusesAStaleTemporaryAndReportsAFailedRename) {
    test::TempDir dir;
    dir.write("target", "old");
    dir.write("stale.tmp", "stale");
    // The temporary file exists already and must not be reused: the call fails with AlreadyExists
    // before the target is touched.
    auto stale = write_atomic(dir.path() / "stale.tmp", dir.path() / "target", "new");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, common::IoErrorKind::AlreadyExists);
    EXPECT_EQ(dir.read("target"), "old");

    dir.write("folder/inside", "x");  // a non-empty folder cannot be renamed over
    auto renamed = write_atomic(dir.path() / "fresh.tmp", dir.path() / "folder", "new");
    ASSERT_FALSE(renamed);
    EXPECT_TRUE(dir.exists("folder/inside"));

    // The rename consumes the temporary file, and the target takes over its mode: 0600, whatever
    // the replaced file had.
    ASSERT_TRUE(write_atomic(dir.path() / "ok.tmp", dir.path() / "target", "new"));
    EXPECT_EQ(dir.read("target"), "new");
    EXPECT_FALSE(dir.exists("ok.tmp"));
    EXPECT_EQ(mode_of(dir.path() / "target"), 0600u);
}

// ---- Operations -----------------------------------------------------------------

TEST_F(RegistryTest, HelpEntryIsListedLastOnceResourcesAreConfigured) {
    // Runs before the resources are configured when this file's tests run
    // in order in one process; each ctest run is a fresh process.
    if (resources::resolved() == nullptr) {
        EXPECT_TRUE(list_spaces().empty());
        EXPECT_FALSE(get_space("builtin-help"));
    }
    // Configures the resources for the whole process, so from here on the Help entry appears in
    // listings.
    const auto& resources = test::configured_resources();
    auto listed = list_spaces();
    ASSERT_EQ(listed.size(), 1u);
    // A copy, because "listed" is assigned again below and the entry is still needed for
    // comparison.
    const SpaceEntry help = listed[0];
    EXPECT_EQ(help.id, "builtin-help");
    EXPECT_EQ(help.name, "Tarnwick Help");
    EXPECT_EQ(help.folderPath, resources.docs.string());
    EXPECT_EQ(help.env.indexPage, "Manual");
    EXPECT_TRUE(help.env.readOnly);
    EXPECT_EQ(help.env.revisions, "disabled");
    EXPECT_TRUE(help.builtin);
    EXPECT_EQ(help.lastOpened, 0);

    auto created = create_space(folder_space("Mine", "/mine"));
    ASSERT_TRUE(created);
    listed = list_spaces();
    ASSERT_EQ(listed.size(), 2u);
    // Stored spaces come first and Help stays at the end, although nothing about its position is
    // saved.
    EXPECT_EQ(listed[0].id, created->id);
    EXPECT_EQ(listed[1].id, "builtin-help");
    EXPECT_EQ(get_space("builtin-help"), help);
    EXPECT_EQ(get_space_by_path(resources.docs.string()), help);
    // The Help entry is never stored.
    EXPECT_EQ(load_registry().spaces.size(), 1u);
}

// The way a space is created decides its defaults. Without an environment the shell is "off" and
// revisions are "managed". A given environment is stored as it is, so even a default one means a
// "local" shell and no revisions setting. A single-file space gets a "local" shell with revisions
// "disabled".
TEST_F(RegistryTest, CreateBuildsEntriesAsTheTableSays) {
    // Taken before the call, so the time of creation cannot be smaller.
    auto before = file_io::now_ms();
    auto plain = create_space(folder_space("Plain", "/p"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->env.shellBackend, "off");
    EXPECT_EQ(plain->env.revisions, "managed");
    EXPECT_FALSE(plain->joinPending);
    EXPECT_GE(plain->lastOpened, before);
    EXPECT_EQ(plain->id.size(), 36u);
    // In the 36-character text form of a UUID, index 14 is the version digit, after 8 + 1 + 4 + 1
    // characters; 4 stands for a random one.
    EXPECT_EQ(plain->id[14], '4');

    auto with_env = folder_space("Env", "/e");
    with_env.env = SpaceEnvConfig{};
    with_env.sync = sync::types::SyncConfig{.enabled = true,
                                            .remoteUrl = "https://r",
                                            .authMethod = "token",
                                            .username = "",
                                            .ignore = ""};
    auto env = create_space(with_env);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->env.shellBackend, "local");
    EXPECT_FALSE(env->env.revisions);
    EXPECT_TRUE(env->sync.enabled);

    auto joined = create_join_space(folder_space("Joined", "/j"));
    ASSERT_TRUE(joined);
    EXPECT_TRUE(joined->joinPending);

    auto single = create_ephemeral_space("One", "/dir", "Page.md");
    ASSERT_TRUE(single);
    EXPECT_EQ(single->env.shellBackend, "local");
    EXPECT_EQ(single->env.revisions, "disabled");
    ASSERT_TRUE(single->ephemeral);
    EXPECT_EQ(single->ephemeral->entryFile, "Page.md");

    auto stored = load_registry().spaces;
    ASSERT_EQ(stored.size(), 4u);
    // Entries are stored in the order of creation, and the values returned to the caller equal the
    // stored ones.
    EXPECT_EQ(stored[0], *plain);
    EXPECT_EQ(stored[3], *single);
}

TEST_F(RegistryTest, LookupsCompareExactBytes) {
    auto first = create_space(folder_space("First", "/same"));
    auto second = create_space(folder_space("Second", "/same"));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->id, second->id);
    // Two entries may share a folder; the lookup by path returns the one stored first.
    EXPECT_EQ(get_space_by_path("/same")->id, first->id);
    // Paths are not normalized: a trailing slash or another letter case makes a different path.
    EXPECT_FALSE(get_space_by_path("/same/"));
    EXPECT_FALSE(get_space_by_path("/SAME"));
    EXPECT_EQ(get_space(second->id)->name, "Second");
    EXPECT_FALSE(get_space(first->id.substr(1)));
}

struct UpdateCase {
    const char* name;
    const char* request;
    const char* expected_name;
    const char* expected_index;
    bool expected_read_only;
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class UpdateSpace : public RegistryTest, public testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateSpace, ReplacesOnlyWhatIsGivenAndRewritesTheFile) {
    NewSpace request = folder_space("Old", "/u");
    // Giving an environment lets the entry start with the index page "Home", which differs from
    // the default "index" and so shows whether it was kept or reset.
    request.env = SpaceEnvConfig{};
    request.env->indexPage = "Home";
    auto created = create_space(request);
    ASSERT_TRUE(created);
    // A compact file shows whether the update rewrote it.
    write_registry(to_compact(to_json(load_registry())));
    auto update = space_update_from_json(parse_strict(GetParam().request).value());
    ASSERT_TRUE(update);
    auto updated = update_space(created->id, *update);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->name, GetParam().expected_name);
    EXPECT_EQ(updated->env.indexPage, GetParam().expected_index);
    EXPECT_EQ(updated->env.readOnly, GetParam().expected_read_only);
    EXPECT_EQ(updated->lastOpened, created->lastOpened);
    EXPECT_EQ(load_registry().spaces.at(0), *updated);
    // True for the empty request as well: update_space saves even when nothing has changed.
    EXPECT_EQ(registry_text(), to_file_text(load_registry()));
}

// An environment is replaced whole and not merged: the request gives only "readOnly", so the index
// page falls back from "Home" to "index". The credential members of a request change none of the
// fields checked here.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateSpace,
    testing::Values(UpdateCase{"empty_request", "{}", "Old", "Home", false},
                    UpdateCase{"name_only", R"({"name":"New"})", "New", "Home", false},
                    UpdateCase{"env_replaced_whole", R"({"env":{"readOnly":true}})", "Old", "index",
                               true},
                    UpdateCase{"credential_ignored",
                               R"({"credential":{"method":"token"},"clearCredential":true})", "Old",
                               "Home", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, UpdateOfUnknownOrHelpIdChangesNothing) {
    // Makes the Help entry exist, so "Space not found" for its id shows that updates look at
    // stored entries alone.
    test::configured_resources();
    ASSERT_TRUE(create_space(folder_space("A", "/a")));
    const std::string before = registry_text();
    EXPECT_EQ(update_space("missing", {}).error(), "Space not found");
    EXPECT_EQ(update_space("builtin-help", {}).error(), "Space not found");
    EXPECT_EQ(registry_text(), before);
}

TEST_F(RegistryTest, DeleteRemovesEveryEntryWithTheId) {
    // Written by hand, because creating spaces gives each one a new id and would not produce the
    // duplicate.
    write_registry(
        R"({"spaces":[{"id":"dup","name":"1"},{"id":"keep","name":"2"},{"id":"dup","name":"3"}]})");
    EXPECT_TRUE(delete_space("dup"));
    auto left = load_registry().spaces;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, "keep");
    EXPECT_FALSE(delete_space("dup"));
    EXPECT_FALSE(delete_space("nobody"));
}

TEST_F(RegistryTest, DeleteOfHelpIsRefusedWithoutTouchingTheFile) {
    // A stored entry with the Help id would be a match, so the refusal has to depend on the id and
    // come before a search of the file.
    write_registry(R"({"spaces":[{"id":"builtin-help","name":"stored by hand"}]})");
    test::LogCapture log;
    EXPECT_FALSE(delete_space("builtin-help"));
    EXPECT_NE(log.text().find("Attempted to delete built-in Help space — ignoring"),
              std::string::npos);
    EXPECT_EQ(registry_text(), R"({"spaces":[{"id":"builtin-help","name":"stored by hand"}]})");
    // No lock file appeared, so the refusal comes before the lock is even tried.
    EXPECT_FALSE(std::filesystem::exists(data.path() / "tarnwick" / "config.lock"));
}

TEST_F(RegistryTest, DeletingTheMetaSpaceClearsTheSetting) {
    auto meta = create_space(folder_space("Meta", "/meta"));
    auto other = create_space(folder_space("Other", "/other"));
    ASSERT_TRUE(meta && other);
    app_settings::set_meta_space_id(meta->id);
    // Deleting some other space must leave the setting alone; it is cleared only when the deleted
    // id is the one it names.
    EXPECT_TRUE(delete_space(other->id));
    EXPECT_EQ(app_settings::get_meta_space_id(), meta->id);
    test::LogCapture log;
    EXPECT_TRUE(delete_space(meta->id));
    EXPECT_EQ(app_settings::get_meta_space_id(), std::nullopt);
    EXPECT_NE(log.text().find("[meta-space] cleared meta_space_id because space " + meta->id +
                              " was deleted"),
              std::string::npos);
}

TEST_F(RegistryTest, SettersWriteOnlyWhatChanged) {
    auto created = create_space(folder_space("A", "/a"));
    ASSERT_TRUE(created);
    const std::string id = created->id;
    // Stores the same registry without indentation. A save writes the indented form, so
    // "rewritten" can tell a save from a skipped one even when the values are equal.
    auto compact = [&] { write_registry(to_compact(to_json(load_registry()))); };
    auto rewritten = [&] { return registry_text() == to_file_text(load_registry()); };

    compact();
    // The value does not change, so the call succeeds without writing and the file stays compact.
    ASSERT_TRUE(set_join_pending(id, false));  // already false
    EXPECT_FALSE(rewritten());
    ASSERT_TRUE(set_join_pending(id, true));
    EXPECT_TRUE(rewritten());
    EXPECT_TRUE(get_space(id)->joinPending);
    EXPECT_EQ(set_join_pending("missing", true).error(), "Space not found");

    compact();
    // The same rule holds here: an equal index page leads to no save.
    set_index_page(id, "index");  // already "index"
    EXPECT_FALSE(rewritten());
    set_index_page(id, "Start");
    EXPECT_TRUE(rewritten());
    EXPECT_EQ(get_space(id)->env.indexPage, "Start");

    // set_space_auth saves even without a change and keeps the rest of "auth".
    write_registry(R"({"spaces":[{"id":")" + id +
                   R"(","name":"A","auth":{"method":"","username":"u","legacy":1}}]})");
    // Sets the method and token alone; the user name and the unknown "legacy" key must come
    // through the change.
    set_space_auth(id, "token", "n:t:c");
    EXPECT_TRUE(rewritten());
    auto auth = get_space(id)->auth;
    EXPECT_EQ(auth.method, "token");
    EXPECT_EQ(auth.encryptedToken, "n:t:c");
    EXPECT_EQ(auth.username, "u");
    EXPECT_EQ(to_compact(auth.extra), R"({"legacy":1})");
    compact();
    // The same values once more: unlike the two setters above, this one writes without comparing.
    set_space_auth(id, "token", "n:t:c");
    EXPECT_TRUE(rewritten());
}

// Git answers fixed by the test, restored afterwards.
class CheckFolder : public RegistryTest {
  protected:
    void SetUp() override {
        // Availability is fixed so that the answers do not depend on an installed git, while the
        // search for the repository root is the real one.
        git_probes::install({.available = [] { return true; },
                             .discover_repo_root = server::revisions::store::discover_repo_root});
    }
    // The probes are shared by the whole process, and the test below replaces them a second time,
    // so the defaults are put back here.
    void TearDown() override { git_probes::install(git_probes::default_probes()); }
};

TEST_F(CheckFolder, AnswersForEachKindOfPath) {
    test::TempDir place;
    place.write("file.txt", "x");
    // A file whose name starts with a dot still makes its folder count as not empty.
    place.write("hidden/.only", "x");
    // The marker lies in "repo" while the check asks about "repo/sub", so the search has to climb
    // to the parent folder.
    place.write("repo/.git/HEAD", "ref: refs/heads/main\n");
    place.write("repo/sub/page.md", "x");
    std::filesystem::create_directory(place.path() / "void");
    const auto at = [&](const char* relative) { return (place.path() / relative).string(); };
    ASSERT_TRUE(create_space(folder_space("Registered", at("void"))));

    struct Case {
        std::string path;
        FolderStatus expected;
    };
    // A missing path, a plain file and an empty path each count as empty, so that flag alone does
    // not mean there is a usable folder. The registered folder "void" shows that being empty and
    // being registered are answered separately.
    const Case cases[] = {
        {at("missing"),
         {.exists = false,
          .empty = true,
          .alreadyRegistered = false,
          .inGitRepo = false,
          .gitAvailable = true}},
        {at("file.txt"),
         {.exists = true,
          .empty = true,
          .alreadyRegistered = false,
          .inGitRepo = false,
          .gitAvailable = true}},
        {at("hidden"),
         {.exists = true,
          .empty = false,
          .alreadyRegistered = false,
          .inGitRepo = false,
          .gitAvailable = true}},
        {at("void"),
         {.exists = true,
          .empty = true,
          .alreadyRegistered = true,
          .inGitRepo = false,
          .gitAvailable = true}},
        {at("repo/sub"),
         {.exists = true,
          .empty = false,
          .alreadyRegistered = false,
          .inGitRepo = true,
          .gitAvailable = true}},
        {"",
         {.exists = false,
          .empty = true,
          .alreadyRegistered = false,
          .inGitRepo = false,
          .gitAvailable = true}},
    };
    for (const auto& c : cases) EXPECT_EQ(check_folder(c.path), c.expected) << c.path;

    // The folder is unchanged, but the probes now report no git and find no repository, so
    // inGitRepo turns false: the answer comes from the probes and not from a look at ".git".
    git_probes::install(
        {.available = [] { return false; },
         .discover_repo_root = [](const std::filesystem::path&) { return std::nullopt; }});
    EXPECT_EQ(check_folder(at("repo/sub")), (FolderStatus{.exists = true,
                                                          .empty = false,
                                                          .alreadyRegistered = false,
                                                          .inGitRepo = false,
                                                          .gitAvailable = false}));
}

}  // namespace
}  // namespace tw::desktop::space_registry
