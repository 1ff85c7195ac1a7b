// The dashboard commands that manage the set of spaces: list them, register a
// new space on a local folder ("create_space"), register an empty folder as
// the local copy of a remote space the user signed in to ("join_space"),
// change or remove a space, inspect a folder, and read or set the meta space.
//
// Registry changes go through the registry operations; sync settings and
// credentials only through `persist_sync`, which keeps the sync
// configuration file, the stored credential and the registry's copy
// together. A new space is registered without them and they are stored
// afterwards; if that fails the registration is undone, so a space is never
// left registered with sync settings that were not written. With a
// preparation, sync is stored switched off first and switched on only by a
// successful preparation.
//
// The supervisor has already refused "update_space" and "delete_space" while
// the space runs and "set_meta_space" while any space runs. Everything runs
// on the supervisor's task except the sync file work, awaited on the
// blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "desktop-backend/dashboard.hpp"
#include "desktop-services/space_registry.hpp"

namespace tw::backend::dashboard {

// The registered spaces with a local folder, the built-in Help entry
// included; single-file spaces and entries without a folder left out.
Outcome list_spaces(const Json& args);
// "entry" (NewSpace), "prepare" (optional Preparation) → the new SpaceEntry as
// stored afterwards, or null. The folder is created with its parents.
boost::asio::awaitable<Outcome> create_space(const Json& args);
// "entry" (NewSpace), no "prepare" key at all → the new SpaceEntry, or null.
boost::asio::awaitable<Outcome> join_space(const Json& args);
// "id", "updates" (SpaceUpdate), "prepare" (optional Preparation) → null.
// A registry update that fails answers the registry's error (the lock's or
// the save's text), "Space not found" only for an id no longer stored.
boost::asio::awaitable<Outcome> update_space(const Json& args);
// "id" → null; the sync files of the space are deleted, its folder never.
boost::asio::awaitable<Outcome> delete_space(const Json& args);
// "path" → FolderStatus.
Outcome check_folder(const Json& args);
// → the meta space id, or null.
Outcome get_meta_space_id(const Json& args);
// "spaceId" (optional text; absent or null clears the setting) → null, or
// the save's error text (the setting is then unchanged).
Outcome set_meta_space(const Json& args);

// The checks of a join request, first failure wins: "Sync is required to join
// a space", "Browser sign-in is required to join a space", "Join requires a
// signed-in server space", "Choose an existing empty folder", "Cannot read
// local folder: {}", "Choose an empty folder", the canonicalisation's error,
// "This folder is already registered as a space".
std::expected<void, std::string> validate_join_entry(const desktop::NewSpace& entry);

}  // namespace tw::backend::dashboard
