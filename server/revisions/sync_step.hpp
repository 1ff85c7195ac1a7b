// One step of synchronising a space repository with its git remote: fetch
// the branch the checked-out branch follows, merge what arrived (joining
// unrelated histories only with a recorded consent, capturing conflicts for
// the conflict workflow) and push local commits. The caller owns the
// schedule and serialises steps on one repository; the step keeps no state.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "server/revisions/git.hpp"
#include "server/revisions/sync.hpp"

namespace tw::server {
class FsGuard;
}

namespace tw::server::revisions::sync {

// The git-remote settings of a space (see keys.hpp for the folder layout).
struct RemoteSettings {
    std::filesystem::path folder;  // the settings folder
    std::string connection;        // the connection name, a file name
    bool managed_key = false;      // managed-key mode instead of the user's ssh

    bool operator==(const RemoteSettings&) const = default;
};

// The answer of a successful step.
struct Idle {
    bool operator==(const Idle&) const = default;
};
struct Merged {
    bool operator==(const Merged&) const = default;
};
struct Pushed {
    bool operator==(const Pushed&) const = default;
};
struct MergedAndPushed {
    bool operator==(const MergedAndPushed&) const = default;
};
struct Conflicted {
    std::vector<std::string> paths;  // display paths of the unmerged entries
    bool operator==(const Conflicted&) const = default;
};
using TickOutcome = std::variant<Idle, Merged, Pushed, MergedAndPushed, Conflicted>;

// One step. `env` is used for "fetch" and "push" (in managed-key mode the
// answer of keys::checked_envs_for_mode, so these go through the managed
// transport). `allow_unrelated` counts only without settings; with settings
// a valid consent file allows one merge of unrelated histories and is
// deleted by the merge attempt. With a guard, its gate is held exclusively
// from the consent check until the merge and any conflict capture are done.
// Merge commits are made by "Tarnwick" with the committer address.
SyncResult<TickOutcome> tick_once(const std::filesystem::path& repo, const git::EnvList& env,
                                  bool allow_unrelated, FsGuard* guard,
                                  const std::optional<RemoteSettings>& settings);

// tick_once, repeated once when it fails with PushRejected.
SyncResult<TickOutcome> tick_guarded(const std::filesystem::path& repo, const git::EnvList& env,
                                     bool allow_unrelated, FsGuard* guard,
                                     const std::optional<RemoteSettings>& settings);

// Display paths of the unmerged entries; empty when they cannot be listed.
std::vector<std::string> unmerged_paths(const std::filesystem::path& repo);

}  // namespace tw::server::revisions::sync
