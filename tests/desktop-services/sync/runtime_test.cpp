/*
 * Checks the parts that hand changed paths to the sync thread: how two origins of one path merge,
 * how DirtyQueue orders, merges, bounds and waits, and how SyncNotifyingSpace feeds it from file
 * operations. Producers call mark or mark_full_scan and a consumer calls take, which gives out a
 * pending full scan before any path. The last test follows a deletion from the space through the
 * stored snapshot to the queue and depends on that order.
 */
#include "desktop-services/sync/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "desktop-services/sync/config.hpp"
#include "desktop-services/sync/manager.hpp"
#include "support/memory_space.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop::sync {
namespace {

using namespace std::chrono_literals;
using Kind = SyncOrigin::Kind;

DirtyWork path_work(std::string path, SyncOrigin origin) {
    return DirtyPath{std::move(path), std::move(origin)};
}

TEST(SyncOriginMerge, FollowsTheMergeTable) {
    const auto remote = [](std::optional<std::string> hash, std::int64_t at) {
        return SyncOrigin::remote(std::move(hash), at);
    };
    struct Case {
        const char* label;
        SyncOrigin waiting;
        SyncOrigin incoming;
        SyncOrigin merged;
    };
    // Two remote origins merge field by field: the incoming time wins even when it is lower (5
    // then 3 gives 3), while a missing hash leaves the waiting one in place. Different kinds
    // become mixed, which keeps a hash if either side has one but takes no time.
    const Case cases[] = {
        {"local twice", SyncOrigin::Local, SyncOrigin::Local, SyncOrigin::Local},
        {"observed twice", SyncOrigin::Observed, SyncOrigin::Observed, SyncOrigin::Observed},
        {"remote keeps the waiting hash, takes the new time", remote("h1", 5), remote({}, 9),
         remote("h1", 9)},
        {"remote takes the new hash", remote("h1", 5), remote("h2", 3), remote("h2", 3)},
        {"observed then local", SyncOrigin::Observed, SyncOrigin::Local, SyncOrigin::mixed({})},
        {"local then remote", SyncOrigin::Local, remote("h1", 1), SyncOrigin::mixed("h1")},
        {"remote then local keeps the remote hash", remote("h1", 1), SyncOrigin::Local,
         SyncOrigin::mixed("h1")},
        {"mixed twice takes the new hash", SyncOrigin::mixed("h1"), SyncOrigin::mixed("h2"),
         SyncOrigin::mixed("h2")},
        {"mixed without hash keeps the waiting one", SyncOrigin::mixed("h1"), SyncOrigin::mixed({}),
         SyncOrigin::mixed("h1")},
        {"observed then mixed", SyncOrigin::Observed, SyncOrigin::mixed({}), SyncOrigin::mixed({})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(merge_origins(c.waiting, c.incoming), c.merged) << c.label;
}

TEST(DirtyQueue, RepeatedMarksKeepTheFirstPlaceAndMergeTheOrigin) {
    DirtyQueue queue;
    queue.mark("a.md", SyncOrigin::Local);
    queue.mark("b.md", SyncOrigin::Local);
    // Local then remote merges to mixed with the remote hash. a.md still comes out before b.md, as
    // a merge does not move the entry to the back.
    queue.mark("a.md", SyncOrigin::remote("h1", 7));
    EXPECT_EQ(queue.take(0ms), path_work("a.md", SyncOrigin::mixed("h1")));
    EXPECT_EQ(queue.take(0ms), path_work("b.md", SyncOrigin::Local));
    EXPECT_EQ(queue.take(0ms), std::nullopt);
    // A path taken and marked again is a new entry.
    queue.mark("a.md", SyncOrigin::Observed);
    EXPECT_EQ(queue.take(0ms), path_work("a.md", SyncOrigin::Observed));
}

TEST(DirtyQueue, FullScanComesFirstOnceAndWaitingPathsFollowInOrder) {
    DirtyQueue queue;
    // Not in alphabetical order, so a queue that sorted its paths would fail.
    for (const char* path : {"c.md", "a.md", "b.md"}) queue.mark(path, SyncOrigin::Local);
    queue.mark_full_scan();
    // The second request folds into the first: after one full scan and the three paths the queue
    // is empty.
    queue.mark_full_scan();
    EXPECT_EQ(queue.take(0ms), DirtyWork{FullScan{}});
    for (const char* path : {"c.md", "a.md", "b.md"})
        EXPECT_EQ(queue.take(0ms), path_work(path, SyncOrigin::Local));
    EXPECT_EQ(queue.take(10ms), std::nullopt);
}

TEST(DirtyQueue, TakeWaitsForAMarkOrTheTimeLimit) {
    DirtyQueue queue;
    EXPECT_EQ(queue.take(20ms), std::nullopt);

    std::thread producer([&] {
        std::this_thread::sleep_for(50ms);
        queue.mark("late.md", SyncOrigin::Local);
    });
    // The limit is far longer than the producer's delay: an answer before it
    // can only come from the wake-up.
    EXPECT_EQ(queue.take(60s), path_work("late.md", SyncOrigin::Local));
    producer.join();

    std::thread scanner([&] {
        std::this_thread::sleep_for(50ms);
        queue.mark_full_scan();
    });
    EXPECT_EQ(queue.take(60s), DirtyWork{FullScan{}});
    scanner.join();
}

TEST(DirtyQueue, HundredThousandMarksHoldOneSlotPerPath) {
    // Every mark of a waiting path only merges: the queue's size follows the
    // number of distinct paths, never the number of marks.
    constexpr int kPaths = 1000;
    // Each path is marked 100 times. As 1000 leaves a remainder of 1 when divided by 3, the marks
    // of one path switch between mixed and remote: for path 0, mark 0 is mixed, 1000 and 2000 are
    // remote, 3000 is mixed. Merges across kinds are thus covered too.
    constexpr int kMarks = 100000;
    DirtyQueue queue;
    for (int i = 0; i < kMarks; ++i) {
        const int n = i % kPaths;
        std::string hash = "h" + std::to_string(i);
        queue.mark("p" + std::to_string(n) + ".md", i % 3 == 0
                                                        ? SyncOrigin::mixed(std::move(hash))
                                                        : SyncOrigin::remote(std::move(hash), i));
        if (i < kPaths) {
            EXPECT_EQ(queue.size(), static_cast<std::size_t>(i + 1));
        }
    }
    EXPECT_EQ(queue.size(), static_cast<std::size_t>(kPaths));
    for (int n = 0; n < kPaths; ++n) {
        auto work = queue.take(0ms);
        ASSERT_TRUE(work && std::holds_alternative<DirtyPath>(*work));
        const auto& taken = std::get<DirtyPath>(*work);
        // Paths leave in the order of their first marks, despite the 99 later ones. For path 0 the
        // last hash is h99000, for path 999 it is h99999.
        EXPECT_EQ(taken.path, "p" + std::to_string(n) + ".md");
        // The last mark of path n was mark number kMarks - kPaths + n.
        EXPECT_EQ(taken.origin.hash, "h" + std::to_string(kMarks - kPaths + n)) << taken.path;
    }
    EXPECT_EQ(queue.size(), 0u);
}

TEST(DirtyQueue, HundredThousandDistinctPathsComeOutInOrder) {
    constexpr int kPaths = 100000;
    // The capacity equals the number of paths, so the last one just fits; one path more would
    // replace them all by a full scan.
    DirtyQueue queue(kPaths);
    for (int i = 0; i < kPaths; ++i) queue.mark(std::to_string(i), SyncOrigin::Local);
    EXPECT_EQ(queue.size(), static_cast<std::size_t>(kPaths));
    for (int i = 0; i < kPaths; ++i) {
        auto work = queue.take(0ms);
        ASSERT_TRUE(work && std::holds_alternative<DirtyPath>(*work));
        ASSERT_EQ(std::get<DirtyPath>(*work).path, std::to_string(i));
    }
}

TEST(DirtyQueue, APathBeyondTheCapacityTurnsTheQueueIntoOneFullScan) {
    DirtyQueue queue(3);
    for (const char* path : {"a.md", "b.md", "c.md"}) queue.mark(path, SyncOrigin::Local);
    queue.mark("a.md", SyncOrigin::Observed);  // merging needs no slot
    EXPECT_EQ(queue.size(), 3u);
    queue.mark("d.md", SyncOrigin::Local);
    // size counts waiting paths and not the pending full scan. The scan stands in for the three
    // paths and d.md, which do not come back after it.
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.take(0ms), DirtyWork{FullScan{}});
    EXPECT_EQ(queue.take(0ms), std::nullopt);
    queue.mark("e.md", SyncOrigin::Local);
    EXPECT_EQ(queue.take(0ms), path_work("e.md", SyncOrigin::Local));
}

TEST(SyncNotifyingSpace, ADeletionIsRecordedAsDeletedBeforeItIsQueued) {
    struct Case {
        const char* label;
        bool exists;      // the file is there before the deletion
        bool is_write;    // a write instead of a deletion
        bool tombstoned;  // deletedPaths holds the path afterwards
        bool queued;
    };
    const Case cases[] = {
        {"deleting a page records and queues it", true, false, true, true},
        {"deleting a missing page reports nothing", false, false, false, false},
        {"writing a page queues it only", false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir dir;
        const auto file = dir.path() / "sync" / "snapshot.json";
        auto inner = std::make_shared<test::MemorySpace>();
        if (c.exists) inner->put("gone.md", "text", 1000);
        auto queue = std::make_shared<DirtyQueue>();
        SyncManager::Parts parts;
        parts.snapshot_path = file;
        parts.dirty = queue;
        SyncManager::Options options;
        options.bases = std::make_shared<BaseStore>(dir.path() / "b", dir.path() / "s");
        auto manager = SyncManager::create(std::move(parts), options);
        SyncNotifyingSpace space(inner, nullptr, queue, manager);
        // Sees the stored baseline at the moment the sync thread would take the path.
        auto taken = std::async(std::launch::async, [&] {
            // The long limit is an upper bound that a passing run does not use up. Where nothing
            // should be queued, 100 ms is the time in which a stray mark would be noticed.
            auto work = queue->take(c.queued ? 30s : 100ms);
            return std::pair(
                work.has_value(),
                manager::load_snapshot_from_path(file).deletedPaths.contains("gone.md"));
        });

        // Runs while the other thread waits in take. If the path were queued before the deletion
        // was stored, that thread could wake up and read a snapshot without it.
        const bool succeeded = c.is_write
                                   ? space.write_file("gone.md", "new", std::nullopt).has_value()
                                   : space.delete_file("gone.md").has_value();

        EXPECT_EQ(succeeded, c.exists || c.is_write);
        // get waits for the taking thread, so the snapshot read below is later than that thread's.
        // It confirms that a deletion stays recorded and that a write added no record.
        const auto [queued, tombstoned_when_taken] = taken.get();
        EXPECT_EQ(queued, c.queued);
        EXPECT_EQ(tombstoned_when_taken, c.tombstoned);
        EXPECT_EQ(manager::load_snapshot_from_path(file).deletedPaths.contains("gone.md"),
                  c.tombstoned);
    }
}

}  // namespace
}  // namespace tw::desktop::sync
