// The records of desktop sync that travel between the shell's dashboard, the
// registry, the per-space sync files and the sync runtime: the sync settings
// of a space, the sign-in data the dashboard hands over, the sign-in material
// kept for a synced space, what was learned about a remote, the comparison of
// a folder with a remote, and the sync baseline.
//
// Each record has one JSON form wherever it travels. Readers take values
// produced by the strict reader (a key given twice is refused there), skip
// keys they do not know, and fail with "missing field `{}`" for an absent
// required key, a type error for a wrong JSON type (null included, unless the
// field is optional), and "invalid type: ..., expected struct {Record}" when
// the value is not an object. A failed read yields no record at all.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "server-common/strict_json.hpp"
#include "server-common/types.hpp"

namespace tw::desktop::sync::types {

using Json = common::json::Json;

// The sync settings of one space. Default: sync off, every text empty.
struct SyncConfig {
    bool enabled = false;    // required on read
    std::string remoteUrl;   // required on read
    std::string authMethod;  // "none", "password", "token", "browser" (or empty)
    std::string username;    // written only when not empty
    std::string ignore;      // gitignore-syntax patterns; written only when not empty

    bool operator==(const SyncConfig&) const = default;
};

// Sign-in data given by the dashboard when it connects to a remote. Read only.
struct AuthConfig {
    std::string method;      // required
    std::string credential;  // access token for "token" and "browser"
    std::string username;
    std::string password;

    bool operator==(const AuthConfig&) const = default;
};

// The sign-in material kept for a synced space. Every member but "method" is
// written only when it is not empty (not 0 for expiresAt).
struct StoredCredential {
    std::string method;  // required
    std::string token;
    std::string username;
    std::string password;
    std::string refreshToken;
    std::int64_t expiresAt = 0;  // seconds since the Unix epoch; 0 = no expiry recorded

    bool operator==(const StoredCredential&) const = default;
};

// What was learned about a remote space while connecting to it. Written only.
struct RemoteConfig {
    std::string indexPage;
    bool readOnly = false;
    std::string spaceName;
    std::string credential;
};

// A local folder compared with a remote space. Written only.
struct SyncStatusInfo {
    std::uint64_t localFileCount = 0;
    std::uint64_t remoteFileCount = 0;
    bool hasMatchingBaseline = false;
};

// The sync baseline of a space: what sync knew about every path when the
// local folder and the remote last agreed.
struct SyncSnapshot {
    // path -> (local lastModified, remote lastModified), ms since the epoch
    std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> files;
    std::unordered_map<std::string, common::FileMeta> nonSyncedFiles;
    // local deletions not yet passed to the remote
    std::unordered_set<std::string> deletedPaths;
    // path -> local lastModified of the version the remote refused as read-only
    std::unordered_map<std::string, std::int64_t> readOnlyPaths;
    std::unordered_map<std::string, std::string> remoteHashes;
    std::unordered_map<std::string, std::string> baseHashes;
    std::optional<std::string> remoteIdentity;

    bool operator==(const SyncSnapshot&) const = default;
};

// SyncConfig: "enabled", "remoteUrl", "authMethod" always; "username",
// "ignore" when not empty.
Json to_json(const SyncConfig& config);
// The indented text form (two spaces per level, no final line feed).
std::string to_pretty_text(const SyncConfig& config);
std::expected<SyncConfig, std::string> sync_config_from_json(const Json& value);
// From text: white space around the value allowed, nothing else after it.
std::expected<SyncConfig, std::string> sync_config_from_text(std::string_view text);

std::expected<AuthConfig, std::string> auth_config_from_json(const Json& value);

Json to_json(const StoredCredential& credential);
// null for none.
Json to_json(const std::optional<StoredCredential>& credential);
// The compact text kept in the credential store.
std::string to_compact_text(const StoredCredential& credential);
std::expected<StoredCredential, std::string> stored_credential_from_json(const Json& value);
std::expected<StoredCredential, std::string> stored_credential_from_text(std::string_view text);

// All four keys, always.
Json to_json(const RemoteConfig& config);
// All three keys, always.
Json to_json(const SyncStatusInfo& info);

// Compact text: "files", "nonSyncedFiles", "deletedPaths", "readOnlyPaths",
// "remoteHashes", "baseHashes" always (possibly empty), "remoteIdentity" last
// and only when present. Entries inside the maps come in no promised order.
std::string to_compact_text(const SyncSnapshot& snapshot);
// "files" is required; every "files" value is an array of exactly two
// signed 64-bit integers; "remoteIdentity" null reads as none.
std::expected<SyncSnapshot, std::string> sync_snapshot_from_text(std::string_view text);

}  // namespace tw::desktop::sync::types
