// The dashboard's sync setup as far as the space commands need it: the
// first-sync preparation that may travel with "create_space" and
// "update_space" (`Preparation`), the one way dashboard commands store a
// space's sync settings and credential (`persist_sync`), and the stored
// credential of a space ("load_sync_credential").
//
// A preparation is first checked against the settings a command is about to
// store, and run only after those settings were stored with sync switched
// off, so a failed preparation never leaves sync switched on.
//
// The sync commands that reach a remote server ("connect_sync",
// "prepare_sync", "check_sync_status") hand their work to the sync setup
// (desktop-services/sync/setup.hpp), as a preparation does.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-backend/dashboard.hpp"
#include "desktop-services/space_registry.hpp"
#include "desktop-services/sync/types.hpp"

namespace tw::backend::dashboard {

// The request to prepare the first sync of a folder. Read only.
struct Preparation {
    std::string url;
    std::string credential;  // the credential text the preparation reaches the server with
    std::string authMethod;  // "none", "token", "browser" or "password"
    std::string folderPath;
    std::string strategy;  // "push", "pull" or "merge"
    std::string spaceIgnore;
    std::string syncIgnore;

    // Success when the preparation fits what the command is about to store.
    // Errors: "Sync preparation does not match the intended space
    // configuration" (folder, settings, ignore lines or strategy) and "Sync
    // preparation credential does not match the intended configuration".
    std::expected<void, std::string> validate(
        std::string_view folder, const desktop::sync::types::SyncConfig& sync,
        const desktop::SpaceEnvConfig& env,
        const std::optional<desktop::sync::types::StoredCredential>& credential) const;

    // Prepares the first sync, then stores `sync` (with its own "enabled") for
    // the space. Error: "Sync preparation failed; sync remains disabled: {}",
    // or the error of `persist_sync`.
    boost::asio::awaitable<std::expected<void, std::string>> run(
        desktop::sync::types::SyncConfig sync, std::string id) const;

    bool operator==(const Preparation&) const = default;
};

// An object with the seven keys, all required strings (other keys ignored),
// or an array of exactly seven strings in declaration order.
std::expected<Preparation, std::string> preparation_from_json(const Json& value);
// The same, null meaning absent.
std::expected<std::optional<Preparation>, std::string> optional_preparation(const Json& value);

// Stores the space's sync settings and credential: writes them to disk for
// the stopped space (space_reconfigure::persist_stopped), then mirrors the
// written settings into the registry entry. Errors: "Space not found" (also
// when the registry update finds no entry), or the reconfiguration's error.
boost::asio::awaitable<std::expected<void, std::string>> persist_sync(
    std::string id, desktop::sync::types::SyncConfig sync,
    std::optional<desktop::sync::types::StoredCredential> credential, bool clear_credential);

// The credential stored for the space's folder, none when nothing is stored.
// Errors: "Space not found"; "task failed: {}" when the read on the blocking
// pool ends abnormally.
boost::asio::awaitable<
    std::expected<std::optional<desktop::sync::types::StoredCredential>, std::string>>
load_stored_credential(std::string id);

// ---- Commands ----------------------------------------------------------------------

// "url", "auth" → the remote's RemoteConfig. Checks "/.ping" (redirects
// followed) and reads "/.config" (no redirect followed: a redirect there is a
// sign-in page), each within 10 seconds, on the awaiting task; a password
// sign-in runs on the blocking pool. Stores nothing.
boost::asio::awaitable<Outcome> connect_sync(const Json& args);
// "url", "credential", "authMethod", "folderPath", "strategy", "spaceIgnore",
// "syncIgnore" → null once the first sync is prepared.
boost::asio::awaitable<Outcome> prepare_sync(const Json& args);
// The same texts without "strategy" → the SyncStatusInfo of the folder.
boost::asio::awaitable<Outcome> check_sync_status(const Json& args);
// "id" → the stored credential as JSON, or null.
boost::asio::awaitable<Outcome> load_sync_credential(const Json& args);

}  // namespace tw::backend::dashboard
