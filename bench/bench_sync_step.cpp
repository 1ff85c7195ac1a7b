// A git remote sync step with nothing to do (ambient mode, file:// remote)
// beside the same "fetch" and "rev-list" run directly, in one run:
// - a bare remote with one commit and a clone of it, in step;
// - one untimed warm-up round, then three rounds, each timing one
//   sync::tick_once (answers Idle) and then "git fetch -q origin main" and
//   "git rev-list --left-right --count HEAD...FETCH_HEAD" spawned directly
//   one after the other;
// - then three preparations of the managed transport for a fetch (the
//   throw-away repository built and removed), timed alone.
// Prints the medians and their ratio. Goal: the step at most 1.3x the
// direct commands; the managed preparation time is reported.
//
// Usage: bench_sync_step
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/spawn.hpp"
#include "server-common/revision.hpp"
#include "server/revisions/sync_step.hpp"
#include "server/revisions/transport.hpp"

namespace {

namespace fs = std::filesystem;
namespace sync = tw::server::revisions::sync;
namespace git = tw::server::revisions::git;
using tw::bench::Clock;
using tw::bench::median;
using tw::bench::ms_since;
using tw::bench::spawn_and_wait;

int git_in(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/git", "-C", dir.string(), "-c", "user.name=B", "-c",
                               "user.email=b@example.invalid"});
    return spawn_and_wait(std::move(args));
}

}  // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "tw-bench-sync-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path base(pattern);
    const fs::path bare = base / "remote.git";
    const fs::path repo = base / "repo";
    const fs::path home = base / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);

    std::string url = "file://" + bare.string();
    if (spawn_and_wait({"/usr/bin/git", "init", "-q", "--bare", "-b", "main", bare.string()}) !=
            0 ||
        spawn_and_wait({"/usr/bin/git", "clone", "-q", url, repo.string()}) != 0 ||
        git_in(repo, {"symbolic-ref", "HEAD", "refs/heads/main"}) != 0) {
        std::fprintf(stderr, "fixture failed\n");
        return 1;
    }
    std::ofstream(repo / "page.md") << "page\n";
    if (git_in(repo, {"add", "-A"}) != 0 || git_in(repo, {"commit", "-qm", "first"}) != 0 ||
        git_in(repo, {"push", "-q", "-u", "origin", "HEAD:main"}) != 0) {
        std::fprintf(stderr, "fixture failed\n");
        return 1;
    }

    // One untimed round first: the once-per-process git probe of the runner
    // and cold caches belong to neither side.
    std::vector<double> step, direct;
    for (int round = -1; round < 3; ++round) {
        auto t0 = Clock::now();
        auto outcome = sync::tick_once(repo, {}, false, nullptr, std::nullopt);
        double step_ms = ms_since(t0);
        if (!outcome || !std::holds_alternative<sync::Idle>(*outcome)) {
            std::fprintf(stderr, "the step did not answer Idle\n");
            return 1;
        }
        auto t1 = Clock::now();
        git_in(repo, {"fetch", "-q", "origin", "main"});
        git_in(repo, {"rev-list", "--left-right", "--count", "HEAD...FETCH_HEAD"});
        double direct_ms = ms_since(t1);
        if (round < 0) continue;
        step.push_back(step_ms);
        direct.push_back(direct_ms);
    }

    std::ofstream(base / "key") << "KEY";
    git::EnvList managed = {{"TW_MANAGED_DESTINATION", "ssh://h/x"},
                            {"TW_MANAGED_KEY", (base / "key").string()},
                            {"TW_MANAGED_KEY_HASH", tw::common::sha256_hex("KEY")},
                            {"TW_MANAGED_KNOWN_HOSTS", (base / "known_hosts").string()}};
    std::vector<double> prepare;
    for (int round = 0; round < 3; ++round) {
        auto t0 = Clock::now();
        {
            auto transport =
                git::ManagedTransport::prepare(repo, {"fetch", "-q", "ssh://h/x", "main"}, managed);
            if (!transport) {
                std::fprintf(stderr, "prepare failed: %s\n", transport.error().c_str());
                return 1;
            }
        }
        prepare.push_back(ms_since(t0));
    }

    std::printf("idle sync step (ambient, file:// remote)\n");
    std::printf("sync::tick_once               median of 3: %8.1f ms\n", median(step));
    std::printf("fetch + rev-list directly     median of 3: %8.1f ms\n", median(direct));
    std::printf("ratio: %.2fx (goal <= 1.3x)\n", median(step) / median(direct));
    std::printf("managed transport preparation median of 3: %8.1f ms\n", median(prepare));
    fs::remove_all(base);
    return 0;
}
