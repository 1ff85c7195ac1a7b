// The history engine of one space as the space server sees it: the file API
// tells it about saved files, and event streams read the sync state it
// announces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <variant>
#include <vector>

#include "server/async/channels.hpp"

namespace tw::server::revisions {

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

// The history engine of a space, shared (std::shared_ptr) by the server
// state and its jobs. Safe for concurrent use from any thread.
//
// This engine keeps no repository: it counts the saved files it is told about
// in its status version and announces the idle state.
class RevisionEngine {
  public:
    static constexpr std::size_t kSyncStateCapacity = 16;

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

  private:
    mutable std::mutex status_mutex_;
    std::uint64_t status_version_ = 0;

    mutable std::mutex state_mutex_;
    SyncState last_broadcast_ = SyncIdle{};
    async::BroadcastChannel<SyncState> sync_states_{kSyncStateCapacity};
};

}  // namespace tw::server::revisions
