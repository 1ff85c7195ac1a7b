/*
 * Runs a SyncManager on in-memory spaces and a temporary folder, and checks which syncs it asks of
 * its engine, what it reports and what it saves. The manager calls a Handle, which forwards to a
 * ScriptedEngine that notes the call and then runs the test's handler, while the test thread waits
 * on the noted calls. A noted call therefore proves that a sync began, not that it ended; tests
 * that need the end queue a sentinel path behind it, poll the diagnostics or join the thread.
 * Handlers and replaced fixture members have to be in place before the manager is made and
 * started.
 */
#include "desktop-services/sync/manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server-common/revision.hpp"
#include "support/memory_space.hpp"
#include "support/scripted_http_server.hpp"
#include "support/sync_spaces.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop::sync {
namespace {

using namespace std::chrono_literals;
using common::SpaceError;

// One call the manager made on the engine.
struct Call {
    std::string what;  // "cycle" or the path of a single-path sync
    // The flag the manager passed to a cycle; single-path calls are recorded with false.
    bool first = false;
    // Meaningful for paths only: cycles are given no origin and are recorded with Local as a
    // filler.
    SyncOrigin origin;
};

// An engine whose answers the test scripts. Every call is recorded; a test
// can wait until a number of calls were made.
class ScriptedEngine {
  public:
    // The handlers are called without the mutex, so assigning one while the manager runs would be
    // a data race. By default a cycle succeeds with 0 operations and a path with 1.
    std::function<SyncCount(Baseline&, bool first)> on_cycle = [](Baseline&, bool) {
        return SyncCount(0);
    };
    std::function<SyncCount(std::string_view, Baseline&)> on_path =
        [](std::string_view, Baseline&) { return SyncCount(1); };

    void record(Call call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        changed_.notify_all();
    }
    // Returns a copy, so that a test can search it while the sync thread may still append.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Waits until a call satisfies `done`; false after 30 s.
    bool wait_for(const std::function<bool(const Call&)>& done) {
        // The search covers the whole history, so a call made before the wait began also counts.
        // `done` runs with the mutex held and must not call back into this class, which would lock
        // it twice.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return std::ranges::any_of(calls_, done); });
    }
    // Waits until `count` calls were made; false after 30 s.
    bool wait_calls(std::size_t count) {
        // Cycles and paths are counted together: one cycle and two paths make 3.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return calls_.size() >= count; });
    }
    // Replaces all three lists at once, so an empty argument discards what was not yet taken from
    // that list. A handler may call it, because no lock is held while handlers run.
    void outcomes(std::vector<std::string> resync, std::vector<std::string> conflicts,
                  std::vector<std::string> suppressed) {
        std::lock_guard lock(mutex_);
        resync_ = std::move(resync);
        conflicts_ = std::move(conflicts);
        suppressed_ = std::move(suppressed);
    }

    // The SyncEngine the manager builds: forwards to this script.
    class Handle final : public SyncEngine {
      public:
        // Keeps only a reference, so the script has to outlive the manager that owns this handle.
        explicit Handle(ScriptedEngine& script) : script_(script) {}
        SyncCount sync_files(Baseline& baseline, const Progress&, bool first) override {
            // The call is noted before the handler runs, so it is seen even when the handler
            // blocks or throws.
            script_.record({"cycle", first, SyncOrigin::Local});
            return script_.on_cycle(baseline, first);
        }
        SyncCount sync_single_file(std::string_view path, Baseline& baseline,
                                   const SyncOrigin& origin) override {
            script_.record({std::string(path), false, origin});
            return script_.on_path(path, baseline);
        }
        std::vector<std::string> take_resync_paths() override {
            return script_.take(script_.resync_);
        }
        std::vector<std::string> take_conflict_paths() override {
            return script_.take(script_.conflicts_);
        }
        std::vector<std::string> take_suppressed_deletion_paths() override {
            return script_.take(script_.suppressed_);
        }

      private:
        ScriptedEngine& script_;
    };

  private:
    // Empties the list under the lock while returning it, so each outcome is handed to the manager
    // once and later syncs get an empty list.
    std::vector<std::string> take(std::vector<std::string>& box) {
        std::lock_guard lock(mutex_);
        return std::exchange(box, {});
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    std::vector<std::string> resync_, conflicts_, suppressed_;
};

bool is_cycle(const Call& call) { return call.what == "cycle"; }

class ManagerTest : public ::testing::Test {
  protected:
    // Builds a manager on the fixture's current members without starting it. The spaces, queue,
    // health and diagnostics are shared with the test, which steers and observes the manager
    // through them. Passing a script replaces the fixture's engine for this manager.
    std::shared_ptr<SyncManager> make(ManagerTimings timings = quick(),
                                      SnapshotWriter writer = &manager::save_snapshot_to_path,
                                      ScriptedEngine* script = nullptr) {
        SyncManager::Options options;
        options.timings = timings;
        ScriptedEngine& scripted = script ? *script : engine;
        // The factory ignores the parts it is offered and captures the script by reference, since
        // the manager may call it after make() has returned.
        options.engine = [&scripted](SpaceSync::Parts) {
            return std::make_unique<ScriptedEngine::Handle>(scripted);
        };
        options.write_snapshot = std::move(writer);
        options.bases = bases();
        return SyncManager::create(parts(), options);
    }

    // Copies the shared pointers as they are now: a test that replaces `local` or `diagnostics`
    // has to do so before this call.
    SyncManager::Parts parts() const {
        SyncManager::Parts parts;
        parts.local = local;
        parts.remote = remote;
        parts.snapshot_path = snapshot_path();
        parts.diagnostics = diagnostics;
        parts.root = dir.path();
        parts.dirty = queue;
        parts.health = health;
        parts.label = "space";
        parts.space_folder = dir.path().string();
        return parts;
    }
    std::shared_ptr<BaseStore> bases() const {
        return std::make_shared<BaseStore>(dir.path() / "bases", dir.path() / "safety");
    }

    // Cycles far apart, so that a test meets the manager in its wait.
    static ManagerTimings quick() {
        // The 60 s waits exceed the 30 s limit of the engine's wait functions, so a second cycle
        // seen in time cannot come from the timer. Zero jitter keeps this exact.
        return {.healthy_wait = 60s, .unhealthy_wait = 60s, .jitter = 0ms, .take_slice = 20ms};
    }

    std::filesystem::path snapshot_path() const { return dir.path() / "baseline.json"; }
    // Reads the file again, so it shows what was really saved rather than the manager's baseline
    // in memory.
    types::SyncSnapshot stored() const { return manager::load_snapshot_from_path(snapshot_path()); }

    test::TempDir dir;
    ScriptedEngine engine;
    std::shared_ptr<test::MemorySpace> local = std::make_shared<test::MemorySpace>();
    std::shared_ptr<test::FakeSyncRemote> remote = std::make_shared<test::FakeSyncRemote>();
    std::shared_ptr<SyncDiagnostics> diagnostics = SyncDiagnostics::create("space", nullptr);
    std::shared_ptr<DirtyQueue> queue = std::make_shared<DirtyQueue>();
    std::shared_ptr<SseHealth> health = std::make_shared<SseHealth>();
};

// Checks when the manager drops a queued path because it matches the baseline. A local mark is
// dropped only if both time and content match; a remote one if its time matches and no known hash
// differs; an observed one if the stream is healthy. A mixed mark is synced even when everything
// matches.
TEST_F(ManagerTest, EchoesOfSyncsOwnWorkAreNotSyncedAgain) {
    // The baseline of a.md: local 100, remote 200, remote content "same".
    const std::string same_hash = common::sha256_hex("same");
    struct Case {
        const char* label;
        const char* content;  // local a.md (none: missing)
        std::int64_t local_modified;
        bool hash_recorded;
        bool healthy;
        SyncOrigin origin;
        bool synced;
    };
    // Callers pass 200 for the recorded remote time. With 200 the hash decides, if both sides have
    // one; 201 leads to a sync even with an equal hash.
    const auto remote_origin = [](std::optional<std::string> hash, std::int64_t at) {
        return SyncOrigin::remote(std::move(hash), at);
    };
    const Case cases[] = {
        {"watcher echo of a download", "same", 100, true, true, SyncOrigin::Local, false},
        {"local edit with a new time", "same", 101, true, true, SyncOrigin::Local, true},
        {"local edit at the recorded time", "edited", 100, true, true, SyncOrigin::Local, true},
        {"no remote hash recorded", "same", 100, false, true, SyncOrigin::Local, true},
        {"local file gone", nullptr, 100, true, true, SyncOrigin::Local, true},
        {"remote echo of our upload", "same", 100, true, true, remote_origin(same_hash, 200),
         false},
        {"remote announcement without hash of the recorded time", "same", 100, true, true,
         remote_origin(std::nullopt, 200), false},
        {"remote announcement without a recorded hash", "same", 100, false, true,
         remote_origin(std::string(64, 'b'), 200), false},
        {"remote content changed", "same", 100, true, true,
         remote_origin(std::string(64, 'b'), 200), true},
        {"remote time changed", "same", 100, true, true, remote_origin(same_hash, 201), true},
        {"observed while the stream is healthy", "same", 100, true, true, SyncOrigin::Observed,
         false},
        {"observed while the stream is down", "same", 100, true, false, SyncOrigin::Observed, true},
        {"mixed", "same", 100, true, true, SyncOrigin::mixed(same_hash), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new script per case, so that calls of an earlier case cannot satisfy this case's
        // waits.
        ScriptedEngine script;
        // A new space as well, or the case of the missing file would find the a.md of the case
        // before it.
        local = std::make_shared<test::MemorySpace>();
        if (c.content) local->put("a.md", c.content, c.local_modified);
        types::SyncSnapshot baseline;
        baseline.files["a.md"] = {100, 200};
        if (c.hash_recorded) baseline.remoteHashes["a.md"] = same_hash;
        ASSERT_TRUE(manager::save_snapshot_to_path(snapshot_path(), baseline));
        // The health object is shared by all cases, so both branches set it; otherwise the case
        // with the stream down would affect the next one.
        if (c.healthy) {
            health->record_receipt();
        } else {
            health->mark_unhealthy();
        }
        auto manager = make(quick(), &manager::save_snapshot_to_path, &script);
        ASSERT_TRUE(manager->start());
        // The path is queued only after the first cycle began, so that it is handled as a single
        // path and not taken up by the start.
        ASSERT_TRUE(script.wait_for(is_cycle));
        queue->mark("a.md", c.origin);
        // Paths are served in order: once the sentinel is synced, a.md was
        // handled.
        queue->mark("sentinel.md", SyncOrigin::mixed(std::nullopt));
        ASSERT_TRUE(script.wait_for([](const Call& call) { return call.what == "sentinel.md"; }));
        ASSERT_TRUE(manager->stop_and_join());
        const auto calls = script.calls();
        const bool synced =
            std::ranges::any_of(calls, [](const Call& call) { return call.what == "a.md"; });
        EXPECT_EQ(synced, c.synced);
        if (synced) {
            // The origin has to reach the engine unchanged, including its hash and time.
            EXPECT_EQ(std::ranges::find(calls, "a.md", &Call::what)->origin, c.origin);
        }
    }
}

// Follows the outcomes of one cycle and two path syncs into the diagnostics. The cycle finds a
// path to sync again, a conflict and a suppressed deletion; syncing again.md then finds a conflict
// of its own.
TEST_F(ManagerTest, OutcomesAreReportedAfterTheSyncThatFoundThem) {
    engine.on_cycle = [](Baseline&, bool) { return SyncCount(2); };
    engine.on_path = [this](std::string_view path, Baseline&) {
        // Filled while again.md is being synced, so the manager finds this conflict when it
        // collects the outcomes of that sync.
        if (path == "again.md") engine.outcomes({}, {"again.md"}, {});
        return SyncCount(1);
    };
    // Filled before the start, so that the first cycle is the sync that reports them.
    engine.outcomes({"again.md"}, {"clash.md"}, {"kept.md"});
    auto manager = make();
    ASSERT_TRUE(manager->start());
    // The path to sync again is queued as Mixed and served in the wait.
    ASSERT_TRUE(engine.wait_for([](const Call& call) { return call.what == "again.md"; }));
    queue->mark("sentinel.md", SyncOrigin::mixed(std::nullopt));
    ASSERT_TRUE(engine.wait_for([](const Call& call) { return call.what == "sentinel.md"; }));
    // The sentinel's own completion is the last entry.
    types::SyncDiagnosticsSnapshot seen;
    // The sentinel's call is noted before its completion is reported, so the log is polled for its
    // seventh entry: at most 3000 turns of 10 ms, about 30 s.
    for (int turn = 0; turn < 3000 && seen.activity.size() < 7; ++turn) {
        std::this_thread::sleep_for(10ms);
        seen = diagnostics->snapshot();
    }
    // Stopped only after the snapshot was taken, because stopping changes the reported state to
    // Stopped.
    ASSERT_TRUE(manager->stop_and_join());

    const auto calls = engine.calls();
    EXPECT_EQ(std::ranges::find(calls, "again.md", &Call::what)->origin,
              SyncOrigin::mixed(std::nullopt));
    // A completed sync clears the conflicts shown: the ones it found are
    // reported after its completion, so they stay visible.
    EXPECT_EQ(seen.state, types::SyncState::Conflict);
    // The file syncs of again.md and the sentinel complete after clash.md was reported, and both
    // conflicts are still listed, in the order found.
    EXPECT_EQ(seen.conflictPaths, (std::vector<std::string>{"clash.md", "again.md"}));
    std::vector<std::string> messages;
    for (const auto& entry : seen.activity) messages.push_back(entry.message);
    const std::vector<std::string> newest_first = {"File sync completed",
                                                   "Sync conflict detected",
                                                   "File sync completed",
                                                   "Remote deletion suppressed",
                                                   "Sync conflict detected",
                                                   "Sync completed",
                                                   "Sync started"};
    EXPECT_EQ(messages, newest_first);
}

// Two failed cycles, then one with 3 operations, then cycles with none: the `first` flag has to
// stay true up to and including the first success.
TEST_F(ManagerTest, OnlyASuccessfulCycleEndsTheFirstSync) {
    std::vector<SyncCount> results = {std::unexpected(SpaceError::unauthorized()),
                                      std::unexpected(SpaceError::not_found()), SyncCount(3),
                                      SyncCount(0)};
    std::atomic<std::size_t> next{0};
    engine.on_cycle = [&](Baseline&, bool) {
        // The index stops at the last result, so cycles beyond the fourth keep returning 0 instead
        // of reading past the end.
        return results[std::min(next++, results.size() - 1)];
    };
    std::vector<types::SyncDiagnosticsSnapshot> seen;
    std::mutex seen_mutex;
    // Replaced before make(), which hands the pointer to the manager. The callback keeps every
    // update, since a later one would hide the short-lived error states.
    diagnostics = SyncDiagnostics::create("space", [&](const types::SyncDiagnosticsUpdate& update) {
        std::lock_guard lock(seen_mutex);
        seen.push_back(update.snapshot);
    });
    ManagerTimings back_to_back = quick();
    // Without waits the four cycles follow each other at once, whatever the stream's health. More
    // than four may run before the stop, hence the lower bounds below.
    back_to_back.healthy_wait = back_to_back.unhealthy_wait = 0ms;
    auto manager = make(back_to_back);
    ASSERT_TRUE(manager->start());
    ASSERT_TRUE(engine.wait_calls(4));
    ASSERT_TRUE(manager->stop_and_join());
    const auto calls = engine.calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_TRUE(calls[0].first);
    EXPECT_TRUE(calls[1].first);
    EXPECT_TRUE(calls[2].first);
    EXPECT_FALSE(calls[3].first);

    std::lock_guard lock(seen_mutex);
    ASSERT_GE(seen.size(), 3u);
    // The first update published is already that of the failed cycle. An unauthorized error has a
    // state of its own, while not_found gives the general Error.
    EXPECT_EQ(seen[0].state, types::SyncState::AuthError);
    EXPECT_EQ(seen[1].state, types::SyncState::Error);
    EXPECT_EQ(seen[1].latestError->message, "Not found");
    EXPECT_EQ(seen[2].state, types::SyncState::Synced);
    EXPECT_EQ(seen[2].lastOperations, 3);
}

TEST_F(ManagerTest, AFullScanRequestStartsTheNextCycleBeforeWaitingPaths) {
    auto manager = make();
    ASSERT_TRUE(manager->start());
    ASSERT_TRUE(engine.wait_for(is_cycle));
    // Marked together so that the wait finds both at its next turn.
    queue->mark("later.md", SyncOrigin::mixed(std::nullopt));
    // The two marks are separate calls, so the manager may wake between them and take the path
    // first; the checks below accept both orders.
    queue->mark_full_scan();
    // The second cycle and the path, in either order (see below).
    ASSERT_TRUE(engine.wait_calls(3));
    ASSERT_TRUE(manager->stop_and_join());
    const auto calls = engine.calls();
    ASSERT_GE(calls.size(), 3u);
    // The first cycle's wait is 60 s: the second cycle can only come from
    // the request.
    EXPECT_EQ(calls[0].what, "cycle");
    if (calls[1].what == "later.md") {
        // The path was taken in the same turn as the request was made.
        EXPECT_EQ(calls[2].what, "cycle");
    } else {
        EXPECT_EQ(calls[1].what, "cycle");
        EXPECT_EQ(calls[2].what, "later.md");
    }
}

// A count of -1 tells the manager that the engine did not take the path. The path has to be queued
// again with its own origin and not as a mixed one.
TEST_F(ManagerTest, ABusyEngineGetsThePathAgainWithItsOrigin) {
    std::atomic<int> attempts{0};
    engine.on_path = [&](std::string_view, Baseline&) {
        // Only the first attempt is refused, so the expected calls are the cycle, the refused a.md
        // and the repeated a.md: 3 in all.
        return SyncCount(++attempts == 1 ? -1 : 1);
    };
    auto manager = make();
    ASSERT_TRUE(manager->start());
    ASSERT_TRUE(engine.wait_for(is_cycle));
    queue->mark("a.md", SyncOrigin::remote("h", 5));
    ASSERT_TRUE(engine.wait_calls(3));
    ASSERT_TRUE(manager->stop_and_join());
    const auto calls = engine.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].origin, SyncOrigin::remote("h", 5));
}

// In each round a cycle and a deletion change the baseline and save it from two threads. If the
// save with the older copy landed last, the file would lack one of the two changes.
TEST_F(ManagerTest, ADeletionRacingACycleSaveIsNeverLost) {
    // The file is a text written under the writer's own lock, after a random
    // pause, so that the two saves of one round overlap in every order.
    std::mutex file_mutex;
    types::SyncSnapshot file;
    // The fixed seed repeats the same series of pauses, though the threads may still interleave
    // differently. Both saving threads draw from the generator, which is why it has its own mutex.
    std::mt19937 random(42);
    std::mutex random_mutex;
    SnapshotWriter writer =
        [&](const std::filesystem::path&,
            const types::SyncSnapshot& copy) -> std::expected<void, common::IoError> {
        int pause = 0;
        {
            std::lock_guard lock(random_mutex);
            pause = static_cast<int>(random() % 200);
        }
        // Sleeps 0 to 199 microseconds before taking the file lock, so that a save begun later can
        // overtake one that already holds its copy.
        std::this_thread::sleep_for(std::chrono::microseconds(pause));
        std::lock_guard lock(file_mutex);
        file = copy;
        return {};
    };

    constexpr int kRounds = 1000;
    std::mutex round_mutex;
    std::condition_variable round_changed;
    int released = 0;  // cycles allowed to run
    int entered = 0;   // cycles that began
    // Announces its round, then blocks until the test releases it, so that the cycle's save starts
    // close to the test's mark_deleted(). Rounds above kRounds pass unhindered, since the loop
    // never releases them.
    engine.on_cycle = [&](Baseline& baseline, bool) {
        int round = 0;
        {
            std::unique_lock lock(round_mutex);
            round = ++entered;
            round_changed.notify_all();
            round_changed.wait(lock, [&] { return released >= round || round > kRounds; });
        }
        // The test thread changes the same snapshot through mark_deleted(), so the entry is added
        // under the baseline's mutex. Round 7 adds c7.md with both times 7.
        std::lock_guard lock(baseline.mutex);
        baseline.snapshot.files["c" + std::to_string(round) + ".md"] = {round, round};
        return SyncCount(1);
    };
    ManagerTimings back_to_back = quick();
    back_to_back.healthy_wait = back_to_back.unhealthy_wait = 0ms;
    auto manager = make(back_to_back, writer);
    // However the rounds end, the cycle is released and the thread joined.
    struct Release {
        std::function<void()> run;
        ~Release() { run(); }
    } release{[&] {
        // The stop comes first, so that the released cycle is not followed by more. It does not
        // wake a cycle blocked on round_changed; that takes the new value and the notification,
        // without which the join would hang.
        manager->stop();
        {
            std::lock_guard lock(round_mutex);
            released = kRounds + 1;
        }
        round_changed.notify_all();
        EXPECT_TRUE(manager->stop_and_join());
    }};
    ASSERT_TRUE(manager->start());
    for (int round = 1; round <= kRounds; ++round) {
        {
            std::lock_guard lock(round_mutex);
            released = round;
        }
        round_changed.notify_all();
        // Saves on this thread before it returns, while the released cycle may be saving on the
        // other.
        manager->mark_deleted("d" + std::to_string(round) + ".md");
        // The next cycle begins only after this round's save.
        std::unique_lock lock(round_mutex);
        // In round 1 this waits for entered to reach 2. By then both saves of the round are over,
        // so the file holds its final content for the round.
        ASSERT_TRUE(round_changed.wait_for(lock, 30s, [&] { return entered > round; }));
        std::lock_guard file_lock(file_mutex);
        ASSERT_TRUE(file.deletedPaths.contains("d" + std::to_string(round) + ".md"))
            << "round " << round;
        ASSERT_TRUE(file.files.contains("c" + std::to_string(round) + ".md")) << "round " << round;
    }
}

// The manager is never started, which shows that mark_deleted() saves by itself, without the sync
// thread. After the stop, a deletion still enters the baseline in memory, but neither it nor an
// explicit save reaches the file.
TEST_F(ManagerTest, AStoppedManagerNoLongerWritesTheBaseline) {
    auto manager = make();
    manager->mark_deleted("before.md");
    manager->stop();
    manager->mark_deleted("after.md");
    manager->save_snapshot();
    EXPECT_TRUE(manager->baseline().snapshot.deletedPaths.contains("after.md"));
    EXPECT_EQ(stored().deletedPaths, (std::unordered_set<std::string>{"before.md"}));
    EXPECT_EQ(diagnostics->snapshot().state, types::SyncState::Stopped);
}

// An ignored path has to leave files, remoteHashes and deletedPaths alike. Both ignore texts
// apply: one covers the folder build/, the other scratch.tmp.
TEST_F(ManagerTest, IgnoredPathsLeaveTheBaselineAtStart) {
    types::SyncSnapshot baseline;
    baseline.files["keep.md"] = {1, 1};
    baseline.files["build/out.md"] = {1, 1};
    baseline.remoteHashes["build/out.md"] = "h";
    baseline.deletedPaths.insert("scratch.tmp");
    ASSERT_TRUE(manager::save_snapshot_to_path(snapshot_path(), baseline));
    SyncManager::Parts with_ignores = parts();
    with_ignores.space_ignore = "build/\n";
    // The blanks around the pattern and the carriage return are there on purpose: the pattern has
    // to match scratch.tmp regardless of them.
    with_ignores.sync_ignore = "  *.tmp  \r\n";
    SyncManager::Options options;
    // No engine or writer is set here, unlike in make(), so the manager uses its defaults.
    options.bases = bases();
    auto manager = SyncManager::create(std::move(with_ignores), options);
    ASSERT_TRUE(manager->start());
    ASSERT_TRUE(manager->stop_and_join());
    const types::SyncSnapshot after = stored();
    EXPECT_EQ(after.files.size(), 1u);
    EXPECT_TRUE(after.files.contains("keep.md"));
    EXPECT_TRUE(after.remoteHashes.empty());
    EXPECT_TRUE(after.deletedPaths.empty());
}

// The ignored path has to be removed from the saved baseline, but both rewriting and deleting the
// file fail. Syncing with the old baseline is then ruled out, so the engine must not be called.
TEST_F(ManagerTest, ABaselineThatCannotBeResetKeepsSyncOff) {
    types::SyncSnapshot baseline;
    baseline.files["build/out.md"] = {1, 1};
    ASSERT_TRUE(manager::save_snapshot_to_path(snapshot_path(), baseline));
    auto failing = [&](const std::filesystem::path& path,
                       const types::SyncSnapshot&) -> std::expected<void, common::IoError> {
        // A folder in the file's place cannot be removed while it holds a file.
        std::filesystem::remove(path);
        std::filesystem::create_directories(path / "inside");
        return std::unexpected(common::IoError::custom(common::IoErrorKind::Other, "disk full"));
    };
    SyncManager::Parts with_ignore = parts();
    with_ignore.space_ignore = "build/";
    SyncManager::Options options;
    options.engine = [this](SpaceSync::Parts) {
        return std::make_unique<ScriptedEngine::Handle>(engine);
    };
    options.write_snapshot = failing;
    options.bases = bases();
    auto manager = SyncManager::create(std::move(with_ignore), options);
    // The start itself succeeds; the failure shows only in the diagnostics, where it is already
    // present when start() returns.
    ASSERT_TRUE(manager->start());
    const auto seen = diagnostics->snapshot();
    ASSERT_TRUE(seen.latestError);
    // Only the beginning is compared, because the reason for the failed removal comes from the
    // system and its wording varies.
    EXPECT_TRUE(seen.latestError->message.starts_with(
        "Could not safely reset excluded sync paths: rewrite failed: disk full; removal failed: "))
        << seen.latestError->message;
    EXPECT_TRUE(manager->stop_and_join());
    EXPECT_TRUE(engine.calls().empty());
}

// An exception leaving a thread's function would end the whole process. The manager has to hold it
// back and return it as an error from the join.
TEST_F(ManagerTest, AnEngineExceptionIsReportedAtTheJoin) {
    engine.on_cycle = [](Baseline&, bool) -> SyncCount { throw std::runtime_error("worker"); };
    auto manager = make();
    ASSERT_TRUE(manager->start());
    ASSERT_TRUE(engine.wait_for(is_cycle));
    // The message is fixed: the exception's own text, "worker", does not appear in it.
    EXPECT_EQ(manager->stop_and_join(), std::unexpected(std::string("Sync thread panicked")));
    EXPECT_TRUE(manager->stop_and_join());  // nothing left to join
}

// Checks that one stop wakes the sync thread and the remote event feed out of long waits, instead
// of letting the waits run out.
TEST_F(ManagerTest, AStopDuringTheWaitsEndsBothThreadsWithinASecond) {
    // Every request is answered with 503, so the feed never gets a stream and spends its time
    // waiting between attempts.
    test::ScriptedHttpServer server([](const test::RecordedRequest&) {
        return test::ScriptedHttpServer::response(503, "Unavailable");
    });
    auto manager = make(ManagerTimings{});  // the product's waits: 20 s and more
    ASSERT_TRUE(manager->start());
    remote_events::RemoteEventsConfig config;
    config.remote_url = server.url();
    config.label = "space";
    // The feed is given the manager's stop flag, so stopping the manager ends it too; the test
    // only joins it.
    auto feed = remote_events::spawn_remote_events(config, queue, std::make_shared<OriginTracker>(),
                                                   health, manager->stop_flag());
    ASSERT_TRUE(feed);
    ASSERT_TRUE(engine.wait_for(is_cycle));
    while (server.requests().empty()) std::this_thread::sleep_for(10ms);
    // A recorded request means only that the server was reached. The pause gives the feed time to
    // handle the answer and begin its wait.
    std::this_thread::sleep_for(100ms);  // both threads are in their waits now

    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(manager->stop_and_join());
    feed->join();
    // The limit is far below the 20 s wait, so a thread that slept on to its timer would fail the
    // test.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

}  // namespace
}  // namespace tw::desktop::sync
