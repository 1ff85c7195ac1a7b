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
#include <string_view>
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

namespace diagnostics {

// Milliseconds since the Unix epoch on the system clock; 0 before the epoch.
std::int64_t current_time_millis();

// The text with every URL (a scheme of ASCII letters, digits, "+", "-" or "."
// starting with a letter, then "://" and everything up to white space, a
// double quote, "<" or ">") replaced by "[redacted URL]", user name and
// password included. Punctuation that closes the sentence around the URL
// stays: a trailing ".", ",", ";" or "!", an unbalanced closing bracket, and
// a closing apostrophe that matches one before the scheme.
std::string redact_urls(std::string_view text);

// The text with the user information (name and password before "@") of every
// URL replaced by "[redacted]", the rest of the URL kept: the form in which
// addresses of remote servers reach log lines.
std::string redact_userinfo(std::string_view text);

// Records an error in `status` (the caller holds its lock): the latest error
// becomes the redacted message with `timestamp` and `kind`, and the same
// message is added at the front of the activity log (0 operations), which
// keeps its newest 100 entries.
void record_error(types::SyncDiagnosticsSnapshot& status, std::int64_t timestamp,
                  types::SyncActivityKind kind, std::string message);

}  // namespace diagnostics

using SyncDiagnosticsCallback = std::function<void(const types::SyncDiagnosticsUpdate&)>;

// The live diagnostics of one synced space, shared by the sync threads, the
// storage wrapper, the status streams and the dashboard. Every published event
// is applied to the snapshot, the event is broadcast (keeping the last 64 for
// slow readers), and the new snapshot is stored in the watch cell and then
// handed to the callback, all on the publishing thread and in event order.
// A recorded error holds the state at "error" (or "auth-error") until a full
// cycle completes; open conflicts hold it at "conflict" until each path syncs
// again. Once stopped, events are dropped and reach no listener. Safe for
// concurrent use.
class SyncDiagnostics {
  public:
    static constexpr std::size_t kEventCapacity = 64;
    static constexpr std::size_t kActivityLimit = 100;

    // State "starting" with the single activity "Sync started".
    static std::shared_ptr<SyncDiagnostics> create(std::string key,
                                                   SyncDiagnosticsCallback callback);

    const std::string& key() const { return key_; }

    void publish(const types::SyncEvent& event);
    // Moves to "stopped" with an empty snapshot, stored and handed to the
    // callback (no event is broadcast); later calls change nothing.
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
