// Conflict listing beside the git commands it runs, in one run:
// - a repository whose merge stopped with 100 conflicted pages
//   (tests/fixtures/conflicted_merge.sh DIR pages:100);
// - conflicts::list once to capture the pages, then once more under a
//   recording `git` first on PATH, which notes the commands of that second
//   listing;
// - three rounds, each timing one listing (conflicts::list, the text
//   conflicts already captured) and then the recorded commands spawned
//   directly one after the other (posix_spawn, output drained, waitpid).
// - beside both, the least git can do for the same answer: one
//   "git ls-files -u -z" and one "git cat-file --batch" fed the object names
//   of every stage.
// Prints the medians and their ratios. Goals: listing at most 1.3x the
// commands it runs spawned directly, and at most 3x the least git can do.
//
// Usage: bench_conflicts FIXTURE_SCRIPT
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
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/spawn.hpp"
#include "server/revisions/conflicts.hpp"
#include "server/revisions/git.hpp"

namespace {

namespace fs = std::filesystem;
namespace conflicts = tw::server::revisions::conflicts;
using tw::bench::Clock;
using tw::bench::median;
using tw::bench::spawn_and_wait;

std::vector<std::vector<std::string>> read_log(const fs::path& log) {
    std::ifstream in(log, std::ios::binary);
    std::vector<std::vector<std::string>> commands;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> argv = {"/usr/bin/git"};
        std::string arg;
        std::istringstream fields(line);
        while (std::getline(fields, arg, '\0')) argv.push_back(arg);
        commands.push_back(std::move(argv));
    }
    return commands;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FIXTURE_SCRIPT\n", argv[0]);
        return 2;
    }
    std::string pattern = (fs::temp_directory_path() / "tw-bench-conflicts-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path base(pattern);
    const fs::path repo = base / "repo";
    const fs::path home = base / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);

    if (spawn_and_wait({"/bin/bash", argv[1], repo.string(), "pages:100"}) != 0) {
        std::fprintf(stderr, "fixture failed\n");
        return 1;
    }
    auto first = conflicts::list(repo);
    if (!first || first->conflicts.size() != 100) {
        std::fprintf(stderr, "first listing failed\n");
        return 1;
    }

    // Record the commands of a second listing.
    const fs::path bin = base / "bin";
    const fs::path log = base / "commands";
    fs::create_directories(bin);
    {
        std::ofstream wrapper(bin / "git");
        wrapper << "#!/bin/bash\nprintf '%s\\0' \"$@\" >>'" << log.string() << "'\nprintf '\\n' >>'"
                << log.string() << "'\nexec /usr/bin/git \"$@\"\n";
    }
    fs::permissions(bin / "git", fs::perms(0755));
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    auto recorded = conflicts::list(repo);
    ::setenv("PATH", path.c_str(), 1);
    if (!recorded || *recorded != *first) {
        std::fprintf(stderr, "recorded listing differs\n");
        return 1;
    }
    auto commands = read_log(log);

    // The object names of every stage, for the peer's cat-file.
    const fs::path oids = base / "oids";
    {
        std::ofstream out(oids);
        const auto listed = conflicts::entries(repo);
        if (!listed) {
            std::fprintf(stderr, "listing the conflicts failed\n");
            return 1;
        }
        for (const auto& entry : *listed)
            for (const auto& stage : entry.stages) out << stage.oid << "\n";
    }
    const std::vector<std::string> ls_files = {"/usr/bin/git", "-C", repo.string(),
                                               "ls-files",     "-u", "-z"};
    const std::vector<std::string> cat_file = {"/usr/bin/git", "-C", repo.string(), "cat-file",
                                               "--batch"};

    std::vector<double> ours, direct, least;
    for (int round = 0; round < 3; ++round) {
        auto t0 = Clock::now();
        auto again = conflicts::list(repo);
        auto t1 = Clock::now();
        if (!again || *again != *first) {
            std::fprintf(stderr, "listing changed\n");
            return 1;
        }
        for (const auto& command : commands) spawn_and_wait(command);
        auto t2 = Clock::now();
        spawn_and_wait(ls_files);
        spawn_and_wait(cat_file, oids.string());
        auto t3 = Clock::now();
        ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        direct.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        least.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    }
    std::printf("second listing of 100 conflicted pages: %zu git commands\n", commands.size());
    std::printf("conflicts::list              median of 3: %9.1f ms\n", median(ours));
    std::printf("same commands directly       median of 3: %9.1f ms\n", median(direct));
    std::printf("ls-files -u + cat-file --batch median of 3: %7.1f ms\n", median(least));
    std::printf("ratio to its commands: %.2fx (goal <= 1.3x)\n", median(ours) / median(direct));
    std::printf("ratio to ls-files + cat-file: %.2fx (goal <= 3x)\n", median(ours) / median(least));
    fs::remove_all(base);
    return 0;
}
