/*
 * Applies a sync change to a stopped space's own files, credential before settings, either
 * directly on the calling thread or as a job on the blocking pool.
 */
#include "desktop-services/space_reconfigure.hpp"

#include <fmt/format.h>

#include "desktop-services/sync/config.hpp"
#include "server/async/blocking.hpp"

namespace tw::desktop::space_reconfigure {

std::expected<sync::types::SyncConfig, std::string> apply(const SpaceEntry& entry,
                                                          const SyncChange& change) {
    const std::string& folder = entry.folderPath;
    if (change.credential) {
        if (auto stored = sync::config::store_auth_credential(folder, *change.credential); !stored)
            return std::unexpected(stored.error());
    } else if (change.clear_credential) {
        (void)sync::config::delete_credential(folder);
    }
    // There is no rollback: if the save below fails, the credential change and the forgotten
    // deletions stay in effect.
    if (!change.sync.enabled) sync::config::clear_pending_deletes(folder);
    if (auto saved = sync::config::save_sync_config(folder, change.sync); !saved)
        return std::unexpected(saved.error());
    return change.sync;
}

boost::asio::awaitable<std::expected<sync::types::SyncConfig, std::string>> persist_stopped(
    SpaceEntry entry, SyncChange change) {
    auto job = [entry = std::move(entry), change = std::move(change)] {
        return apply(entry, change);
    };
    // Errors come in two layers: the outer one is the blocking call's own, the inner one is what
    // apply returned and passes through unchanged.
    auto done = co_await server::async::run_blocking(std::move(job));
    if (!done)
        co_return std::unexpected(
            fmt::format("Failed to apply sync configuration: {}", done.error().message()));
    co_return std::move(*done);
}

}  // namespace tw::desktop::space_reconfigure
