// The per-space files of desktop sync under the application data directory,
// each named by the SHA-256 of the space's folder path text: the sync
// configuration "sync/{hash}.json", the baseline "sync/{hash}_snapshot.json"
// and the stored credential "credentials/{hash}.json"; and the identity of a
// remote that a baseline records.
//
// Every file is replaced durably: written to a temporary sibling, flushed,
// renamed over the old one and the folder flushed, so a crash or power loss
// leaves the old or the new version. Credentials are kept encrypted, in files
// readable and writable by the owner only, in a folder of mode 0700. The functions are blocking
// and keep no state; every file belongs to one space, and the supervisor lets
// only one command change a stopped space's files at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-services/platform/secret_store.hpp"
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
// Replaces the file with the indented form durably (temporary sibling,
// flushed, renamed, folder flushed), so a crash leaves the old or the new
// settings, never a cut-short file that would read as sync off.
// Error: "writing {path}: {os error}".
std::expected<void, std::string> save_sync_config(std::string_view folder_path,
                                                  const types::SyncConfig& config);
// Removes the file; failures ignored.
void delete_sync_config(std::string_view folder_path);

// "{app data}/credentials/{hash}.json"; creates the folder "credentials"
// (mode 0700; errors ignored here, they show at the write).
std::filesystem::path credential_path(std::string_view folder_path);
// The account key of the earlier Keychain entries of a space: the SipHash-1-3
// (keys 0) of the path's bytes and a 0xFF byte, in hexadecimal without
// leading zeros. Only read (and migrated) and deleted, never written.
std::string legacy_keyring_key(std::string_view folder_path);

// Where a credential lives: with TW_APP_DATA set and not empty, in the
// credential file; otherwise in the platform's credential store (service
// "tarnwick-sync", account "space-{hash}"). The overloads with a store use
// that one instead of the platform's.
//
// A credential file holds the text encrypted with the key file beside the
// registry's folder (one AES-256-GCM line), replaced durably with mode 0600.
// Without a usable key file the text is stored plain, with a warning. A plain
// file written before encryption is still read, and is encrypted by the next
// store.

// The stored credential text, or none: missing, unreadable, not UTF-8, or an
// encrypted line that does not decrypt. From the platform store, a secret
// still filed under the legacy account is copied to the stable one (and the
// legacy item deleted once the copy succeeded).
std::optional<std::string> load_credential(std::string_view folder_path);
std::optional<std::string> load_credential(std::string_view folder_path,
                                           platform::SecretStore& store);
// None when nothing is stored, or when the text opens a JSON object ("{")
// that is not a valid StoredCredential (a damaged record is never sent as a
// token); a valid record gives it; any other text is a bare token (method
// "token", the whole text).
std::optional<types::StoredCredential> load_auth_credential(std::string_view folder_path);
std::optional<types::StoredCredential> load_auth_credential(std::string_view folder_path,
                                                            platform::SecretStore& store);
// Stores the text, replacing any earlier credential. Error: "Could not store
// credential: {error}", or the platform store's text.
std::expected<void, std::string> store_credential(std::string_view folder_path,
                                                  std::string_view text);
std::expected<void, std::string> store_credential(std::string_view folder_path,
                                                  std::string_view text,
                                                  platform::SecretStore& store);
// Stores the compact JSON text of the record.
std::expected<void, std::string> store_auth_credential(std::string_view folder_path,
                                                       const types::StoredCredential& credential);
std::expected<void, std::string> store_auth_credential(std::string_view folder_path,
                                                       const types::StoredCredential& credential,
                                                       platform::SecretStore& store);
// Removes the stored credential (from the store: the stable and the legacy
// item); a missing one is success.
std::expected<void, std::string> delete_credential(std::string_view folder_path);
std::expected<void, std::string> delete_credential(std::string_view folder_path,
                                                   platform::SecretStore& store);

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
// Creates the parent folders and replaces the file durably with the compact
// text, so a crash never leaves a torn baseline.
std::expected<void, common::IoError> save_snapshot_to_path(const std::filesystem::path& path,
                                                           const types::SyncSnapshot& snapshot);

}  // namespace tw::desktop::sync::manager
