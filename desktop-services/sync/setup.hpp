// Sync setup as the dashboard sees it: the diagnostics snapshot of one space.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "desktop-services/space_registry.hpp"
#include "desktop-services/sync/diagnostics.hpp"

namespace tw::desktop::sync_setup {

// The sync diagnostics of a space: "Space not found" without an entry; an
// empty snapshot in the state "disabled" when its sync is off; a copy of the
// live snapshot when the running space has diagnostics; otherwise (sync on,
// space not running) an empty snapshot in the state "stopped".
std::expected<sync::types::SyncDiagnosticsSnapshot, std::string> sync_diagnostics_snapshot(
    const std::optional<SpaceEntry>& entry,
    const std::shared_ptr<sync::SyncDiagnostics>& diagnostics);

}  // namespace tw::desktop::sync_setup
