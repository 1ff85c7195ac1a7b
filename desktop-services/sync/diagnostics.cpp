#include "desktop-services/sync/diagnostics.hpp"

#include <algorithm>
#include <chrono>

namespace tw::desktop::sync {

namespace types {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

namespace {

template <class T>
Json or_null(const std::optional<T>& value) {
    if (!value) return nullptr;
    if constexpr (std::is_same_v<T, std::string> || std::is_integral_v<T>) {
        return Json(*value);
    } else {
        return to_json(*value);
    }
}

}  // namespace

std::string_view to_text(SyncActivityKind kind) {
    switch (kind) {
        case SyncActivityKind::Started:
            return "started";
        case SyncActivityKind::LocalChange:
            return "local-change";
        case SyncActivityKind::FileSyncComplete:
            return "file-sync-complete";
        case SyncActivityKind::SpaceSyncComplete:
            return "space-sync-complete";
        case SyncActivityKind::Conflict:
            return "conflict";
        case SyncActivityKind::SuppressedDeletion:
            return "suppressed-deletion";
        case SyncActivityKind::AuthError:
            return "auth-error";
        case SyncActivityKind::Error:
            return "error";
    }
    return "error";
}

std::string_view to_text(SyncState state) {
    switch (state) {
        case SyncState::Disabled:
            return "disabled";
        case SyncState::Stopped:
            return "stopped";
        case SyncState::Starting:
            return "starting";
        case SyncState::Syncing:
            return "syncing";
        case SyncState::Synced:
            return "synced";
        case SyncState::AuthError:
            return "auth-error";
        case SyncState::Conflict:
            return "conflict";
        case SyncState::Error:
            return "error";
    }
    return "error";
}

Json to_json(const SyncStatus& status) {
    Json out = Json::object();
    out["filesProcessed"] = status.filesProcessed;
    out["totalFiles"] = status.totalFiles;
    return out;
}

Json to_json(const SyncActivityEntry& entry) {
    Json out = Json::object();
    out["timestamp"] = entry.timestamp;
    out["kind"] = to_text(entry.kind);
    out["message"] = entry.message;
    out["path"] = or_null(entry.path);
    out["operations"] = or_null(entry.operations);
    return out;
}

Json to_json(const SyncDiagnosticError& error) {
    Json out = Json::object();
    out["timestamp"] = error.timestamp;
    out["kind"] = to_text(error.kind);
    out["message"] = error.message;
    out["path"] = or_null(error.path);
    return out;
}

Json to_json(const SyncDiagnosticsSnapshot& snapshot) {
    Json out = Json::object();
    out["state"] = to_text(snapshot.state);
    out["progress"] = or_null(snapshot.progress);
    out["lastSuccessAt"] = or_null(snapshot.lastSuccessAt);
    out["lastOperations"] = or_null(snapshot.lastOperations);
    out["latestError"] = or_null(snapshot.latestError);
    out["conflictPaths"] = Json::array();
    for (const std::string& path : snapshot.conflictPaths) out["conflictPaths"].push_back(path);
    out["activity"] = Json::array();
    for (const SyncActivityEntry& entry : snapshot.activity)
        out["activity"].push_back(to_json(entry));
    return out;
}

Json to_json(const SyncDiagnosticsUpdate& update) {
    Json out = Json::object();
    out["spaceId"] = update.spaceId;
    out["snapshot"] = to_json(update.snapshot);
    return out;
}

Json to_json(const SyncEvent& event) {
    Json out = Json::object();
    std::visit(Overloaded{
                   [&](const event::Status& e) {
                       out["type"] = "sync-status";
                       out["status"] = to_json(e.status);
                   },
                   [&](const event::SpaceSyncComplete& e) {
                       out["type"] = "space-sync-complete";
                       out["operations"] = e.operations;
                   },
                   [&](const event::FileSyncComplete& e) {
                       out["type"] = "file-sync-complete";
                       out["path"] = e.path;
                       out["operations"] = e.operations;
                   },
                   [&](const event::Error& e) {
                       out["type"] = "sync-error";
                       out["message"] = e.message;
                   },
                   [&](const event::AuthError& e) {
                       out["type"] = "sync-auth-error";
                       out["message"] = e.message;
                   },
                   [&](const event::Conflict& e) {
                       out["type"] = "sync-conflict";
                       out["path"] = e.path;
                   },
                   [&](const event::SuppressedDeletion& e) {
                       out["type"] = "suppressed-deletion";
                       out["path"] = e.path;
                   },
                   [&](const event::LocalChange& e) {
                       out["type"] = "local-change";
                       out["path"] = e.path;
                   },
               },
               event);
    return out;
}

std::string to_compact_text(const SyncEvent& event) {
    return common::json::to_compact(to_json(event));
}
std::string to_compact_text(const SyncDiagnosticsSnapshot& snapshot) {
    return common::json::to_compact(to_json(snapshot));
}

}  // namespace types

namespace {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

types::SyncDiagnosticsSnapshot starting_snapshot(std::int64_t now) {
    types::SyncDiagnosticsSnapshot snapshot;
    snapshot.state = types::SyncState::Starting;
    snapshot.activity.push_back(
        {now, types::SyncActivityKind::Started, "Sync started", std::nullopt, std::nullopt});
    return snapshot;
}

}  // namespace

SyncDiagnostics::SyncDiagnostics(std::string key, SyncDiagnosticsCallback callback)
    : key_(std::move(key)),
      callback_(std::move(callback)),
      clock_(now_ms),
      current_(starting_snapshot(now_ms())),
      snapshots_(current_) {}

std::shared_ptr<SyncDiagnostics> SyncDiagnostics::create(std::string key,
                                                         SyncDiagnosticsCallback callback) {
    return std::shared_ptr<SyncDiagnostics>(
        new SyncDiagnostics(std::move(key), std::move(callback)));
}

void SyncDiagnostics::set_clock(std::function<std::int64_t()> clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

void SyncDiagnostics::publish(const types::SyncEvent& event) {
    using types::SyncActivityKind;
    using types::SyncState;
    {
        std::lock_guard lock(mutex_);
        if (!stopped_) {
            const std::int64_t now = clock_();
            auto& s = current_;
            auto log = [&](SyncActivityKind kind, std::string message,
                           std::optional<std::string> path,
                           std::optional<std::int32_t> operations) {
                s.activity.insert(s.activity.begin(),
                                  {now, kind, std::move(message), std::move(path), operations});
                if (s.activity.size() > kActivityLimit) s.activity.resize(kActivityLimit);
            };
            auto fail = [&](SyncActivityKind kind, SyncState state, const std::string& message) {
                s.state = state;
                s.progress.reset();
                s.latestError = types::SyncDiagnosticError{now, kind, message, std::nullopt};
                log(kind, message, std::nullopt, std::nullopt);
            };
            std::visit(
                types::Overloaded{
                    [&](const types::event::Status& e) {
                        s.state = SyncState::Syncing;
                        s.progress = e.status;
                    },
                    [&](const types::event::SpaceSyncComplete& e) {
                        s.state = s.conflictPaths.empty() ? SyncState::Synced : SyncState::Conflict;
                        s.progress.reset();
                        s.lastSuccessAt = now;
                        s.lastOperations = e.operations;
                        s.latestError.reset();
                        log(SyncActivityKind::SpaceSyncComplete, "Sync completed", std::nullopt,
                            e.operations);
                    },
                    [&](const types::event::FileSyncComplete& e) {
                        std::erase(s.conflictPaths, e.path);
                        log(SyncActivityKind::FileSyncComplete, "File synced", e.path,
                            e.operations);
                    },
                    [&](const types::event::Error& e) {
                        fail(SyncActivityKind::Error, SyncState::Error, e.message);
                    },
                    [&](const types::event::AuthError& e) {
                        fail(SyncActivityKind::AuthError, SyncState::AuthError, e.message);
                    },
                    [&](const types::event::Conflict& e) {
                        if (std::find(s.conflictPaths.begin(), s.conflictPaths.end(), e.path) ==
                            s.conflictPaths.end()) {
                            s.conflictPaths.push_back(e.path);
                        }
                        s.state = SyncState::Conflict;
                        log(SyncActivityKind::Conflict, "Conflict", e.path, std::nullopt);
                    },
                    [&](const types::event::SuppressedDeletion& e) {
                        log(SyncActivityKind::SuppressedDeletion, "Deletion suppressed", e.path,
                            std::nullopt);
                    },
                    [&](const types::event::LocalChange& e) {
                        log(SyncActivityKind::LocalChange, "Local change", e.path, std::nullopt);
                    },
                },
                event);
            publish_snapshot_locked();
        }
    }
    events_.send(event);
}

void SyncDiagnostics::stop() {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    current_ = types::SyncDiagnosticsSnapshot{};
    current_.state = types::SyncState::Stopped;
    publish_snapshot_locked();
}

void SyncDiagnostics::publish_snapshot_locked() {
    snapshots_.send(current_);
    if (callback_) callback_(types::SyncDiagnosticsUpdate{key_, current_});
}

}  // namespace tw::desktop::sync
