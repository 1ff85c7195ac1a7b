// The shared state of a history engine (server/revisions/engine.hpp): the
// pending changes, the timer and event loops, the sync state and telemetry.
// Only the engine and its tests include this header; everything else goes
// through RevisionEngine, whose header states the lock order kept here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/revisions/engine.hpp"

namespace tw::server::revisions {

// The sync telemetry behind the status record. Its change counter, the status
// version, is kept beside it (EngineInner::status_version): raised by every
// state setting, file save, sync run start and status query that observes
// something new.
struct SyncTelemetry {
    std::optional<std::uint64_t> last_attempt;  // ms since the epoch, start of the last run
    std::optional<std::uint64_t> last_success;  // ms since the epoch, end of the last good run
    std::optional<std::uint64_t> pending;       // local commits the remote lacks; absent: unknown
    std::optional<std::uint64_t> incoming;      // fetched commits the branch lacks; absent: unknown
    bool last_dirty = false;                    // the dirty flag the last status query saw
};

// The pending-change state of the engine, under one mutex with the timer
// loop's condition variable. First and last change are both present or both
// absent.
struct EngineState {
    using TimePoint = std::chrono::steady_clock::time_point;
    TimePoint last_sweep;                        // start of the current sweep period
    std::optional<TimePoint> first_change;       // oldest change not yet taken by a commit
    std::optional<TimePoint> last_change;        // newest such change
    std::map<std::string, Attribution> pending;  // space path -> its latest author
    bool stop = false;                           // set once by the engine's drop
};

namespace engine {

// How long the timer loop may sleep: the earliest of the rest of the sweep
// interval, the rest of the quiet time after the last change, the rest of the
// maximum age after the first change and the sync remainder; never less than
// 1 ms.
std::chrono::nanoseconds next_deadline(const EngineState& state, std::chrono::nanoseconds quiet,
                                       std::chrono::nanoseconds max_age,
                                       std::chrono::nanoseconds sweep,
                                       std::optional<std::chrono::nanoseconds> sync_remainder,
                                       EngineState::TimePoint now);

}  // namespace engine

// The shared state of one engine, held by the RevisionEngine handle, both
// threads and the server. Safe for concurrent use from any thread.
//
// Lock order: commit_mutex_, then the write gate of guard_ (exclusively,
// only around writes to the working tree and the index), then state_mutex_;
// the remaining mutexes are leaves. Never the reverse: a file-API write
// holds the gate shared and must not wait for the commit mutex.
class EngineInner {
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    static constexpr std::size_t kSyncStateCapacity = RevisionEngine::kSyncStateCapacity;

    EngineInner(std::shared_ptr<RevisionStore> store, std::shared_ptr<FsGuard> guard,
                std::optional<SyncSettings> settings,
                std::optional<std::vector<std::string>> initial_paths, SyncState initial_state);
    EngineInner(const EngineInner&) = delete;
    EngineInner& operator=(const EngineInner&) = delete;

    const RevisionStore& store() const { return *store_; }
    const std::shared_ptr<FsGuard>& guard() const { return guard_; }
    const std::optional<SyncSettings>& sync_settings() const { return settings_; }

    // Notes a change of `path` by `who` for the next automatic commit. With
    // `replace` the path's author becomes `who`; without it a pending path
    // keeps its author. Ignored outside auto-commit mode. The first record of
    // a batch wakes the timer loop.
    void record(std::string_view path, Attribution who, bool replace);
    // One watcher event: "resync" rescans the space; a change or delete is
    // recorded with its origin's author (replacing), then notify_file_saved.
    void on_event(FsEvent event);
    // After every file-API write, delete and reconcile: raises the status
    // version and makes the pending count unknown; during an unfinished merge
    // requests a sync (when one could run). Takes neither the commit mutex,
    // the gate nor the pending-state mutex, and runs git only when a sync
    // request could act.
    void notify_file_saved();
    // Records every listed file as External, keeping the authors of pending
    // paths.
    void rescan_as_external();

    // Commits what is pending (commit mutex, then commit_locked); false
    // outside auto-commit mode.
    bool commit_now();
    // The group commit; the caller holds the commit mutex. Takes the gate
    // exclusively, makes the initial snapshot if still due, then commits the
    // pending paths, one commit per author, paths sorted by bytes. A failed
    // group goes back to pending (warned once until a group succeeds).
    bool commit_locked();
    // The author name and e-mail of an attribution (see the .cpp table).
    AuthorIdentity identity_for(const Attribution& who) const;
    void ensure_initial_snapshot();
    bool ensure_initial_snapshot_locked();
    // Commits, as External "Periodic sweep", uncommitted changes the watcher
    // never reported, unless something is pending.
    bool sweep();
    // At start, before the threads: undoes what a process killed during a
    // commit left (stale locks, entries staged for a commit that never came)
    // and, in a repository with HEAD, sweeps at once, so the changes made
    // while no engine ran (the pending list of a killed process among them)
    // are committed now.
    void recover_at_start();

    // Replaces the sync state and announces it on the broadcast unless it
    // equals the last announced one.
    void set_sync_state(SyncState state);
    // Replaces the sync state without announcing it.
    void set_sync_state_silent(SyncState state);
    SyncState sync_state() const;
    SyncState last_broadcast_sync_state() const;
    // A receiver of every state announced from now on; closed once the
    // engine is dropped.
    async::BroadcastReceiver<SyncState> subscribe_sync_states();

    // Asks the timer loop for a sync run now; does nothing without settings,
    // while paused or while a run is under way. Never blocks.
    void request_sync();
    // One sync run (see the .cpp); Idle without settings, root or when a run
    // is under way or sync is paused.
    sync::SyncResult<sync::TickOutcome> sync_now(bool allow_unrelated_histories);
    // The time between timed sync runs, raised to the back-off after
    // failures; absent when no timed run is due ever.
    std::optional<std::chrono::nanoseconds> sync_interval(std::chrono::nanoseconds short_interval);
    // True while the back-off of the failures since the last attempt lasts.
    bool sync_should_wait_out_backoff();

    // The status record (two git queries).
    engine::SyncSnapshot sync_snapshot();
    // The status version.
    std::uint64_t status_version() const;
    // Consecutive failed sync runs.
    std::uint32_t failure_count() const { return failures_.load(); }

    // Wakes the timer loop so it decides again; it wakes by itself whenever
    // something becomes due, so only a clock that jumps (tests) needs this.
    void wake();

    // The space path of a repository path, when it lies in the space folder.
    std::optional<std::string> space_path_of(std::string_view repo_path) const;

  private:
    friend class RevisionEngine;

    // try_complete_merge with its outcome logged; the caller holds the
    // commit mutex and the write gate.
    sync::SyncResult<conflicts::MergeCompletion> complete_merge_locked(
        const std::filesystem::path& root);
    // After the last conflict was resolved: completes the merge, if one is
    // open in auto-commit mode, and leaves the conflicted state. Same locks
    // as above.
    void complete_resolved_merge(const std::filesystem::path& root);

    TimePoint now() const;
    void timer_loop(std::chrono::nanoseconds quiet, std::chrono::nanoseconds max_age,
                    std::chrono::nanoseconds sweep_interval, std::chrono::nanoseconds short_sync);
    void event_loop(async::BroadcastReceiver<FsEvent> events);
    void raise_version();
    void close_sync_states();
    bool stopping() const { return stopping_.load(); }

    std::shared_ptr<RevisionStore> store_;
    std::shared_ptr<FsGuard> guard_;
    const std::optional<SyncSettings> settings_;
    const bool auto_commit_;

    // Guarded by commit_mutex_.
    std::optional<std::vector<std::string>> initial_paths_;
    bool snapshot_done_ = false;
    std::mutex commit_mutex_;

    mutable std::mutex state_mutex_;
    std::condition_variable wake_;
    EngineState state_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex current_mutex_;
    SyncState current_;
    mutable std::mutex broadcast_mutex_;
    SyncState last_broadcast_;
    mutable std::mutex sender_mutex_;
    std::optional<async::BroadcastChannel<SyncState>> sync_states_;

    mutable std::mutex attempt_mutex_;
    std::optional<TimePoint> last_attempt_;

    // The status version and the pending count are also touched by
    // notify_file_saved, which takes no lock: they are atomics, and the
    // telemetry mutex orders the status queries and runs among themselves.
    mutable std::mutex telemetry_mutex_;
    SyncTelemetry telemetry_;
    std::atomic<std::uint64_t> version_{0};
    std::atomic<bool> pending_known_{false};

    std::atomic<std::uint32_t> failures_{0};
    std::atomic<bool> warned_{false};
    std::atomic<bool> paused_;
    std::atomic<bool> running_{false};
    std::atomic<bool> requested_{false};
};

}  // namespace tw::server::revisions
