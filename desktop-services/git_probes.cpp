#include "desktop-services/git_probes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace tw::desktop::git_probes {

namespace {

constexpr auto kVersionLimit = std::chrono::seconds(10);

std::mutex g_mutex;
std::shared_ptr<const GitProbes> g_probes;

}  // namespace

bool run_git_version() {
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return false;
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    char arg0[] = "git";
    char arg1[] = "--version";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "git", &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;

    const auto deadline = std::chrono::steady_clock::now() + kVersionLimit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            spdlog::warn("git --version did not answer within {} s; treating git as unavailable",
                         kVersionLimit.count());
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::optional<std::filesystem::path> find_repo_root(const std::filesystem::path& path) {
    std::error_code ec;
    auto current = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    for (;;) {
        if (std::filesystem::exists(std::filesystem::symlink_status(current / ".git", ec)))
            return current;
        auto parent = current.parent_path();
        if (parent == current) return std::nullopt;
        current = std::move(parent);
    }
}

GitProbes default_probes() {
    return GitProbes{
        .available =
            [] {
                static const bool answer = run_git_version();
                return answer;
            },
        .discover_repo_root = find_repo_root,
    };
}

GitProbes current() {
    std::lock_guard lock(g_mutex);
    if (!g_probes) g_probes = std::make_shared<const GitProbes>(default_probes());
    return *g_probes;
}

void install(GitProbes probes) {
    std::lock_guard lock(g_mutex);
    g_probes = std::make_shared<const GitProbes>(std::move(probes));
}

}  // namespace tw::desktop::git_probes
