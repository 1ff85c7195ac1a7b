// The cost of the git runner beside a bare child process, in one run: 500
// runs of `git rev-parse HEAD` in a small repository through
// git::run_with_timeout (hardened environment, own process group, reader
// threads, pidfd wait), interleaved with 500 plain posix_spawn runs of the
// same command that read its output and wait for it.
// Goal: the median added time is at most 1 ms.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/revisions/git.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace git = tw::server::revisions::git;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 500;

std::string plain_run(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> items = argv;
    std::vector<char*> args;
    for (auto& item : items) args.push_back(item.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, "git", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("spawn");
    std::string data;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        data.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return data;
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
    char pattern[] = "/tmp/tw-bench-git-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    fs::path repo = pattern;
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    std::string setup = "cd " + repo.string() +
                        " && git init -q && echo a > a.md && git add a.md && "
                        "git -c user.name=B -c user.email=b@example.invalid commit -q -m a";
    if (std::system(setup.c_str()) != 0) return 1;
    if (!git::available()) {
        std::fprintf(stderr, "git is not installed\n");
        return 1;
    }

    const std::vector<std::string> args = {"rev-parse", "HEAD"};
    const std::vector<std::string> plain_args = {"git", "-C", repo.string(), "rev-parse", "HEAD"};
    std::vector<double> runner, plain, added;
    // The two kinds alternate which goes first, so neither profits from the
    // other having just warmed the caches.
    for (int i = 0; i < kRuns; ++i) {
        double a = 0, b = 0;
        git::Result<std::string> out;
        std::string reference;
        for (int turn = 0; turn < 2; ++turn) {
            auto start = Clock::now();
            if ((turn == 0) == (i % 2 == 0)) {
                out = git::run_with_timeout(repo, args, {}, git::kDefaultTimeout);
                a = ms_since(start);
            } else {
                reference = plain_run(plain_args);
                b = ms_since(start);
            }
        }
        if (!out || out->size() < 40 || reference != *out) {
            std::fprintf(stderr, "runner failed: %s\n", out ? out->c_str() : out.error().c_str());
            return 1;
        }
        runner.push_back(a);
        plain.push_back(b);
        added.push_back(a - b);
    }
    fs::remove_all(repo);
    double m_runner = median(runner), m_plain = median(plain);
    std::printf("git rev-parse HEAD, %d runs each\n", kRuns);
    std::printf("  runner          median %.3f ms\n", m_runner);
    std::printf("  posix_spawn     median %.3f ms\n", m_plain);
    std::printf("  added (medians) %.3f ms, ratio %.2fx\n", m_runner - m_plain, m_runner / m_plain);
    std::printf("  added (median of paired differences) %.3f ms  goal <= 1 ms\n", median(added));
    return 0;
}
