// The diagnostics of desktop sync for one space: the records that describe
// what sync is doing (events, progress, the activity log, the latest error and
// the whole current picture) with their JSON forms, and the per-space
// publisher that keeps the picture current and hands it to its readers.
//
// The JSON forms are only written: every key is always present (an absent
// optional value is null, an empty list []), in the order of the fields below.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server-common/strict_json.hpp"
#include "server/async/channels.hpp"

namespace tw::desktop::sync {

namespace types {

using Json = common::json::Json;

struct SyncStatus {
    std::uint64_t filesProcessed = 0;
    std::uint64_t totalFiles = 0;
    bool operator==(const SyncStatus&) const = default;
};

enum class SyncActivityKind {
    Started,
    LocalChange,
    FileSyncComplete,
    SpaceSyncComplete,
    Conflict,
    SuppressedDeletion,
    AuthError,
    Error,
};
std::string_view to_text(SyncActivityKind kind);

struct SyncActivityEntry {
    std::int64_t timestamp = 0;  // ms since the Unix epoch
    SyncActivityKind kind = SyncActivityKind::Started;
    std::string message;
    std::optional<std::string> path;
    std::optional<std::int32_t> operations;
    bool operator==(const SyncActivityEntry&) const = default;
};

struct SyncDiagnosticError {
    std::int64_t timestamp = 0;
    SyncActivityKind kind = SyncActivityKind::Error;
    std::string message;
    std::optional<std::string> path;
    bool operator==(const SyncDiagnosticError&) const = default;
};

enum class SyncState { Disabled, Stopped, Starting, Syncing, Synced, AuthError, Conflict, Error };
std::string_view to_text(SyncState state);

struct SyncDiagnosticsSnapshot {
    SyncState state = SyncState::Disabled;
    std::optional<SyncStatus> progress;
    std::optional<std::int64_t> lastSuccessAt;
    std::optional<std::int32_t> lastOperations;
    std::optional<SyncDiagnosticError> latestError;
    std::vector<std::string> conflictPaths;
    std::vector<SyncActivityEntry> activity;  // newest first, at most 100
    bool operator==(const SyncDiagnosticsSnapshot&) const = default;
};

struct SyncDiagnosticsUpdate {
    std::string spaceId;
    SyncDiagnosticsSnapshot snapshot;
    bool operator==(const SyncDiagnosticsUpdate&) const = default;
};

namespace event {
struct Status {
    SyncStatus status;
};
struct SpaceSyncComplete {
    std::int32_t operations = 0;
};
struct FileSyncComplete {
    std::string path;
    std::int32_t operations = 0;
};
struct Error {
    std::string message;
};
struct AuthError {
    std::string message;
};
struct Conflict {
    std::string path;
};
struct SuppressedDeletion {
    std::string path;
};
struct LocalChange {
    std::string path;
};
}  // namespace event

// One thing that happened, tagged by "type" in its JSON form.
using SyncEvent =
    std::variant<event::Status, event::SpaceSyncComplete, event::FileSyncComplete, event::Error,
                 event::AuthError, event::Conflict, event::SuppressedDeletion, event::LocalChange>;

Json to_json(const SyncStatus& status);
Json to_json(const SyncActivityEntry& entry);
Json to_json(const SyncDiagnosticError& error);
Json to_json(const SyncDiagnosticsSnapshot& snapshot);
Json to_json(const SyncDiagnosticsUpdate& update);
Json to_json(const SyncEvent& event);

// Compact JSON texts (no white space).
std::string to_compact_text(const SyncEvent& event);
std::string to_compact_text(const SyncDiagnosticsSnapshot& snapshot);

}  // namespace types

using SyncDiagnosticsCallback = std::function<void(const types::SyncDiagnosticsUpdate&)>;

// The live diagnostics of one synced space, shared by the sync threads, the
// storage wrapper, the status streams and the dashboard. Every published event
// is applied to the snapshot, the new snapshot is stored in the watch cell and
// then handed to the callback (on the publishing thread), and the event is
// broadcast, keeping the last 64 for slow readers. Safe for concurrent use.
class SyncDiagnostics {
  public:
    static constexpr std::size_t kEventCapacity = 64;
    static constexpr std::size_t kActivityLimit = 100;

    // State "starting" with the single activity "Sync started".
    static std::shared_ptr<SyncDiagnostics> create(std::string key,
                                                   SyncDiagnosticsCallback callback);

    const std::string& key() const { return key_; }

    void publish(const types::SyncEvent& event);
    // Moves to "stopped" with an empty snapshot, published like any other;
    // later calls change nothing.
    void stop();

    types::SyncDiagnosticsSnapshot snapshot() const { return snapshots_.current(); }
    server::async::WatchReceiver<types::SyncDiagnosticsSnapshot> watch() const {
        return snapshots_.subscribe();
    }
    server::async::BroadcastReceiver<types::SyncEvent> subscribe() { return events_.subscribe(); }

    // The clock of activity entries and errors (ms since the epoch); tests fix it.
    void set_clock(std::function<std::int64_t()> clock);

  private:
    SyncDiagnostics(std::string key, SyncDiagnosticsCallback callback);
    void publish_snapshot_locked();

    const std::string key_;
    const SyncDiagnosticsCallback callback_;
    std::mutex mutex_;  // orders appliers, so snapshots are published in event order
    std::function<std::int64_t()> clock_;
    types::SyncDiagnosticsSnapshot current_;
    bool stopped_ = false;
    server::async::WatchChannel<types::SyncDiagnosticsSnapshot> snapshots_;
    server::async::BroadcastChannel<types::SyncEvent> events_{kEventCapacity};
};

}  // namespace tw::desktop::sync
