/*
 * Converts the sync records to and from JSON values and text. Writers build an object member by
 * member; readers first check that the value is an object, then pull the members out one by one
 * and return at the first error. The text readers parse strictly and pass the parsed value to the
 * matching value reader, so both entry points apply the same rules. The baseline snapshot has a
 * text form only, and its maps are read through one shared helper that is given the conversion for
 * a single value. Nothing is kept between calls.
 */
#include "desktop-services/sync/types.hpp"

#include <fmt/format.h>

#include "desktop-services/json_record.hpp"

namespace tw::desktop::sync::types {

namespace json = common::json;
using json_record::bool_or;
using json_record::i64_or;
using json_record::string_or;

namespace {

// Reads a map member ("key": {path: value}) with `convert` for every value;
// an absent member leaves `out` empty.
template <class Map, class Convert>
std::expected<void, std::string> read_map(const Json& object, std::string_view key, Map& out,
                                          Convert convert) {
    // A missing key is no error here, so a caller that needs the key must test for it first, as
    // sync_snapshot_from_text does for "files".
    auto it = object.find(std::string(key));
    if (it == object.end()) return {};
    // JSON null is not an object, so "key": null is refused although a missing key passes.
    if (!it->is_object()) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected a map", json_record::describe(*it)));
    }
    // Stops at the first value that does not convert. Entries already moved into `out` stay there,
    // so the caller has to drop the whole record on an error.
    for (const auto& [path, value] : it->items()) {
        auto converted = convert(value);
        if (!converted) return std::unexpected(converted.error());
        out.insert_or_assign(path, std::move(*converted));
    }
    return {};
}

// Has the shape read_map expects of a converter, and also checks the elements of "deletedPaths".
// The type is tested before the get so that a wrong type comes back as an error value with a
// readable text.
std::expected<std::string, std::string> as_string(const Json& value) {
    if (!value.is_string()) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected a string", json_record::describe(value)));
    }
    return value.get<std::string>();
}

}  // namespace

Json to_json(const SyncConfig& config) {
    Json j = Json::object();
    j["enabled"] = config.enabled;
    j["remoteUrl"] = config.remoteUrl;
    j["authMethod"] = config.authMethod;
    // An empty text and a missing key mean the same to the reader, so dropping the key loses
    // nothing on a round trip.
    if (!config.username.empty()) j["username"] = config.username;
    if (!config.ignore.empty()) j["ignore"] = config.ignore;
    return j;
}

std::string to_pretty_text(const SyncConfig& config) { return json::to_pretty(to_json(config)); }

std::expected<SyncConfig, std::string> sync_config_from_json(const Json& value) {
    // Comes before the field reads so that an array or a number is reported as the wrong kind of
    // value and not as a missing field.
    TW_TRY_CHECK(json_record::expect_struct(value, "struct SyncConfig"));
    SyncConfig config;
    config.enabled = TW_TRY_FIELD(json::get_bool(value, "enabled"));
    config.remoteUrl = TW_TRY_FIELD(json::get_string(value, "remoteUrl"));
    // Written always but optional on read: {"enabled":true,"remoteUrl":"u"} loads with authMethod,
    // username and ignore all empty.
    config.authMethod = TW_TRY_FIELD(string_or(value, "authMethod"));
    config.username = TW_TRY_FIELD(string_or(value, "username"));
    config.ignore = TW_TRY_FIELD(string_or(value, "ignore"));
    return config;
}

std::expected<SyncConfig, std::string> sync_config_from_text(std::string_view text) {
    auto value = json::parse_strict(text);
    // Syntax errors are passed on as they are, in the same string type as field errors, so a
    // caller can tell the two apart by their text alone.
    if (!value) return std::unexpected(value.error());
    return sync_config_from_json(*value);
}

std::expected<AuthConfig, std::string> auth_config_from_json(const Json& value) {
    TW_TRY_CHECK(json_record::expect_struct(value, "struct AuthConfig"));
    AuthConfig config;
    // Any text is accepted as the method. The other members may be absent whatever it says, so
    // code that uses the record decides which of them it needs.
    config.method = TW_TRY_FIELD(json::get_string(value, "method"));
    config.credential = TW_TRY_FIELD(string_or(value, "credential"));
    config.username = TW_TRY_FIELD(string_or(value, "username"));
    config.password = TW_TRY_FIELD(string_or(value, "password"));
    return config;
}

Json to_json(const StoredCredential& credential) {
    Json j = Json::object();
    j["method"] = credential.method;
    if (!credential.token.empty()) j["token"] = credential.token;
    if (!credential.username.empty()) j["username"] = credential.username;
    if (!credential.password.empty()) j["password"] = credential.password;
    if (!credential.refreshToken.empty()) j["refreshToken"] = credential.refreshToken;
    // Only an exact 0 is dropped; a time in the past, even a negative one, is written.
    if (credential.expiresAt != 0) j["expiresAt"] = credential.expiresAt;
    return j;
}

Json to_json(const std::optional<StoredCredential>& credential) {
    // Dereferencing gives a plain StoredCredential, which selects the overload above, so this does
    // not call itself.
    return credential ? to_json(*credential) : Json(nullptr);
}

std::string to_compact_text(const StoredCredential& credential) {
    return json::to_compact(to_json(credential));
}

std::expected<StoredCredential, std::string> stored_credential_from_json(const Json& value) {
    TW_TRY_CHECK(json_record::expect_struct(value, "struct StoredCredential"));
    StoredCredential credential;
    credential.method = TW_TRY_FIELD(json::get_string(value, "method"));
    credential.token = TW_TRY_FIELD(string_or(value, "token"));
    credential.username = TW_TRY_FIELD(string_or(value, "username"));
    credential.password = TW_TRY_FIELD(string_or(value, "password"));
    credential.refreshToken = TW_TRY_FIELD(string_or(value, "refreshToken"));
    // The default of 0 mirrors the writer, which leaves the key out for 0.
    credential.expiresAt = TW_TRY_FIELD(i64_or(value, "expiresAt", 0));
    return credential;
}

std::expected<StoredCredential, std::string> stored_credential_from_text(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value) return std::unexpected(value.error());
    // The text "null" fails here, although the optional overload of to_json can produce that
    // value: this reader wants an object.
    return stored_credential_from_json(*value);
}

Json to_json(const RemoteConfig& config) {
    Json j = Json::object();
    j["indexPage"] = config.indexPage;
    j["readOnly"] = config.readOnly;
    j["spaceName"] = config.spaceName;
    j["credential"] = config.credential;
    return j;
}

Json to_json(const SyncStatusInfo& info) {
    Json j = Json::object();
    j["localFileCount"] = info.localFileCount;
    j["remoteFileCount"] = info.remoteFileCount;
    j["hasMatchingBaseline"] = info.hasMatchingBaseline;
    return j;
}

std::string to_compact_text(const SyncSnapshot& snapshot) {
    Json j = Json::object();
    // Starts as an explicit empty object. A default Json would be null, and an empty map written
    // as null would be refused by read_map on the way back. The other maps below start the same
    // way.
    Json files = Json::object();
    for (const auto& [path, times] : snapshot.files)
        files[path] = Json::array({times.first, times.second});
    j["files"] = std::move(files);
    Json non_synced = Json::object();
    for (const auto& [path, meta] : snapshot.nonSyncedFiles)
        non_synced[path] = common::file_meta_to_json(meta);
    j["nonSyncedFiles"] = std::move(non_synced);
    // An explicit array for the same reason: with no deletions the text must hold [], not null.
    Json deleted = Json::array();
    for (const auto& path : snapshot.deletedPaths) deleted.push_back(path);
    j["deletedPaths"] = std::move(deleted);
    Json read_only = Json::object();
    for (const auto& [path, time] : snapshot.readOnlyPaths) read_only[path] = time;
    j["readOnlyPaths"] = std::move(read_only);
    Json remote = Json::object();
    for (const auto& [path, hash] : snapshot.remoteHashes) remote[path] = hash;
    j["remoteHashes"] = std::move(remote);
    Json base = Json::object();
    for (const auto& [path, hash] : snapshot.baseHashes) base[path] = hash;
    j["baseHashes"] = std::move(base);
    // Left out when there is none; the reader takes a missing key and null alike.
    if (snapshot.remoteIdentity) j["remoteIdentity"] = *snapshot.remoteIdentity;
    return json::to_compact(j);
}

std::expected<SyncSnapshot, std::string> sync_snapshot_from_text(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return std::unexpected(parsed.error());
    const Json& value = *parsed;
    TW_TRY_CHECK(json_record::expect_struct(value, "struct SyncSnapshot"));
    // read_map would take a missing "files" for an empty map, so the required key is tested here.
    // The other members have no such test: {"files":{}} loads as an empty snapshot.
    if (!value.contains("files")) return std::unexpected(std::string("missing field `files`"));

    SyncSnapshot snapshot;
    TW_TRY_CHECK(read_map(
        value, "files", snapshot.files,
        [](const Json& v) -> std::expected<std::pair<std::int64_t, std::int64_t>, std::string> {
            // A value such as [1000] fails with "invalid value: sequence of length 1, expected a
            // tuple of size 2". The size test also guards the two index accesses below.
            if (!v.is_array() || v.size() != 2) {
                return std::unexpected(
                    fmt::format("invalid value: {}, expected a tuple of size 2",
                                v.is_array() ? fmt::format("sequence of length {}", v.size())
                                             : json_record::describe(v)));
            }
            // Position carries the meaning: the local time comes first and the remote time second,
            // as the writer puts them. [1000,2000] becomes local 1000, remote 2000.
            auto local = json::as_i64(v[0]);
            if (!local) return std::unexpected(local.error());
            auto remote = json::as_i64(v[1]);
            if (!remote) return std::unexpected(remote.error());
            return std::pair{*local, *remote};
        }));
    TW_TRY_CHECK(
        read_map(value, "nonSyncedFiles", snapshot.nonSyncedFiles, common::file_meta_from_json));
    if (auto it = value.find("deletedPaths"); it != value.end()) {
        if (!it->is_array()) {
            return std::unexpected(
                fmt::format("invalid type: {}, expected a sequence", json_record::describe(*it)));
        }
        // The set folds duplicates, so ["a","a"] gives one path. One element that is not a string
        // fails the whole read.
        for (const auto& path : *it) snapshot.deletedPaths.insert(TW_TRY_FIELD(as_string(path)));
    }
    TW_TRY_CHECK(read_map(value, "readOnlyPaths", snapshot.readOnlyPaths, json::as_i64));
    TW_TRY_CHECK(read_map(value, "remoteHashes", snapshot.remoteHashes, as_string));
    TW_TRY_CHECK(read_map(value, "baseHashes", snapshot.baseHashes, as_string));
    snapshot.remoteIdentity = TW_TRY_FIELD(json::optional_string(value, "remoteIdentity"));
    return snapshot;
}

}  // namespace tw::desktop::sync::types
