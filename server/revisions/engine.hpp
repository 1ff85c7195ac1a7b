// The history engine of one space: it learns of every changed file from the
// file watcher, remembers who changed it, and commits the changes through the
// space's RevisionStore in debounced groups, one commit per author. Around
// that core it makes the first commit of a repository that has none
// ("Initial space snapshot"), an hourly sweep of what the watcher never
// reported ("Periodic sweep"), manual snapshots ("Manual snapshot") and a last
// commit when the engine is dropped. With git-remote settings it also
// synchronises the repository with its remote on a timer, announces its sync
// state, and runs the conflict workflow of a merge the sync left open; the
// desktop gives no settings, so its engines never sync.
//
// Threads: "tw-history" (the timer loop: initial snapshot, automatic commits,
// sweeps, sync runs) and "tw-history-events" (records file-watcher events;
// named "tw-history-evts" in the thread list, which keeps 15 bytes). Both
// run only in auto-commit mode.
//
// Locks, outermost first: the commit mutex (every commit, sweep, snapshot,
// sync run and conflict operation), then the space-wide gate of the engine's
// FsGuard (taken exclusively while committing, merging, listing or resolving
// conflicts; the space server's own guard in the composed server, so file-API
// writes wait for those), then the pending-state mutex. The sync-state,
// last-broadcast, last-attempt and telemetry mutexes are leaves. The file
// API's notify_file_saved takes none of the first three.
//
// Every operation blocks on git: call it from a worker thread (the blocking
// pool), never from an asynchronous task. The engine reads monotonic time
// through its FsGuard's clock, so tests drive its timing with a clock of
// their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "server/async/channels.hpp"
#include "server/auth/authorizer.hpp"
#include "server/revisions/conflicts.hpp"
#include "server/revisions/git.hpp"
#include "server/revisions/sync.hpp"
#include "server/revisions/sync_step.hpp"
#include "server/watcher.hpp"

namespace tw::server {
class FsGuard;
}

namespace tw::server::revisions {

class RevisionStore;

// The state of the engine's synchronisation with a git remote.
struct SyncIdle {
    bool operator==(const SyncIdle&) const = default;
};
// A sync run is past its commit step; never announced on the broadcast.
struct SyncRunning {
    bool operator==(const SyncRunning&) const = default;
};
struct SyncConflicted {
    std::vector<std::string> paths;
    bool operator==(const SyncConflicted&) const = default;
};
struct SyncPaused {
    std::string reason;
    bool operator==(const SyncPaused&) const = default;
};
struct SyncFailed {
    std::string kind;
    std::string message;  // left out of the JSON when empty
    bool operator==(const SyncFailed&) const = default;
};
using SyncState = std::variant<SyncIdle, SyncRunning, SyncConflicted, SyncPaused, SyncFailed>;

// Compact JSON tagged by "state": {"state":"idle"}, {"state":"syncing"},
// {"state":"conflicted","paths":[...]}, {"state":"paused","reason":...},
// {"state":"error","kind":...,"message":...}.
nlohmann::ordered_json sync_state_to_json(const SyncState& state);

// Who caused a recorded change; the grouping key of automatic commits.
struct Attribution {
    enum class Kind {
        User,         // a known user changed it through the application
        UnnamedUser,  // a user whose origin gives neither a name nor a usable e-mail
        External,     // outside the application, or the origin is unknown
        App,          // the application itself (initial and manual snapshots)
    };
    Kind kind = Kind::External;
    std::string name;                  // User only
    std::optional<std::string> email;  // User only

    static Attribution user(std::string name, std::optional<std::string> email) {
        return {Kind::User, std::move(name), std::move(email)};
    }
    static Attribution unnamed_user() { return {Kind::UnnamedUser, {}, {}}; }
    static Attribution external() { return {Kind::External, {}, {}}; }
    static Attribution app() { return {Kind::App, {}, {}}; }

    auto operator<=>(const Attribution&) const = default;
    bool operator==(const Attribution&) const = default;
};

// An author name and e-mail.
struct AuthorIdentity {
    std::string name;
    std::string email;
    bool operator==(const AuthorIdentity&) const = default;
};

// The git-remote settings of an engine, fixed at start.
struct SyncSettings {
    std::filesystem::path folder;  // holds the "git-keys" and "git-connections" stores
    std::string connection;        // this space's connection in those stores
    // Between two timed sync runs; absent: timed runs only while a merge or
    // an announced conflict is open.
    std::optional<std::chrono::milliseconds> interval;
    bool paused = false;       // the engine stays paused and never syncs
    bool managed_key = false;  // the connection uses a managed key

    bool operator==(const SyncSettings&) const = default;
};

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

// The status record of the sync endpoints.
struct SyncSnapshot {
    SyncState sync = SyncIdle{};
    std::optional<std::uint64_t> last_attempt;
    std::optional<std::uint64_t> last_success;
    std::uint64_t version = 0;
    bool enabled = false;
    bool paused = false;
    std::optional<std::uint64_t> pending;
    std::optional<std::uint64_t> incoming;
    bool dirty = false;

    bool operator==(const SyncSnapshot&) const = default;
};

// {"sync":{...},"lastAttempt":n|null,"lastSuccess":n|null,"version":n,
// "enabled":b,"paused":b,"pending":n|null,"incoming":n|null,"dirty":b}.
nlohmann::ordered_json to_json(const SyncSnapshot& snapshot);

// The author of an event origin: External without an origin or for a kind
// other than user; User with the display name (and the e-mail) when there is
// one; else User named by the e-mail's local part (trimmed) when that is not
// empty; else UnnamedUser.
Attribution attribution_for(const std::optional<EventOrigin>& origin);

// The names of every file the folder storage of `folder` lists (no ignore
// rules), in listing order; nullopt after the warning "History space listing
// failed: {}".
std::optional<std::vector<std::string>> list_all_paths(const std::filesystem::path& folder);

// How long the timer loop may sleep: the earliest of the rest of the sweep
// interval, the rest of the quiet time after the last change, the rest of the
// maximum age after the first change and the sync remainder; never less than
// 1 ms.
std::chrono::nanoseconds next_deadline(const EngineState& state, std::chrono::nanoseconds quiet,
                                       std::chrono::nanoseconds max_age,
                                       std::chrono::nanoseconds sweep,
                                       std::optional<std::chrono::nanoseconds> sync_remainder,
                                       EngineState::TimePoint now);

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_millis();

// The kind and message of a failed sync as the state shows them: for Other
// "Other" and its text with credentials redacted, for every other kind its
// name and an empty message.
std::pair<std::string, std::string> describe_sync_error(const sync::SyncError& error);

// The text with the user information of every URL ("user:password@" before
// the host) replaced by "[redacted]@".
std::string redact_credentials(std::string_view text);

// The first three texts joined with ", ", followed by ", +N more" when there
// are more.
std::string sample(const std::vector<std::string>& texts);

// The back-off after `failures` consecutive failed sync runs (at least 1):
// 60 s times 2^min(n, 6), at most 3600 s.
std::chrono::seconds backoff(std::uint32_t failures);

}  // namespace engine

// The shared state of one engine, held by the RevisionEngine handle, both
// threads and the server. Safe for concurrent use from any thread.
class EngineInner {
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    static constexpr std::size_t kSyncStateCapacity = 16;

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

// The handle the server holds (std::shared_ptr<RevisionEngine>). Dropping the
// last handle stops the timer loop, waits for it, and commits what is still
// pending; the handles that start() gives out do that on the runtime's
// blocking pool when the last one goes on an I/O worker of the runtime, and
// on the dropping thread otherwise. Safe for concurrent use.
class RevisionEngine {
  public:
    static constexpr std::size_t kSyncStateCapacity = EngineInner::kSyncStateCapacity;

    // start_internal with a new FsGuard of the engine's own.
    static std::shared_ptr<RevisionEngine> start(
        std::shared_ptr<RevisionStore> store,
        std::optional<async::BroadcastReceiver<FsEvent>> events, std::chrono::milliseconds quiet,
        std::chrono::milliseconds max_age, std::chrono::milliseconds sweep_interval,
        std::chrono::milliseconds short_sync_interval, std::optional<SyncSettings> settings);

    // Starts the engine of `store` on `guard`: captures the conflicts of a
    // merge left open, lists the files of a repository without HEAD for the
    // initial snapshot, and in auto-commit mode starts "tw-history" and, with
    // `events`, "tw-history-events" (without `events` only the sweep finds
    // changes: warning "Managed revisions active but the file watcher is off;
    // auto-commit disabled"). Outside auto-commit mode no thread runs. The
    // composed server passes its own guard, so that file-API writes wait while
    // the engine commits or resolves, and the watcher finds the writes a
    // resolution expects. A thread that cannot be started is logged and left
    // out; the engine still answers and commits when dropped.
    static std::shared_ptr<RevisionEngine> start_internal(
        std::shared_ptr<RevisionStore> store,
        std::optional<async::BroadcastReceiver<FsEvent>> events, std::chrono::milliseconds quiet,
        std::chrono::milliseconds max_age, std::chrono::milliseconds sweep_interval,
        std::chrono::milliseconds short_sync_interval, std::optional<SyncSettings> settings,
        std::shared_ptr<FsGuard> guard);

    ~RevisionEngine();
    RevisionEngine(const RevisionEngine&) = delete;
    RevisionEngine& operator=(const RevisionEngine&) = delete;

    const std::shared_ptr<EngineInner>& inner() const { return inner_; }

    // Commits what is pending, then everything else in the space folder as
    // the application ("Manual snapshot"). True when either made a commit.
    // Errors: "revisions are not managed for this space", or the store's.
    git::Result<bool> snapshot_now();

    SyncState sync_state() const { return inner_->sync_state(); }
    SyncState last_broadcast_sync_state() const { return inner_->last_broadcast_sync_state(); }
    async::BroadcastReceiver<SyncState> subscribe_sync_states() {
        return inner_->subscribe_sync_states();
    }
    // The status record; never fails.
    engine::SyncSnapshot sync_snapshot() { return inner_->sync_snapshot(); }
    void notify_file_saved() { inner_->notify_file_saved(); }
    void request_sync() { inner_->request_sync(); }
    std::uint64_t status_version() const { return inner_->status_version(); }

    // The conflicts of the unfinished merge. NoRemote without a repository.
    sync::SyncResult<conflicts::ConflictList> conflicts();
    // One side of a listed conflict. ResolutionFailed(NoRemote) without a
    // repository.
    std::expected<std::string, conflicts::ResolveError> conflict_side(std::string_view id,
                                                                      std::string_view generation,
                                                                      std::string_view side);
    // Resolves a conflict for `actor` and answers the new list. While it runs
    // the gate is held, so no file-API write lands between the check of the
    // file's revision and the resolution; the written file is expected (under
    // its space path) as the actor's change. Then a sync is requested.
    std::expected<conflicts::ConflictList, conflicts::ResolveError> resolve_conflict(
        std::string_view id, const conflicts::ResolveRequest& request, const auth::Actor& actor);

  private:
    RevisionEngine(std::shared_ptr<EngineInner> inner, std::thread history);

    std::shared_ptr<EngineInner> inner_;
    std::thread history_;
};

}  // namespace tw::server::revisions
