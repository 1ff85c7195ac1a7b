#include "server/watcher.hpp"

#include "server-common/strict_json.hpp"

namespace tw::server {

std::string_view fs_action_name(FsAction action) {
    switch (action) {
        case FsAction::Change:
            return "change";
        case FsAction::Delete:
            return "delete";
        case FsAction::Resync:
            return "resync";
    }
    return "change";
}

FsEvent FsEvent::resync() { return FsEvent{"", FsAction::Resync, 0, std::nullopt, std::nullopt}; }

nlohmann::ordered_json to_json(const EventRevision& revision) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["algorithm"] = revision.algorithm;
    j["hash"] = revision.hash;
    j["size"] = revision.size;
    j["lastModified"] = revision.lastModified;
    return j;
}

nlohmann::ordered_json to_json(const EventOrigin& origin) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["kind"] = origin.kind == EventOriginKind::User ? "user" : "external";
    if (origin.displayName) j["displayName"] = *origin.displayName;
    if (origin.clientId) j["clientId"] = *origin.clientId;
    if (origin.source) j["source"] = *origin.source;
    return j;
}

nlohmann::ordered_json to_json(const FsEvent& event) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = event.name;
    j["action"] = fs_action_name(event.action);
    j["lastModified"] = event.lastModified;
    if (event.revision) j["revision"] = to_json(*event.revision);
    if (event.origin) j["origin"] = to_json(*event.origin);
    return j;
}

std::string to_json_text(const FsEvent& event) { return common::json::to_compact(to_json(event)); }

}  // namespace tw::server
