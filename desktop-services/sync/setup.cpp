#include "desktop-services/sync/setup.hpp"

namespace tw::desktop::sync_setup {

std::expected<sync::types::SyncDiagnosticsSnapshot, std::string> sync_diagnostics_snapshot(
    const std::optional<SpaceEntry>& entry,
    const std::shared_ptr<sync::SyncDiagnostics>& diagnostics) {
    if (!entry) return std::unexpected(std::string("Space not found"));
    sync::types::SyncDiagnosticsSnapshot snapshot;
    if (!entry->sync.enabled) {
        snapshot.state = sync::types::SyncState::Disabled;
        return snapshot;
    }
    if (diagnostics) return diagnostics->snapshot();
    snapshot.state = sync::types::SyncState::Stopped;
    return snapshot;
}

}  // namespace tw::desktop::sync_setup
