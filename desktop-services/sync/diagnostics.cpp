/*
 * Applies sync events to a bounded picture of one space and renders events and pictures as JSON.
 * An event enters through publish, which updates the snapshot under a mutex, settles the state
 * from what is still open, broadcasts the event and then passes the snapshot to the watch cell and
 * the callback. Error messages have their URLs redacted before the snapshot stores them. stop
 * swaps in an empty snapshot, after which publish returns at once.
 */
#include "desktop-services/sync/diagnostics.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

namespace tw::desktop::sync {

namespace types {

// Inherits the call operator of each lambda, so std::visit picks the handler by the type held. An
// alternative without a handler fails to compile, so a new event type forces both visits below to
// be extended.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

namespace {

// An absent value becomes null, so its key stays in the object. Strings and integers go into Json
// directly; another type needs a to_json overload.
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
    // Set before the loop so that an empty list is written as [] instead of leaving the key out.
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

// Writes the tag and then the fields of the held alternative alone. The tags differ from the
// activity kinds: an Error event is "sync-error" here, while to_text gives "error".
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

namespace diagnostics {

std::int64_t current_time_millis() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) {
    return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The length of the character at `at` when it ends a URL (white space, a
// double quote, "<" or ">"), else 0. White space is Unicode's White_Space set,
// matched on its UTF-8 bytes.
std::size_t url_stop_at(std::string_view text, std::size_t at) {
    static constexpr std::string_view kMultiByte[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    };
    const char c = text[at];
    if (std::string_view("\t\n\v\f\r \"<>").find(c) != std::string_view::npos) return 1;
    // The table entries all start with a byte of 0x80 or above, so other ASCII characters need no
    // search. The cast matters where char is signed, as such bytes would be negative there.
    if (static_cast<unsigned char>(c) < 0x80) return 0;
    for (std::string_view space : kMultiByte) {
        if (text.substr(at, space.size()) == space) return space.size();
    }
    return 0;
}

std::size_t count(std::string_view text, char c) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

}  // namespace

std::string redact_urls(std::string_view text) {
    std::string out;
    std::size_t copy = 0;
    std::size_t search = 0;
    for (;;) {
        const std::size_t i = text.find("://", search);
        if (i == std::string_view::npos) break;
        // The walk to the left stops at copy, the end of the last URL replaced, so no text is
        // taken twice and b - copy cannot underflow.
        std::size_t b = i;
        while (b > copy && is_scheme_char(text[b - 1])) --b;
        // Without a scheme that starts with a letter, the search resumes after this "://". copy
        // stays put, so the skipped text is still copied out later.
        if (b == i || !is_ascii_letter(text[b])) {
            search = i + 3;
            continue;
        }
        std::size_t e = i + 3;
        while (e < text.size() && url_stop_at(text, e) == 0) ++e;
        while (e > i + 3) {
            const char last = text[e - 1];
            const std::string_view rest = text.substr(i + 3, e - (i + 3));
            bool drop = false;
            if (last == '!' || last == ',' || last == '.' || last == ';') {
                drop = true;
            } else if (last == '\'') {
                drop = b > 0 && text[b - 1] == '\'';
            } else if (last == ')') {
                // A bracket opened inside the URL keeps its partner: "a.b/x_(y)" counts 1 and 1,
                // so nothing is dropped, while "a.b/x_(y))" loses one.
                drop = count(rest, '(') < count(rest, ')');
            } else if (last == ']') {
                drop = count(rest, '[') < count(rest, ']');
            } else if (last == '}') {
                drop = count(rest, '{') < count(rest, '}');
            }
            if (!drop) break;
            --e;
        }
        out.append(text.substr(copy, b - copy));
        out.append("[redacted URL]");
        copy = e;
        search = e;
    }
    out.append(text.substr(copy));
    return out;
}

std::string redact_userinfo(std::string_view text) {
    std::string out;
    std::size_t copy = 0;
    for (std::size_t i = text.find("://"); i != std::string_view::npos;
         i = text.find("://", i + 3)) {
        const std::size_t start = i + 3;
        std::size_t end = start;
        while (end < text.size() && url_stop_at(text, end) == 0 &&
               std::string_view("/?#").find(text[end]) == std::string_view::npos) {
            ++end;
        }
        // The last "@" counts, so a password that contains one is covered whole: "u:p@q@host"
        // becomes "[redacted]@host".
        const std::size_t at = text.substr(start, end - start).rfind('@');
        if (at == std::string_view::npos) continue;
        out.append(text.substr(copy, start - copy));
        out.append("[redacted]");
        // Copying resumes at the "@" itself, which is therefore kept. The searched part holds no
        // "/", so the next "://" cannot begin before this point.
        copy = start + at;
    }
    out.append(text.substr(copy));
    return out;
}

// Leaves the state alone; publish derives it from latestError afterwards.
void record_error(types::SyncDiagnosticsSnapshot& status, std::int64_t timestamp,
                  types::SyncActivityKind kind, std::string message) {
    std::string redacted = redact_urls(message);
    status.latestError = types::SyncDiagnosticError{timestamp, kind, redacted, std::nullopt};
    status.activity.insert(status.activity.begin(),
                           {timestamp, kind, std::move(redacted), std::nullopt, 0});
    // New entries go in at the front, so cutting the tail drops the oldest: the 101st insert
    // removes one.
    if (status.activity.size() > SyncDiagnostics::kActivityLimit)
        status.activity.resize(SyncDiagnostics::kActivityLimit);
}

}  // namespace diagnostics

namespace {

types::SyncDiagnosticsSnapshot starting_snapshot(std::int64_t now) {
    types::SyncDiagnosticsSnapshot snapshot;
    snapshot.state = types::SyncState::Starting;
    snapshot.activity.push_back(
        {now, types::SyncActivityKind::Started, "Sync started", std::nullopt, std::nullopt});
    return snapshot;
}

}  // namespace

// snapshots_ copies its first value from current_, so current_ must stay declared before it in the
// class. The first entry uses the system clock, whatever set_clock installs later, and the
// callback is not called for this snapshot.
SyncDiagnostics::SyncDiagnostics(std::string key, SyncDiagnosticsCallback callback)
    : key_(std::move(key)),
      callback_(std::move(callback)),
      clock_(diagnostics::current_time_millis),
      current_(starting_snapshot(diagnostics::current_time_millis())),
      snapshots_(current_) {}

std::shared_ptr<SyncDiagnostics> SyncDiagnostics::create(std::string key,
                                                         SyncDiagnosticsCallback callback) {
    return std::shared_ptr<SyncDiagnostics>(
        new SyncDiagnostics(std::move(key), std::move(callback)));
}

// Waits for a running publish, which thus finishes with the clock it began with. The function must
// not be empty, as publish calls it unchecked.
void SyncDiagnostics::set_clock(std::function<std::int64_t()> clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

// One lock spans the update, the choice of state and the sending, so threads that publish at once
// cannot interleave their snapshots. Handlers propose a state through base; the code after the
// visit decides whether it applies.
void SyncDiagnostics::publish(const types::SyncEvent& event) {
    using types::SyncActivityKind;
    using types::SyncState;
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    const std::int64_t now = clock_();
    auto& s = current_;
    auto log = [&](SyncActivityKind kind, std::string message, std::optional<std::string> path,
                   std::optional<std::int32_t> operations) {
        s.activity.insert(s.activity.begin(),
                          {now, kind, std::move(message), std::move(path), operations});
        if (s.activity.size() > kActivityLimit) s.activity.resize(kActivityLimit);
    };
    // The state this event moves to when no error or conflict is open.
    std::optional<SyncState> base;
    std::visit(
        types::Overloaded{
            [&](const types::event::Status& e) {
                s.progress = e.status;
                base = SyncState::Syncing;
            },
            [&](const types::event::SpaceSyncComplete& e) {
                // This is the one event that clears latestError, and it closes all conflicts too,
                // so the state always ends as Synced.
                s.progress.reset();
                s.lastSuccessAt = now;
                s.lastOperations = e.operations;
                s.latestError.reset();
                s.conflictPaths.clear();
                log(SyncActivityKind::SpaceSyncComplete, "Sync completed", std::nullopt,
                    e.operations);
                base = SyncState::Synced;
            },
            [&](const types::event::FileSyncComplete& e) {
                // Closes the conflict on this path even when 0 operations were needed; only the
                // log entry is left out then.
                std::erase(s.conflictPaths, e.path);
                if (e.operations > 0) {
                    log(SyncActivityKind::FileSyncComplete, "File sync completed", e.path,
                        e.operations);
                }
                base = SyncState::Synced;
            },
            [&](const types::event::Error& e) {
                diagnostics::record_error(s, now, SyncActivityKind::Error, e.message);
            },
            [&](const types::event::AuthError& e) {
                diagnostics::record_error(s, now, SyncActivityKind::AuthError, e.message);
            },
            [&](const types::event::Conflict& e) {
                // A path is listed once however often it conflicts, but each report is logged.
                if (std::find(s.conflictPaths.begin(), s.conflictPaths.end(), e.path) ==
                    s.conflictPaths.end()) {
                    s.conflictPaths.push_back(e.path);
                }
                log(SyncActivityKind::Conflict, "Sync conflict detected", e.path, std::nullopt);
            },
            [&](const types::event::SuppressedDeletion& e) {
                // base stays empty, so with no error or conflict open the state remains what it
                // was, for example Starting.
                log(SyncActivityKind::SuppressedDeletion, "Remote deletion suppressed", e.path,
                    std::nullopt);
            },
            [&](const types::event::LocalChange& e) {
                log(SyncActivityKind::LocalChange, "Local change detected", e.path, std::nullopt);
                base = SyncState::Syncing;
            },
        },
        event);
    // An error outranks conflicts, and conflicts outrank base. With a.txt and b.txt in conflict,
    // syncing a.txt proposes Synced, yet the state stays Conflict until b.txt syncs too.
    if (s.latestError) {
        s.state = s.latestError->kind == SyncActivityKind::AuthError ? SyncState::AuthError
                                                                     : SyncState::Error;
    } else if (!s.conflictPaths.empty()) {
        s.state = SyncState::Conflict;
    } else if (base) {
        s.state = *base;
    }
    events_.send(event);
    publish_snapshot_locked();
}

void SyncDiagnostics::stop() {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    // A new snapshot drops the progress, error, conflicts and log. Its default state is Disabled,
    // so Stopped has to be set afterwards.
    current_ = types::SyncDiagnosticsSnapshot{};
    current_.state = types::SyncState::Stopped;
    publish_snapshot_locked();
}

// The caller holds mutex_, which stays held during the callback. It is not recursive, so the
// callback must not call publish, stop or set_clock on this object; snapshot() does not take this
// mutex.
void SyncDiagnostics::publish_snapshot_locked() {
    snapshots_.send(current_);
    if (callback_) callback_(types::SyncDiagnosticsUpdate{key_, current_});
}

}  // namespace tw::desktop::sync
