/*
 * Tests the guard around file writes: a gate with shared and exclusive holders, one mutex per
 * path, a bounded cache of content hashes, and short-lived notes of writes that are expected.
 * Writers take the gate shared first and the path mutex second; an exclusive holder needs the gate
 * alone and then has no writer beside it. hash_for answers from the cache while size and time
 * match and otherwise reads the storage and records the result. Cases that could deadlock run
 * through finishes, and the expected-write cases use a clock moved by hand.
 */
#include "server/fs_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "server-common/revision.hpp"
#include "support/memory_space.hpp"

namespace tw::server {
namespace {

using namespace std::chrono_literals;

// Costs nothing in a passing run, since the wait ends as soon as the work does; only a hang uses
// it up.
constexpr auto kNoHang = 20s;

// Runs `work` on a thread of its own and waits for it at most kNoHang, so a
// deadlock fails the test instead of hanging it.
bool finishes(std::function<void()> work) {
    // Shared with the worker, because a detached one may still reach set_value after this function
    // has returned.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    std::thread worker([work = std::move(work), done] {
        work();
        done->set_value();
    });
    const bool finished = future.wait_for(kNoHang) == std::future_status::ready;
    // A finished worker is joined, so that no thread is still ending while the
    // process exits (the leak checker's stop of all threads can hang on one);
    // only a hung worker is left behind.
    if (finished) {
        worker.join();
    } else {
        worker.detach();
    }
    return finished;
}

// Sets the two fields that decide whether a cached hash is still valid; the others keep their
// defaults.
common::FileMeta meta(std::int64_t last_modified, std::int64_t size) {
    common::FileMeta m;
    m.lastModified = last_modified;
    m.size = size;
    return m;
}

// ---- the gate ------------------------------------------------------------------

TEST(WriteGateTest, ExclusiveHolderKeepsSharedHoldersOut) {
    WriteGate gate;
    gate.lock();
    // Asked by the very thread that holds the gate: the try forms must return false, not block.
    EXPECT_FALSE(gate.try_lock_shared());
    EXPECT_FALSE(gate.try_lock());
    gate.unlock();
    EXPECT_TRUE(gate.try_lock_shared());
    // Shared holds are counted, so each successful try needs an unlock_shared of its own before
    // the gate is free again.
    EXPECT_TRUE(gate.try_lock_shared());
    EXPECT_FALSE(gate.try_lock());
    gate.unlock_shared();
    gate.unlock_shared();
    EXPECT_TRUE(gate.try_lock());
    gate.unlock();
}

TEST(WriteGateTest, WaitingExclusiveLockerBlocksNewSharedHolders) {
    WriteGate gate;
    // This hold stays until the end of the check, so the writer has to queue up and cannot get in.
    gate.lock_shared();
    std::atomic<bool> acquired{false};
    std::thread writer([&] {
        gate.lock();
        acquired = true;
        gate.unlock();
    });
    // Once the writer waits, a newcomer may not slip in ahead of it.
    while (gate.try_lock_shared()) {
        // Gives back only the extra hold just gained. The loop ends when a try fails, which with
        // only shared holders around means that the writer is waiting.
        gate.unlock_shared();
        std::this_thread::yield();
    }
    // The first shared hold is still there, so the writer must not have entered yet.
    EXPECT_FALSE(acquired.load());
    gate.unlock_shared();
    writer.join();
    EXPECT_TRUE(acquired.load());
}

TEST(WriteGateTest, StreamOfSharedHoldersCannotStarveExclusiveHolder) {
    FsGuard guard;
    std::atomic<bool> stop{false};
    std::atomic<int> writers_inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> readers;
    // Overlapping shared holders: with a reader-preferring lock the gate
    // would never be free of them.
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                // Four readers holding the gate for a millisecond each overlap almost constantly,
                // so a writer gets in only if newcomers are held back.
                std::shared_lock shared(guard.write_gate());
                if (writers_inside.load() != 0) overlap = true;
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    // Lets the readers get going, so that the writer meets a gate already in use.
    std::this_thread::sleep_for(20ms);
    bool committed = finishes([&] {
        for (int round = 0; round < 5; ++round) {
            std::unique_lock exclusive(guard.write_gate());
            ++writers_inside;
            std::this_thread::sleep_for(2ms);
            --writers_inside;
        }
    });
    // Must come after the writer's rounds: stopping the readers earlier would empty the gate and
    // hide starvation.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_TRUE(committed) << "the exclusive holder was starved";
    EXPECT_FALSE(overlap.load()) << "a shared holder ran inside the exclusive section";
}

TEST(WriteGateTest, WriterUnderGateAndPathLockNeverOverlapsExclusiveHolder) {
    FsGuard guard;
    std::atomic<bool> writing{false};
    std::atomic<bool> overlap{false};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 3; ++i) {
        writers.emplace_back([&, i] {
            while (!stop) {
                // Gate first, then the path mutex. With the order reversed, a writer could hold a
                // path while it waits at the gate.
                std::shared_lock gate(guard.write_gate());
                // Writers 0 and 2 share a.md and writer 1 uses b.md, so there is both contention
                // on one path and parallel work on two. The handle is a local so that the mutex
                // outlives the lock on it.
                auto handle = guard.path_lock(i % 2 == 0 ? "a.md" : "b.md");
                std::lock_guard path(*handle);
                writing = true;
                std::this_thread::sleep_for(500us);
                writing = false;
            }
        });
    }
    bool done = finishes([&] {
        for (int round = 0; round < 20; ++round) {
            std::unique_lock exclusive(guard.write_gate());
            // The flag is shared by writers on different paths, yet each one's last store before
            // leaving the gate is false. With all of them out it must read false, so true proves
            // an overlap.
            if (writing) overlap = true;
        }
    });
    stop = true;
    for (auto& t : writers) t.join();
    EXPECT_TRUE(done);
    EXPECT_FALSE(overlap.load());
}

// ---- path locks ----------------------------------------------------------------

TEST(PathLockTest, OnePathOneMutex) {
    FsGuard guard;
    // Keeping the handle keeps the mutex alive, so the comparisons below are between live objects.
    auto a = guard.path_lock("a.md");
    EXPECT_EQ(a, guard.path_lock("a.md"));
    EXPECT_NE(a, guard.path_lock("b.md"));
}

TEST(PathLockTest, SamePathWritersRunOneAfterTheOther) {
    FsGuard guard;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 50; ++n) {
                // Shared holders do not exclude each other, so only the path mutex can keep the
                // count inside at one.
                std::shared_lock gate(guard.write_gate());
                auto handle = guard.path_lock("same.md");
                std::lock_guard path(*handle);
                int now = ++inside;
                int seen = most.load();
                // Raises the maximum without a lock: a failed exchange reloads seen, and the loop
                // stops once the stored value is at least now.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // Gives other threads a chance to enter while this one is inside, so that a
                // missing lock would show.
                std::this_thread::yield();
                --inside;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);
}

TEST(PathLockTest, PruningAboveTheLimitFreesOnlyUnheldMutexes) {
    FsGuard guard;
    // The handle held here is what protects this entry from pruning.
    auto held = guard.path_lock("held.md");
    // Only a weak reference is kept, so the guard is the sole owner and the test can see when it
    // lets the mutex go.
    std::weak_ptr<std::mutex> first = guard.path_lock("p0");
    for (std::size_t i = 1; i + 1 < FsGuard::kMaxEntries; ++i) {
        guard.path_lock("p" + std::to_string(i));
    }
    // held.md and p0..p9998: 10000 entries, not yet above the limit.
    guard.path_lock("one-more");
    EXPECT_FALSE(first.expired()) << "pruned at 10000 entries";
    // The next call finds 10001 entries and prunes.
    auto again = guard.path_lock("p0");
    // The old mutex is gone although p0 is present again: the call above created a new one after
    // the pruning.
    EXPECT_TRUE(first.expired());
    // It must be the same object. A new mutex for a path still in use would let two writers in at
    // once.
    EXPECT_EQ(guard.path_lock("held.md"), held);
    EXPECT_EQ(guard.path_lock("p0"), again);
}

// ---- hash cache ----------------------------------------------------------------

TEST(HashCacheTest, HitsOnlyWhileSizeAndTimeAreUnchanged) {
    // Both fields have to match exactly; a difference of 1 in either is a miss.
    FsGuard guard;
    guard.record("a.md", meta(1000, 5), "h1");
    EXPECT_EQ(guard.cached_hash("a.md", meta(1000, 5)), "h1");
    EXPECT_EQ(guard.cached_hash("a.md", meta(1001, 5)), std::nullopt);
    EXPECT_EQ(guard.cached_hash("a.md", meta(1000, 6)), std::nullopt);
    // A mismatch leaves the entry in place.
    EXPECT_EQ(guard.cached_hash("a.md", meta(1000, 5)), "h1");
    EXPECT_EQ(guard.cached_hash("b.md", meta(1000, 5)), std::nullopt);
    guard.forget("a.md");
    EXPECT_EQ(guard.cached_hash("a.md", meta(1000, 5)), std::nullopt);
}

// A thread keeps the entries it read; none of them may outlive a change made
// on another thread, or answer for another guard (a new guard may take the
// address of one that has gone).
TEST(HashCacheTest, ThreadsSeeEveryChangeAndGuardsNeverShareEntries) {
    // Held by pointer so that the guard can be destroyed halfway through and its memory reused by
    // the third one.
    auto first = std::make_unique<FsGuard>();
    first->record("a.md", meta(1000, 5), "h1");
    EXPECT_EQ(first->cached_hash("a.md", meta(1000, 5)), "h1");

    // Each call looks the path up on a new thread, which has kept nothing from earlier lookups.
    // The result is read after finishes has joined that thread, so it needs no lock.
    auto other_thread = [&](std::string expected) {
        std::optional<std::string> seen;
        EXPECT_TRUE(finishes([&] { seen = first->cached_hash("a.md", meta(1000, 5)); }));
        EXPECT_EQ(seen.value_or("none"), expected);
    };
    other_thread("h1");
    first->record("a.md", meta(1000, 5), "h2");
    // This thread has already looked up h1, so the answer shows whether its kept entry was
    // dropped.
    EXPECT_EQ(first->cached_hash("a.md", meta(1000, 5)), "h2");
    other_thread("h2");
    // A change of another path counts as well.
    first->record("b.md", meta(1, 1), "hb");
    first->forget("a.md");
    EXPECT_EQ(first->cached_hash("a.md", meta(1000, 5)), std::nullopt);
    other_thread("none");

    first->record("a.md", meta(1000, 5), "h3");
    // Makes this thread keep an entry for a.md just before other guards are asked for the same
    // path and metadata.
    EXPECT_EQ(first->cached_hash("a.md", meta(1000, 5)), "h3");
    FsGuard second;
    EXPECT_EQ(second.cached_hash("a.md", meta(1000, 5)), std::nullopt);
    first.reset();
    auto third = std::make_unique<FsGuard>();
    EXPECT_EQ(third->cached_hash("a.md", meta(1000, 5)), std::nullopt);
}

TEST(HashCacheTest, FirstRecordedPathIsEvictedFirst) {
    FsGuard guard;
    // Fills the cache exactly to its limit with p0 at the front, so the next new path has to push
    // one out.
    for (std::size_t i = 0; i < FsGuard::kMaxEntries; ++i) {
        guard.record("p" + std::to_string(i), meta(1, 1), "h");
    }
    // Replacing keeps the place in the queue.
    guard.record("p0", meta(2, 2), "h2");
    EXPECT_EQ(guard.cached_hash("p0", meta(2, 2)), "h2");
    guard.record("new", meta(1, 1), "h");
    // Asked with the metadata of its latest record, so the miss means eviction and not a mismatch.
    EXPECT_EQ(guard.cached_hash("p0", meta(2, 2)), std::nullopt);
    EXPECT_EQ(guard.cached_hash("p1", meta(1, 1)), "h");
    EXPECT_EQ(guard.cached_hash("new", meta(1, 1)), "h");
}

TEST(HashCacheTest, ForgottenPathRecordedAgainIsQueuedTwice) {
    FsGuard guard;
    guard.record("p0", meta(1, 1), "old");
    // Drops the hash but leaves the path's place in the queue, so recording it again adds a second
    // place.
    guard.forget("p0");
    guard.record("p0", meta(1, 1), "new");
    // Queue: p0, p0, then 9998 others = 10000 paths.
    for (std::size_t i = 1; i < FsGuard::kMaxEntries - 1; ++i) {
        guard.record("p" + std::to_string(i), meta(1, 1), "h");
    }
    EXPECT_EQ(guard.cached_hash("p0", meta(1, 1)), "new");
    // Only 10000 hashes are stored after this call, but the queue has 10001 places. The limit
    // applies to the queue, so its front is evicted.
    guard.record("last", meta(1, 1), "h");
    // The older occurrence reached the front and took the newer entry along.
    EXPECT_EQ(guard.cached_hash("p0", meta(1, 1)), std::nullopt);
    EXPECT_EQ(guard.cached_hash("p1", meta(1, 1)), "h");
}

// Counts reads and can report other metadata for the read than for the lookup.
class CountingSpace : public common::SpacePrimitivesWrapper {
  public:
    explicit CountingSpace(std::shared_ptr<test::MemorySpace> inner)
        : SpacePrimitivesWrapper(inner) {}
    common::SpaceResult<common::FileData> read_file(std::string_view name) override {
        ++reads;
        // Runs before the bytes are fetched, so a test can act in the middle of a read.
        if (during_read) during_read();
        auto file = SpacePrimitivesWrapper::read_file(name);
        // Changes only what the read reports; a metadata lookup still shows the stored time.
        if (file && read_time) file->meta.lastModified = *read_time;
        return file;
    }
    int reads = 0;
    // When empty, the read reports the stored time unchanged.
    std::optional<std::int64_t> read_time;
    std::function<void()> during_read;
};

TEST(HashForTest, ReadsOnceAndAgainAfterAChange) {
    auto memory = std::make_shared<test::MemorySpace>();
    memory->put("a.md", "hello", 1000);
    CountingSpace space(memory);
    FsGuard guard;

    EXPECT_EQ(guard.hash_for(space, "a.md"), common::sha256_hex("hello"));
    EXPECT_EQ(guard.hash_for(space, "a.md"), common::sha256_hex("hello"));
    // The second call was answered from the cache without touching the storage.
    EXPECT_EQ(space.reads, 1);

    // Same size and time: the stale hash is kept (a known limit of the cache).
    memory->put("a.md", "jello", 1000);
    EXPECT_EQ(guard.hash_for(space, "a.md"), common::sha256_hex("hello"));
    memory->put("a.md", "jello", 1001);
    EXPECT_EQ(guard.hash_for(space, "a.md"), common::sha256_hex("jello"));
    // The changed time caused one more read; the call with unchanged metadata before it caused
    // none.
    EXPECT_EQ(space.reads, 2);
}

TEST(HashForTest, RecordsTheMetadataOfTheRead) {
    auto memory = std::make_shared<test::MemorySpace>();
    memory->put("a.md", "hello", 1000);
    CountingSpace space(memory);
    // The lookup will say 1000 and the read 2000, as when a file changes between the two steps.
    space.read_time = 2000;
    FsGuard guard;
    ASSERT_TRUE(guard.hash_for(space, "a.md"));
    // The hash is filed under the metadata that came with the bytes. Under the lookup's time, it
    // could be paired with a version it was not computed from.
    EXPECT_EQ(guard.cached_hash("a.md", meta(2000, 5)), common::sha256_hex("hello"));
    EXPECT_EQ(guard.cached_hash("a.md", meta(1000, 5)), std::nullopt);
}

TEST(HashForTest, StorageErrorsPassThroughAndRecordNothing) {
    auto memory = std::make_shared<test::MemorySpace>();
    memory->put("a.md", "hello", 1000);
    memory->fail_name("a.md", common::SpaceError::read_only("a.md"));
    CountingSpace space(memory);
    FsGuard guard;
    // The caller gets the storage's own error, so it can tell a refused file from a missing one.
    EXPECT_EQ(guard.hash_for(space, "a.md"),
              std::unexpected(common::SpaceError::read_only("a.md")));
    EXPECT_EQ(guard.hash_for(space, "missing.md"),
              std::unexpected(common::SpaceError::not_found()));
    // Uses the metadata of the stored file, which would hit if the failed call had recorded a
    // hash.
    EXPECT_EQ(guard.cached_hash("a.md", meta(1000, 5)), std::nullopt);
}

TEST(HashForTest, CacheLockIsNotHeldAcrossTheStorageRead) {
    auto memory = std::make_shared<test::MemorySpace>();
    memory->put("a.md", "hello", 1000);
    CountingSpace space(memory);
    FsGuard guard;
    // Another thread records while this read is in progress.
    space.during_read = [&] { std::thread([&] { guard.record("b.md", meta(1, 1), "h"); }).join(); };
    // If the cache lock were held during the read, record would wait for it while the read waits
    // for the recording thread. That deadlock shows up as a failure after the time limit.
    EXPECT_TRUE(finishes([&] { (void)guard.hash_for(space, "a.md"); }));
    EXPECT_EQ(guard.cached_hash("b.md", meta(1, 1)), "h");
}

// ---- expected writes -------------------------------------------------------------

class ExpectedWriteTest : public testing::Test {
  protected:
    // Well away from the clock's zero point, so that times before t0, such as t0 - 40s, remain
    // ordinary positive values.
    FsGuard::TimePoint t0 = FsGuard::TimePoint() + 1000h;
    // The guard's clock holds a copy of this pointer, so writing through it moves the guard's
    // time. It must be declared before the guard, whose initialiser captures it.
    std::shared_ptr<FsGuard::TimePoint> now = std::make_shared<FsGuard::TimePoint>(t0);
    FsGuard guard{[clock = now] { return *clock; }};
    auth::Actor actor{.user = "u1", .full_name = "User One", .level = 2};
};

TEST_F(ExpectedWriteTest, LiveForJustUnderThirtySeconds) {
    guard.record_expected_write_at("a.md", "h1", actor, "client-1", "editor", 5, 1234, t0);
    *now = t0 + 29900ms;
    auto found = guard.lookup_expected_write("a.md", "h1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->actor, actor);
    EXPECT_EQ(found->client_id, "client-1");
    EXPECT_EQ(found->source, "editor");
    EXPECT_EQ(found->size, 5);
    EXPECT_EQ(found->last_modified, 1234);
    EXPECT_EQ(found->at, t0);
    // Path and hash together form the key; matching only one of them finds nothing.
    EXPECT_EQ(guard.lookup_expected_write("a.md", "other"), std::nullopt);
    EXPECT_EQ(guard.lookup_expected_write("b.md", "h1"), std::nullopt);

    *now = t0 + 30s;
    // An age of exactly 30 seconds is already too old, and the lookup by path below follows the
    // same limit.
    EXPECT_EQ(guard.lookup_expected_write("a.md", "h1"), std::nullopt);
    EXPECT_EQ(guard.latest_expected_write_for_path("a.md"), std::nullopt);
}

TEST_F(ExpectedWriteTest, CurrentTimeFormsUseTheClock) {
    EXPECT_EQ(guard.now(), t0);
    // This form takes no size or time, so those fields must come back empty and not as zero.
    guard.record_expected_write("a.md", "h1", actor, std::nullopt, "git-conflict-resolution");
    guard.record_expected_write_with_meta("a.md", "h2", actor, "c", std::nullopt, 7, 99);
    auto plain = guard.lookup_expected_write("a.md", "h1");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->at, t0);
    EXPECT_EQ(plain->size, std::nullopt);
    EXPECT_EQ(plain->last_modified, std::nullopt);
    auto with_meta = guard.lookup_expected_write("a.md", "h2");
    ASSERT_TRUE(with_meta);
    EXPECT_EQ(with_meta->size, 7);
    EXPECT_EQ(with_meta->last_modified, 99);
}

TEST_F(ExpectedWriteTest, LatestEntryOfThePathWinsWhateverItsHash) {
    // The newer entry is recorded first, so the time has to decide and not the order of the calls.
    guard.record_expected_write_at("a.md", "h-new", actor, "second", std::nullopt, {}, {}, t0 + 2s);
    guard.record_expected_write_at("a.md", "h-old", actor, "first", std::nullopt, {}, {}, t0 + 1s);
    // This path and the next are close neighbours of a.md with later times. A search that compared
    // only the beginning of the path could return one of them.
    guard.record_expected_write_at("a.mdx", "h-x", actor, "other", std::nullopt, {}, {}, t0 + 3s);
    guard.record_expected_write_at("a.m", "h-y", actor, "other", std::nullopt, {}, {}, t0 + 3s);
    *now = t0 + 2s;
    auto latest = guard.latest_expected_write_for_path("a.md");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->first, "h-new");
    EXPECT_EQ(latest->second.client_id, "second");

    // Once the newer one has expired, the older live one is the latest.
    guard.record_expected_write_at("a.md", "h-new", actor, "second", std::nullopt, {}, {},
                                   t0 - 40s);
    // h-new was recorded again with the time t0 - 40s. At t0 + 2s it is 42 seconds old and
    // expired, while h-old is 1 second old.
    latest = guard.latest_expected_write_for_path("a.md");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->first, "h-old");
}

TEST_F(ExpectedWriteTest, SecondRecordOfTheSameKeyReplacesTheFirst) {
    // Both records carry the same time, so the second wins because it was made later and not
    // because it is newer.
    guard.record_expected_write_at("a.md", "h", actor, "first", std::nullopt, {}, {}, t0);
    guard.record_expected_write_at("a.md", "h", actor, "second", std::nullopt, {}, {}, t0);
    EXPECT_EQ(guard.lookup_expected_write("a.md", "h")->client_id, "second");
}

TEST_F(ExpectedWriteTest, PruningRemovesOldEntriesOnlyAboveTheLimit) {
    for (std::size_t i = 0; i < FsGuard::kMaxEntries; ++i) {
        // The time is the entry's own, independent of the clock. Pruning measures age against the
        // time of the entry being inserted, so the test can trigger it while the clock stands
        // still.
        guard.record_expected_write_at("p" + std::to_string(i), "h", actor, {}, {}, {}, {}, t0);
    }
    // 10000 entries: no pruning, even for an insertion 30 s later.
    guard.record_expected_write_at("late-1", "h", actor, {}, {}, {}, {}, t0 + 30s);
    // The limit was reached but not exceeded when late-1 was inserted, so entries aged 30 seconds
    // were left alone.
    EXPECT_TRUE(guard.lookup_expected_write("p0", "h"));
    // 10001 entries, inserted 29.9 s after them: they are still young.
    guard.record_expected_write_at("late-2", "h", actor, {}, {}, {}, {}, t0 + 29900ms);
    EXPECT_TRUE(guard.lookup_expected_write("p0", "h"));
    // Now 30 s after them: every entry aged 30 s or more goes.
    guard.record_expected_write_at("late-3", "h", actor, {}, {}, {}, {}, t0 + 30s);
    // The clock still reads t0, so a surviving entry would be found.
    EXPECT_FALSE(guard.lookup_expected_write("p0", "h"));
    // The last of the batch is gone as well as the first, so pruning removes all aged entries and
    // not just enough to get back under the limit.
    EXPECT_FALSE(guard.lookup_expected_write("p9999", "h"));
    // Measured against t0 + 30s, late-1 has age 0 and late-2 is 0.1 seconds old, so both stay.
    EXPECT_TRUE(guard.lookup_expected_write("late-1", "h"));
    EXPECT_TRUE(guard.lookup_expected_write("late-2", "h"));
    EXPECT_TRUE(guard.lookup_expected_write("late-3", "h"));
}

}  // namespace
}  // namespace tw::server
