/*
 * Holds one process-wide probe table behind a mutex, filled with the defaults on first use unless
 * a table was installed before.
 */
#include "desktop-services/git_probes.hpp"

#include <memory>
#include <mutex>

#include "server/revisions/git.hpp"
#include "server/revisions/store.hpp"

namespace tw::desktop::git_probes {

namespace {

std::mutex g_mutex;
std::shared_ptr<const GitProbes> g_probes;

}  // namespace

GitProbes default_probes() {
    return GitProbes{
        .available = [] { return server::revisions::git::available(); },
        .discover_repo_root = server::revisions::store::discover_repo_root,
    };
}

GitProbes current() {
    std::lock_guard lock(g_mutex);
    if (!g_probes) g_probes = std::make_shared<const GitProbes>(default_probes());
    // The table is copied under the lock, so the caller runs its probes unlocked and a later
    // install leaves that copy unchanged.
    return *g_probes;
}

void install(GitProbes probes) {
    std::lock_guard lock(g_mutex);
    g_probes = std::make_shared<const GitProbes>(std::move(probes));
}

}  // namespace tw::desktop::git_probes
