// A history engine for tests of the space server that only need one to be
// there: its store has no repository and may not commit, so no thread runs
// and no git command is ever started; it counts saved files in its status
// version and announces the idle state.
#pragma once

#include <filesystem>
#include <memory>

#include "server/revisions/engine.hpp"

namespace tw::test {

std::shared_ptr<server::revisions::RevisionEngine> engine_without_history(
    const std::filesystem::path& folder = "/nonexistent");

}  // namespace tw::test
