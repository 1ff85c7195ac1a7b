/*
 * Builds a RevisionStore on the given folder, in managed mode but with its optional argument left
 * empty, and starts a RevisionEngine on it with fixed durations, so that a test needs no settings
 * of its own.
 */
#include "support/revision_engine.hpp"

#include <chrono>
#include <optional>

#include "server-common/boot_config.hpp"
#include "server/revisions/store.hpp"

namespace tw::test {

std::shared_ptr<server::revisions::RevisionEngine> engine_without_history(
    const std::filesystem::path& folder) {
    using namespace std::chrono_literals;
    auto store = std::make_shared<server::revisions::RevisionStore>(folder, std::nullopt, false,
                                                                    common::RevisionsMode::Managed);
    return server::revisions::RevisionEngine::start(store, std::nullopt, 30s, 300s, 3600s, 60s,
                                                    std::nullopt);
}

}  // namespace tw::test
