// The browser-session store: its file mirrors every successful change, a
// failed write keeps the store usable (before the rename nothing changes,
// after it the new map is adopted), and expired sessions stop counting.
#include "server/auth/browser_sessions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace tw::server::auth {
namespace {

namespace fs = std::filesystem;
// A fixed clock in seconds makes each expiry boundary exact; the same number appears literally in
// the expected JSON below.
constexpr std::uint64_t kNow = 1'800'000'000;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts leftover temporary files by adding one for each directory entry whose extension is
// ".tmp".
std::size_t temp_files(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) n += entry.path().extension() == ".tmp";
    return n;
}

// The hooks are plain function pointers, so the lambdas given for them cannot capture; they work
// from the file path alone.
struct FaultCase {
    std::string name;
    // Makes the next write of `file` fail; `restore` undoes it.
    void (*inject)(const fs::path& file);
    void (*restore)(const fs::path& file);
    bool change_kept;  // the failed write had already replaced the file
};

class PersistFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(PersistFaultTest, StoreStaysUsableAndMatchesTheFile) {
    const auto& c = GetParam();
    test::TempDir dir;
    const fs::path file = dir.path() / "sessions.json";
    // Root bypasses permission bits, so the chmod fault would do nothing there. Running the body
    // without privileges makes it take effect.
    auto run = test::run_unprivileged(dir.path(), [&] {
        BrowserSessions sessions(file, SessionMap{}, [] { return kNow; });
        auto first = sessions.issue("ann", std::nullopt, kNow + 100);
        ASSERT_TRUE(first);

        c.inject(file);
        auto failed = sessions.issue("bob", std::nullopt, kNow + 100);
        EXPECT_FALSE(failed);
        EXPECT_EQ(sessions.expires_at(*first, "ann"), kNow + 100);
        // A failed issue can still add a session: if the file was already replaced, the map holds
        // ann and bob (2), otherwise ann alone (1).
        EXPECT_EQ(sessions.snapshot()->size(), c.change_kept ? 2u : 1u);
        // Restore must come before the next two checks, since the faults leave either an
        // unlistable directory or a directory standing where the file should be.
        c.restore(file);
        EXPECT_EQ(temp_files(dir.path()), 0u);
        // This holds for both faults: the file put back lists only ann, while the one that was
        // already replaced lists ann and bob, and the snapshot agrees each time.
        EXPECT_EQ(read_file(file), browser_sessions::write_session_file(*sessions.snapshot()));

        // Nothing stays broken once the fault is gone.
        auto again = sessions.issue("bob", std::nullopt, kNow + 100);
        ASSERT_TRUE(again);
        EXPECT_EQ(sessions.expires_at(*again, "bob"), kNow + 100);
        EXPECT_TRUE(sessions.revoke(*first));
        EXPECT_EQ(sessions.expires_at(*first, "ann"), std::nullopt);
    });
    if (run == test::Unprivileged::Unavailable) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(run, test::Unprivileged::Passed);
}

// Mode 0300 grants write and search but not read, so files can be created and renamed inside the
// directory while opening it for reading fails. Mode 0700 gives that access back.
INSTANTIATE_TEST_SUITE_P(
    Faults, PersistFaultTest,
    testing::Values(
        // The file is put aside and a directory takes its place: the rename
        // onto it fails.
        FaultCase{"BeforeRename",
                  [](const fs::path& f) {
                      fs::rename(f, fs::path(f) += ".aside");
                      fs::create_directory(f);
                  },
                  [](const fs::path& f) {
                      // The directory has to go first, because a file cannot be renamed onto a
                      // directory. fs::remove deletes it only while it is empty.
                      fs::remove(f);
                      fs::rename(fs::path(f) += ".aside", f);
                  },
                  false},
        // The directory can be written but not opened: its flush fails.
        FaultCase{"AfterRename", [](const fs::path& f) { ::chmod(f.parent_path().c_str(), 0300); },
                  [](const fs::path& f) { ::chmod(f.parent_path().c_str(), 0700); }, true}),
    [](const auto& info) { return info.param.name; });

// The parent path of a bare file name is empty, so the store cannot simply use it as the directory
// to write in.
TEST(BrowserSessionsTest, BareFileNameLivesInTheCurrentDirectory) {
    test::TempDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    BrowserSessions sessions("sessions.json", SessionMap{});
    // No clock is injected here, so the largest possible expiry keeps the session valid at
    // whatever time the test runs.
    auto id = sessions.issue("ann", std::nullopt, UINT64_MAX);
    // Go back before asserting: a failed ASSERT leaves the test at once and would strand later
    // tests in the temporary directory.
    fs::current_path(before);
    ASSERT_TRUE(id) << id.error().text;
    EXPECT_TRUE(dir.exists("sessions.json"));
}

TEST(BrowserSessionsTest, LimitCountsOnlyLiveSessions) {
    test::TempDir dir;
    std::uint64_t now = kNow;
    SessionMap full;
    // The first session expires at kNow + 2 and the others at kNow + 1; id5 is then moved to kNow
    // + 50. At kNow all 10000 are live, so one more is refused.
    for (int i = 0; i < 10000; ++i)
        full.emplace("id" + std::to_string(i), BrowserSession{"u", {}, kNow, kNow + 1 + (i == 0)});
    full.at("id5").expires_at = kNow + 50;
    BrowserSessions sessions(dir.path() / "sessions.json", full, [&] { return now; });
    auto refused = sessions.issue("ann", std::nullopt, kNow + 100);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "browser session limit exceeded");
    // A refused issue writes nothing, so the file has not even been created.
    EXPECT_FALSE(dir.exists("sessions.json"));

    now = kNow + 2;  // all but id5 have expired
    EXPECT_TRUE(sessions.issue("ann", std::nullopt, kNow + 100));
    // At kNow + 2 the first session has reached its expiry exactly and counts as gone, which
    // leaves id5 and the new one.
    EXPECT_EQ(sessions.snapshot()->size(), 2u);
}

TEST(BrowserSessionsTest, ExpiredSessionStaysInTheFileUntilTheNextChange) {
    test::TempDir dir;
    std::uint64_t now = kNow;
    const fs::path file = dir.path() / "sessions.json";
    BrowserSessions sessions(file, SessionMap{}, [&] { return now; });
    auto id = sessions.issue("ann", std::nullopt, kNow + 10);
    ASSERT_TRUE(id);
    EXPECT_EQ(
        read_file(file),
        "{\"" + *id +
            R"(":{"username":"ann","provider":null,"created_at":1800000000,"expires_at":1800000010}})");
    // The id alone is not enough: a live session asked for under another user name is not found.
    EXPECT_EQ(sessions.expires_at(*id, "bob"), std::nullopt);
    // A session is valid strictly before its expiry, so at kNow + 10 it has already ended.
    now = kNow + 10;
    EXPECT_EQ(sessions.expires_at(*id, "ann"), std::nullopt);
    // Asking for an expired session does not remove it, so the snapshot still holds the entry.
    EXPECT_EQ(sessions.snapshot()->size(), 1u);
    // Revoking an id that is not there succeeds and still rewrites the file, and that write drops
    // the expired entry.
    EXPECT_TRUE(sessions.revoke("unknown"));
    EXPECT_EQ(read_file(file), "{}");
}

TEST(BrowserSessionsTest, IssueRefusesEmptyUserAndPastExpiry) {
    test::TempDir dir;
    BrowserSessions sessions(dir.path() / "s.json", SessionMap{}, [] { return kNow; });
    EXPECT_EQ(sessions.issue("", std::nullopt, kNow + 1).error().text, "invalid browser session");
    // The expiry must lie after the current time; one equal to it is refused.
    EXPECT_EQ(sessions.issue("a", std::nullopt, kNow).error().text, "invalid browser session");
    // A store built without a map stays unavailable: issue and revoke both report that instead of
    // starting from an empty map.
    BrowserSessions unavailable(dir.path() / "s.json", std::nullopt);
    EXPECT_EQ(unavailable.issue("a", std::nullopt, UINT64_MAX).error().text,
              "browser session store unavailable");
    EXPECT_EQ(unavailable.revoke("x").error().text, "browser session store unavailable");
}

TEST(BrowserSessionsTest, LoadKeepsLiveSessionsAndRefusesMalformedFiles) {
    test::TempDir dir;
    // A missing file is not an error; it loads as an empty map.
    EXPECT_EQ(browser_sessions::load(dir.path() / "missing.json", kNow), SessionMap{});
    // Session b expires exactly at kNow and is dropped on load, while a, one second later, is
    // kept.
    dir.write("s.json",
              R"({"a":{"username":"ann","provider":"gh","created_at":1,"expires_at":1800000001},)"
              R"("b":{"username":"bob","provider":null,"created_at":1,"expires_at":1800000000}})");
    auto loaded = browser_sessions::load(dir.path() / "s.json", kNow);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, (SessionMap{{"a", BrowserSession{"ann", "gh", 1, kNow + 1}}}));
    // In turn: no JSON at all, a top-level array, an entry that is no object, an entry lacking
    // fields, and an entry that repeats a key.
    const char* malformed[] = {
        "",
        "[]",
        R"({"a":1})",
        R"({"a":{"username":"ann","created_at":1}})",
        R"({"a":{"username":"ann","username":"x","provider":null,"created_at":1,"expires_at":2}})",
    };
    for (const char* text : malformed) {
        dir.write("bad.json", text);
        auto bad = browser_sessions::load(dir.path() / "bad.json", kNow);
        ASSERT_FALSE(bad) << text;
        EXPECT_EQ(bad.error().kind, common::IoErrorKind::InvalidData) << text;
    }
}

}  // namespace
}  // namespace tw::server::auth
