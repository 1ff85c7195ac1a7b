// The history engine of one space as the space server sees it: the file API
// tells it about saved files, and event streams read the sync state it
// announces.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/async/channels.hpp"
#include "server/auth/authorizer.hpp"
#include "server/revisions/conflicts.hpp"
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

// ===== Begin: history operations the revision endpoints use ===============
// This engine reads and snapshots its store, reports its sync status and runs
// the conflict workflow under its own locks. It commits nothing by itself and
// never synchronises with a git remote: it keeps no timer or event thread.

// The four timings of an engine: commit after `quiet` without a change or once
// the oldest change is `max_age` old, sweep every `sweep`, and sync every
// `short_sync` while a merge or conflict is open.
struct EngineTimings {
    std::chrono::milliseconds quiet{std::chrono::seconds(30)};
    std::chrono::milliseconds max_age{std::chrono::seconds(300)};
    std::chrono::milliseconds sweep{std::chrono::seconds(3600)};
    std::chrono::milliseconds short_sync{std::chrono::seconds(60)};
};

// The git-remote settings of an engine; the desktop never gives any.
struct SyncSettings {
    std::filesystem::path settings_folder;
    std::string connection_name;
    std::optional<std::chrono::milliseconds> interval;
    bool paused = false;
    bool managed_key = false;
};

// The engine's sync status record.
struct SyncSnapshot {
    SyncState sync = SyncIdle{};
    std::optional<std::uint64_t> last_attempt;  // ms since the Unix epoch
    std::optional<std::uint64_t> last_success;  // ms since the Unix epoch
    std::uint64_t version = 0;
    bool enabled = false;  // git-remote settings are present
    bool paused = false;
    std::optional<std::uint64_t> pending;   // local commits the remote lacks, when known
    std::optional<std::uint64_t> incoming;  // fetched commits not merged, when known
    bool dirty = false;                     // the working tree has uncommitted changes

    bool operator==(const SyncSnapshot&) const = default;
};

// {"sync":...,"lastAttempt":...,"lastSuccess":...,"version":...,
// "enabled":...,"paused":...,"pending":...,"incoming":...,"dirty":...};
// absent numbers are null.
nlohmann::ordered_json sync_snapshot_to_json(const SyncSnapshot& snapshot);

// The shared inside of an engine, held by its handle and its jobs.
struct EngineInner {
    // The space's repository; every history read goes through it.
    std::shared_ptr<RevisionStore> store;
    // The guard whose gate the engine holds exclusively while it lists or
    // resolves conflicts, and whose expected writes attribute a resolution.
    std::shared_ptr<FsGuard> guard;
    std::optional<SyncSettings> sync_settings;
    // Serialises the engine's work on the repository.
    std::mutex commit_mutex;
    std::atomic<bool> paused{false};
    std::atomic<bool> running{false};
    std::atomic<bool> requested{false};

    // Asks for a sync run when git-remote settings are present and sync is
    // neither paused nor running; otherwise does nothing. Never blocks.
    void request_sync();
};
// ===== End: history operations the revision endpoints use =================

// The history engine of a space, shared (std::shared_ptr) by the server
// state and its jobs. Safe for concurrent use from any thread.
class RevisionEngine {
  public:
    static constexpr std::size_t kSyncStateCapacity = 16;

    // An engine over a store without repository: every history read answers
    // "no repository".
    RevisionEngine();
    RevisionEngine(const RevisionEngine&) = delete;
    RevisionEngine& operator=(const RevisionEngine&) = delete;

    // Called by the file API after every successful write, delete and
    // reconcile (while it holds the write gate shared and the path's lock):
    // raises the status version so the next status read reports a change.
    // Never fails.
    void notify_file_saved();

    // A copy of the sync state last sent on the sync-state broadcast.
    SyncState last_broadcast_sync_state() const;

    // A receiver of the sync-state broadcast (capacity kSyncStateCapacity):
    // every state the engine announces from now on. The channel closes when
    // the engine is dropped.
    async::BroadcastReceiver<SyncState> subscribe_sync_states();

    // The version of the engine's status record; every notify_file_saved
    // raises it by one.
    std::uint64_t status_version() const;

    // ===== Begin: history operations the revision endpoints use ===========
    // Blocking; call them from a worker thread.

    // An engine over `store` (not null) with a guard of its own. The watcher's
    // events and the timings are not used by this engine.
    static std::shared_ptr<RevisionEngine> start(
        std::shared_ptr<RevisionStore> store,
        std::optional<async::BroadcastReceiver<FsEvent>> events, EngineTimings timings,
        std::optional<SyncSettings> settings);
    // The same with the given guard; with the space server's guard, the file
    // watcher attributes a resolved conflict's file to the resolving user.
    static std::shared_ptr<RevisionEngine> start_internal(
        std::shared_ptr<RevisionStore> store,
        std::optional<async::BroadcastReceiver<FsEvent>> events, EngineTimings timings,
        std::optional<SyncSettings> settings, std::shared_ptr<FsGuard> guard);

    const std::shared_ptr<EngineInner>& inner() const { return inner_; }

    // Commits everything in the space as "Manual snapshot" by the
    // application; whether a commit was made. Error "revisions are not
    // managed for this space" when the store may not commit, else the
    // store's error text.
    std::expected<bool, std::string> snapshot_now();

    // A copy of the current sync state.
    SyncState sync_state() const;

    // The status record: the sync state, the telemetry, and the working
    // tree's dirty flag and ahead/behind counts observed now. Never fails.
    SyncSnapshot sync_snapshot();

    // The conflict list of the unfinished merge; NoRemote without repository.
    std::expected<conflicts::ConflictList, sync::SyncError> conflicts();

    // The bytes of one side of a listed conflict.
    std::expected<std::string, conflicts::ResolveError> conflict_side(std::string_view id,
                                                                      std::string_view generation,
                                                                      std::string_view side);

    // Resolves a conflict on behalf of `actor` and answers the new list. The
    // resolved file's new content is recorded as the actor's expected write.
    std::expected<conflicts::ConflictList, conflicts::ResolveError> resolve_conflict(
        std::string_view id, const conflicts::ResolveRequest& request, const auth::Actor& actor);
    // ===== End: history operations the revision endpoints use =============

  private:
    explicit RevisionEngine(std::shared_ptr<EngineInner> inner);

    std::shared_ptr<EngineInner> inner_;

    mutable std::mutex status_mutex_;
    std::uint64_t status_version_ = 0;
    bool last_dirty_ = false;
    std::optional<std::uint64_t> pending_;
    std::optional<std::uint64_t> incoming_;

    mutable std::mutex state_mutex_;
    SyncState last_broadcast_ = SyncIdle{};
    async::BroadcastChannel<SyncState> sync_states_{kSyncStateCapacity};
};

}  // namespace tw::server::revisions
