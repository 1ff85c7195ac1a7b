// File watcher of a space: file-system notifications for the space folder
// become debounced, attributed change events (`FsEvent`) on a broadcast
// channel read by the event streams of clients, the history engine and the
// sync bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tw::server {

enum class FsAction { Change, Delete, Resync };

// "change", "delete" or "resync".
std::string_view fs_action_name(FsAction action);

// The content revision of a file after a change.
struct EventRevision {
    std::string algorithm = "sha256";
    std::string hash;  // lowercase hexadecimal SHA-256 of the content
    std::int64_t size = 0;
    std::int64_t lastModified = 0;  // ms since the Unix epoch

    bool operator==(const EventRevision&) const = default;
};

enum class EventOriginKind { User, External };

// Who made a change: a client of this server (`User`) or anything else.
struct EventOrigin {
    std::optional<std::string> displayName;
    // Kept for the history engine's attribution; never written to JSON.
    std::optional<std::string> email;
    std::optional<std::string> clientId;
    std::optional<std::string> source;
    EventOriginKind kind = EventOriginKind::External;

    bool operator==(const EventOrigin&) const = default;
};

// One file change of a space.
struct FsEvent {
    std::string name;  // space-relative, '/'-separated; empty for a resync
    FsAction action = FsAction::Change;
    std::int64_t lastModified = 0;  // of the file for "change"; 0 otherwise
    std::optional<EventRevision> revision;
    std::optional<EventOrigin> origin;

    // {"name":"","action":"resync","lastModified":0}: tells clients to re-list
    // the space.
    static FsEvent resync();

    bool operator==(const FsEvent&) const = default;
};

// JSON objects with the keys in wire order; absent optional keys are omitted
// and the origin's e-mail is never written.
nlohmann::ordered_json to_json(const EventRevision& revision);
nlohmann::ordered_json to_json(const EventOrigin& origin);
nlohmann::ordered_json to_json(const FsEvent& event);
// Compact JSON text of an event, as sent on the event stream.
std::string to_json_text(const FsEvent& event);

}  // namespace tw::server
