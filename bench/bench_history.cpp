// A debounced commit of 1,000 new pages by the history engine beside
// "git add" + "git commit" of the same files, in one run:
// - each round builds two repositories with one commit each and writes the
//   same 1,000 pages (about 1 KiB each) into both;
// - the engine records the pages as one user's changes (as the watcher's
//   events would) and its commit is timed: EngineInner::commit_now, exactly
//   what the timer loop runs once the quiet time has passed;
// - in a second repository "git add -- <pages>" and "git commit" are
//   spawned directly and timed together; in a third, "git add -A" (no
//   pathspecs to match, the cheapest way to stage the same files) and
//   "git commit".
// Three rounds; prints the medians and the ratios. Goal: the engine at most
// 1.3x the direct commands.
//
// Usage: bench_history
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/spawn.hpp"
#include "server-common/boot_config.hpp"
#include "server/revisions/engine.hpp"
#include "server/revisions/engine_inner.hpp"
#include "server/revisions/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace revisions = tw::server::revisions;
using tw::bench::Clock;
using tw::bench::median;
using tw::bench::ms_since;
using tw::bench::spawn_and_wait;

constexpr int kPages = 1000;

int git_in(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/git", "-C", dir.string(), "-c", "user.name=B", "-c",
                               "user.email=b@example.invalid"});
    return spawn_and_wait(std::move(args));
}

std::vector<std::string> page_names() {
    std::vector<std::string> names;
    for (int i = 0; i < kPages; ++i) names.push_back("notes/page-" + std::to_string(i) + ".md");
    return names;
}

// A repository with one committed page, then the 1,000 pages written.
bool prepare(const fs::path& dir, const std::vector<std::string>& names) {
    fs::create_directories(dir / "notes");
    if (spawn_and_wait({"/usr/bin/git", "init", "-q", dir.string()}) != 0) return false;
    std::ofstream(dir / "index.md") << "# Index\n";
    if (git_in(dir, {"add", "-A"}) != 0 || git_in(dir, {"commit", "-qm", "first"}) != 0) {
        return false;
    }
    const std::string body(1000, 'x');
    for (const auto& name : names)
        std::ofstream(dir / name) << "# " << name << "\n" << body << "\n";
    return true;
}

}  // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "tw-bench-history-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path base(pattern);
    const fs::path home = base / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    const auto names = page_names();

    std::vector<double> engine_ms, direct_ms, all_ms;
    for (int round = 0; round < 3; ++round) {
        const fs::path ours = base / ("engine-" + std::to_string(round));
        const fs::path theirs = base / ("git-" + std::to_string(round));
        const fs::path plain = base / ("git-all-" + std::to_string(round));
        if (!prepare(ours, names) || !prepare(theirs, names) || !prepare(plain, names) ||
            git_in(ours, {"config", "tarnwick.managed", "true"}) != 0) {
            std::fprintf(stderr, "fixture failed\n");
            return 1;
        }
        auto store = revisions::RevisionStore::open(ours, tw::common::RevisionsMode::Managed);
        if (!store || !store->managed()) {
            std::fprintf(stderr, "the store may not commit\n");
            return 1;
        }
        using namespace std::chrono_literals;
        auto engine = revisions::RevisionEngine::start(store, std::nullopt, 3600s, 3600s, 3600s,
                                                       60s, std::nullopt);
        for (const auto& name : names) {
            engine->inner()->record(name, revisions::Attribution::user("Ann", "ann@x.org"), true);
        }
        auto t0 = Clock::now();
        const bool committed = engine->inner()->commit_now();
        engine_ms.push_back(ms_since(t0));
        if (!committed) {
            std::fprintf(stderr, "the engine made no commit\n");
            return 1;
        }
        engine.reset();

        std::vector<std::string> add = {"add", "--"};
        add.insert(add.end(), names.begin(), names.end());
        auto t1 = Clock::now();
        if (git_in(theirs, add) != 0 ||
            git_in(theirs, {"commit", "-qm", "Create 1000 pages"}) != 0) {
            std::fprintf(stderr, "git add/commit failed\n");
            return 1;
        }
        direct_ms.push_back(ms_since(t1));

        auto t2 = Clock::now();
        if (git_in(plain, {"add", "-A"}) != 0 ||
            git_in(plain, {"commit", "-qm", "Create 1000 pages"}) != 0) {
            std::fprintf(stderr, "git add -A/commit failed\n");
            return 1;
        }
        all_ms.push_back(ms_since(t2));
    }

    std::printf("debounced commit of %d new pages\n", kPages);
    std::printf("history engine commit_now     median of 3: %8.1f ms\n", median(engine_ms));
    std::printf("git add + git commit directly median of 3: %8.1f ms\n", median(direct_ms));
    std::printf("git add -A + git commit       median of 3: %8.1f ms\n", median(all_ms));
    std::printf("ratio: %.2fx against add of the pages, %.2fx against add -A (goal <= 1.3x)\n",
                median(engine_ms) / median(direct_ms), median(engine_ms) / median(all_ms));
    fs::remove_all(base);
    return 0;
}
