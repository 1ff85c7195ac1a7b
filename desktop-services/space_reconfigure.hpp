// Changes to the sync settings and credential of a space that is not running.
//
// A space's sync settings live in its sync configuration file (sync/config),
// next to its stored credential and sync baseline; the registry keeps only a
// copy, which the caller updates after a successful change. The supervisor
// refuses such a change while the space runs, so no sync runtime of this
// process uses these files meanwhile; every file named here belongs to one
// space, so no lock is taken.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "desktop-services/space_registry.hpp"
#include "desktop-services/sync/types.hpp"

namespace tw::desktop::space_reconfigure {

// One change: the settings are written whole; the credential is stored when
// given; with `clear_credential` and no credential the stored one is removed.
struct SyncChange {
    sync::types::SyncConfig sync;
    std::optional<sync::types::StoredCredential> credential;
    bool clear_credential = false;
};

// For the entry's "folderPath" as stored, in this order: stores the
// credential (its error is returned at once and nothing else is done) or
// removes the stored one (outcome not looked at); when sync is off, forgets
// the baseline's local deletions not yet passed to the remote, so switching
// sync on again compares those files instead of deleting them remotely;
// writes the sync configuration file in place ("writing {path}: {os error}").
// Returns the settings written. Blocking.
std::expected<sync::types::SyncConfig, std::string> apply(const SpaceEntry& entry,
                                                          const SyncChange& change);

// `apply` on the blocking pool of the awaiting task's runtime; blocking work
// that ends abnormally gives "Failed to apply sync configuration: {}".
boost::asio::awaitable<std::expected<sync::types::SyncConfig, std::string>> persist_stopped(
    SpaceEntry entry, SyncChange change);

}  // namespace tw::desktop::space_reconfigure
