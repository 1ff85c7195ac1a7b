// The per-space files of desktop sync under the application data directory,
// each named by the SHA-256 of the space's folder path text: the sync
// configuration "sync/{hash}.json", the baseline "sync/{hash}_snapshot.json"
// and the stored credential "credentials/{hash}.json"; and the identity of a
// remote that a baseline records.
//
// Credentials are kept as files readable and writable by the owner only, in a
// folder of mode 0700, each replaced atomically. The functions are blocking
// and keep no state; every file belongs to one space, and the supervisor lets
// only one command change a stopped space's files at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-services/sync/types.hpp"

namespace tw::desktop::sync::config {

// Lowercase hexadecimal SHA-256 of the path text's bytes (64 characters).
std::string hash_space_path(std::string_view folder_path);

// "{app data}/sync/{hash}.json"; creates the folder "sync" (errors ignored
// here; they show at the write).
std::filesystem::path sync_config_path(std::string_view folder_path);
// The stored SyncConfig; the default (sync off) when the file is missing,
// unreadable or invalid. Never fails.
types::SyncConfig load_sync_config(std::string_view folder_path);
// Writes the indented form in place. Error: "writing {path}: {os error}".
std::expected<void, std::string> save_sync_config(std::string_view folder_path,
                                                  const types::SyncConfig& config);
// Removes the file; failures ignored.
void delete_sync_config(std::string_view folder_path);

// "{app data}/credentials/{hash}.json".
std::filesystem::path credential_path(std::string_view folder_path);
// The stored credential text, or none (missing or unreadable).
std::optional<std::string> load_credential(std::string_view folder_path);
// None when nothing is stored; a text that reads as a StoredCredential gives
// it; any other text is a bare token (method "token", the whole text).
std::optional<types::StoredCredential> load_auth_credential(std::string_view folder_path);
// Stores the compact JSON text, replacing any earlier credential.
std::expected<void, std::string> store_auth_credential(std::string_view folder_path,
                                                       const types::StoredCredential& credential);
// Removes the stored credential; a missing one is success.
std::expected<void, std::string> delete_credential(std::string_view folder_path);

// Removes the baseline file; a missing file or any failure is ignored.
void delete_snapshot(std::string_view folder_path);
// Forgets the baseline's local deletions that have not reached the remote
// (logged with their number), so re-enabling sync compares those files
// instead of deleting them remotely.
void clear_pending_deletes(std::string_view folder_path);

// The address trimmed of white space and trailing "/", with the scheme and
// the host part (up to the first "/" after "://") in lower case and the path
// unchanged; an address without "://" lowered as a whole.
std::string remote_identity(std::string_view remote_url);

struct IdentityReconcile {
    enum class Kind {
        Stamped,    // the baseline had no identity (or did not exist) and now records this remote's
        Unchanged,  // the identity matches
        Discarded,  // the baseline named another remote (`previous`) and was replaced or removed
        Failed,     // the stale baseline could be neither replaced nor removed
    };
    Kind kind = Kind::Unchanged;
    std::string previous;  // Discarded and Failed: the identity the baseline named
};

// Makes the baseline at `path` belong to the remote of `config`. Logs its
// own write errors.
IdentityReconcile reconcile_snapshot_identity_at(const std::filesystem::path& path,
                                                 const types::SyncConfig& config);

}  // namespace tw::desktop::sync::config

namespace tw::desktop::sync::manager {

// "{app data}/sync/{hash}_snapshot.json".
std::filesystem::path snapshot_path_for_space(std::string_view folder_path);
// The baseline; empty (no identity) when missing, unreadable or invalid.
types::SyncSnapshot load_snapshot_from_path(const std::filesystem::path& path);
// Creates the parent folders and replaces the file with the compact text.
// The file is replaced atomically, so a crash never leaves a torn baseline.
std::expected<void, common::IoError> save_snapshot_to_path(const std::filesystem::path& path,
                                                           const types::SyncSnapshot& snapshot);

}  // namespace tw::desktop::sync::manager
