#include "server/platform/fs_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/platform/inotify_watch.hpp"
#include "server/platform/poll_watch.hpp"
#include "support/temp_dir.hpp"

namespace tw::server::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous bound for anything the kernel or a 20 ms scan has to deliver.
constexpr auto kNoHang = 10s;

enum class Kind { Native, Poll };

// Drives one FsWatch on the test's thread and keeps what it reported.
class Recorder {
  public:
    explicit Recorder(Kind kind) {
        auto handler = [this](std::expected<Change, std::string> change) {
            if (!change) {
                errors.push_back(change.error());
                return;
            }
            if (change->rescan) ++rescans;
            for (auto& p : change->paths) seen.insert(p);
        };
        auto made =
            kind == Kind::Native ? make_native_watch(handler) : make_poll_watch(handler, 20ms);
        EXPECT_TRUE(made.has_value());
        watch = std::move(*made);
    }

    // Pumps until `done` holds or the no-hang bound passes.
    template <class Pred>
    bool pump_until(Pred done) {
        auto deadline = std::chrono::steady_clock::now() + kNoHang;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            watch->pump(25ms);
        }
        return true;
    }
    bool pump_until_seen(const fs::path& p) {
        return pump_until([&] { return seen.contains(p); });
    }
    // Pumps for a while and returns what arrived meanwhile.
    void pump_for(std::chrono::milliseconds total) {
        auto end = std::chrono::steady_clock::now() + total;
        while (std::chrono::steady_clock::now() < end) watch->pump(25ms);
    }

    std::unique_ptr<FsWatch> watch;
    std::set<fs::path> seen;
    std::vector<std::string> errors;
    int rescans = 0;
};

class FsWatchTest : public ::testing::TestWithParam<Kind> {
  protected:
    test::TempDir dir;
};

TEST_P(FsWatchTest, ReportsCreatedModifiedAndRemovedFiles) {
    dir.write("kept.md", "one");
    dir.write("gone.md", "x");
    Recorder rec(GetParam());
    ASSERT_TRUE(rec.watch->watch(dir.path()));

    dir.write("new.md", "hello");
    EXPECT_TRUE(rec.pump_until_seen(dir.path() / "new.md"));
    dir.write("kept.md", "one and more");
    EXPECT_TRUE(rec.pump_until_seen(dir.path() / "kept.md"));
    fs::remove(dir.path() / "gone.md");
    EXPECT_TRUE(rec.pump_until_seen(dir.path() / "gone.md"));
    EXPECT_TRUE(rec.errors.empty());
}

TEST_P(FsWatchTest, WatchesFoldersCreatedAfterStart) {
    Recorder rec(GetParam());
    ASSERT_TRUE(rec.watch->watch(dir.path()));

    // A folder tree made at once: files that appear before the new folder is
    // watched are still reported.
    dir.write("a/b/c/first.md", "1");
    EXPECT_TRUE(rec.pump_until_seen(dir.path() / "a/b/c/first.md"));

    // Later changes deep inside the new folders are seen too.
    dir.write("a/b/c/second.md", "2");
    EXPECT_TRUE(rec.pump_until_seen(dir.path() / "a/b/c/second.md"));
    dir.write("a/b/c/first.md", "changed");
    rec.seen.clear();
    EXPECT_TRUE(rec.pump_until_seen(dir.path() / "a/b/c/first.md"));
}

TEST_P(FsWatchTest, ReportsFoldersMovedIntoTheTree) {
    test::TempDir outside;
    outside.write("moved/inner/page.md", "x");
    Recorder rec(GetParam());
    ASSERT_TRUE(rec.watch->watch(dir.path()));

    fs::rename(outside.path() / "moved", dir.path() / "moved");
    EXPECT_TRUE(rec.pump_until_seen(dir.path() / "moved/inner/page.md"));
    rec.seen.clear();
    dir.write("moved/inner/later.md", "y");
    EXPECT_TRUE(rec.pump_until_seen(dir.path() / "moved/inner/later.md"));
}

TEST_P(FsWatchTest, FailsToWatchAMissingRoot) {
    Recorder rec(GetParam());
    EXPECT_FALSE(rec.watch->watch(dir.path() / "missing"));
}

// A pump otherwise waits 30 s here (no change, and the scanner's next scan
// 30 s away); a wake, before the pump or while it waits, ends it at once.
TEST_P(FsWatchTest, WakeEndsThePumpUnderWayOrTheNext) {
    auto made = GetParam() == Kind::Native ? make_native_watch({}) : make_poll_watch({}, 30s);
    ASSERT_TRUE(made);
    FsWatch& watch = **made;
    ASSERT_TRUE(watch.watch(dir.path()));
    auto pump = [&] { return std::async(std::launch::async, [&] { watch.pump(30s); }); };

    watch.wake();
    EXPECT_EQ(pump().wait_for(kNoHang), std::future_status::ready) << "woken before";

    auto waiting = pump();
    std::this_thread::sleep_for(50ms);  // most likely inside the wait by now
    watch.wake();
    EXPECT_EQ(waiting.wait_for(kNoHang), std::future_status::ready) << "woken while waiting";
}

INSTANTIATE_TEST_SUITE_P(Both, FsWatchTest, ::testing::Values(Kind::Native, Kind::Poll),
                         [](const auto& info) {
                             return info.param == Kind::Native ? "Native" : "Poll";
                         });

TEST(InotifyWatch, FolderMovedAwayAsksForRescanAndIsNoLongerWatched) {
    test::TempDir dir;
    test::TempDir outside;
    dir.write("sub/page.md", "x");
    Recorder rec(Kind::Native);
    ASSERT_TRUE(rec.watch->watch(dir.path()));

    fs::rename(dir.path() / "sub", outside.path() / "sub");
    EXPECT_TRUE(rec.pump_until([&] { return rec.rescans > 0; }));
    // Changes in the folder's new place outside the tree are not reported
    // under its old name.
    rec.seen.clear();
    outside.write("sub/page.md", "changed");
    rec.pump_for(200ms);
    EXPECT_FALSE(rec.seen.contains(dir.path() / "sub/page.md"));
}

TEST(InotifyWatch, QueueOverflowAsksForRescanAndWatchesFoldersMadeMeanwhile) {
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    if (!(limit_file >> limit) || limit > 200000)
        GTEST_SKIP() << "kernel queue too large to overflow quickly";
    test::TempDir dir;
    fs::create_directory(dir.path() / "flood");
    Recorder rec(Kind::Native);
    ASSERT_TRUE(rec.watch->watch(dir.path()));

    // Nobody reads while each new file queues two notifications (created,
    // closed after writing): the kernel queue overflows.
    for (long i = 0; i < limit / 2 + 64; ++i) {
        std::ofstream(dir.path() / "flood" / ("f" + std::to_string(i) + ".md"));
    }
    fs::create_directory(dir.path() / "made-meanwhile");
    EXPECT_TRUE(rec.pump_until([&] { return rec.rescans > 0; }));

    rec.seen.clear();
    dir.write("made-meanwhile/later.md", "x");
    EXPECT_TRUE(rec.pump_until_seen(dir.path() / "made-meanwhile/later.md"));
}

TEST(InotifyWatch, DotFoldersAreNotWatched) {
    test::TempDir dir;
    dir.write(".git/objects/x", "1");
    dir.write("notes/a.md", "1");
    Recorder rec(Kind::Native);
    ASSERT_TRUE(rec.watch->watch(dir.path()));
    auto* native = dynamic_cast<InotifyWatch*>(rec.watch.get());
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(native->watched_folders(), 2u);  // the root and notes
}

TEST(PollWatch, FirstScanIsTheBaselineAndTypeChangesCount) {
    test::TempDir dir;
    dir.write("a.md", "1");
    std::vector<Change> changes;
    PollWatch watch(
        [&](std::expected<Change, std::string> c) {
            if (c) changes.push_back(*c);
        },
        1h);
    ASSERT_TRUE(watch.watch(dir.path()));
    EXPECT_FALSE(watch.scan());

    // The same name, now a folder.
    fs::remove(dir.path() / "a.md");
    fs::create_directory(dir.path() / "a.md");
    EXPECT_TRUE(watch.scan());
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.front().paths, std::vector<fs::path>{dir.path() / "a.md"});
}

}  // namespace
}  // namespace tw::server::platform
