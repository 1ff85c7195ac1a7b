#include "desktop-backend/platform/url_opener.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

extern char** environ;

namespace tw::backend::platform {

namespace {

std::string opener_program() {
    const char* chosen = std::getenv("TW_URL_OPENER");
    return chosen != nullptr && *chosen != '\0' ? std::string(chosen) : std::string("xdg-open");
}

// A new session (so the opener and what it starts never share the backend's
// terminal or process group), an empty signal mask and SIGPIPE at its
// default action (the backend ignores it).
class SpawnAttr {
  public:
    SpawnAttr() {
        posix_spawnattr_init(&attr_);
        sigset_t mask;
        sigemptyset(&mask);
        posix_spawnattr_setsigmask(&attr_, &mask);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        posix_spawnattr_setflags(
            &attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }

  private:
    posix_spawnattr_t attr_;
};

// Standard input and output on the null device, standard error kept, every
// other descriptor closed: the space listeners are not close-on-exec, and a
// browser started by the opener would otherwise hold them open.
class FileActions {
  public:
    FileActions() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    const posix_spawn_file_actions_t* get() const { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

// Waits for the opener's exit on a thread of its own, so the backend never
// blocks on it and the finished process does not stay a zombie.
void reap(pid_t pid, std::string program) {
    std::thread([pid, program = std::move(program)] {
        pthread_setname_np(pthread_self(), "tw-url-opener");
        int status = 0;
        pid_t waited;
        do {
            waited = ::waitpid(pid, &status, 0);
        } while (waited < 0 && errno == EINTR);
        if (waited < 0) return;
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            spdlog::warn("URL opener {} exited with status {}", program, WEXITSTATUS(status));
        } else if (WIFSIGNALED(status)) {
            spdlog::warn("URL opener {} ended by signal {}", program, WTERMSIG(status));
        }
    }).detach();
}

}  // namespace

std::expected<void, std::string> open_url(std::string_view url) {
    std::string program = opener_program();
    std::string argument(url);
    char* argv[] = {program.data(), argument.data(), nullptr};
    const SpawnAttr attr;
    const FileActions actions;
    pid_t pid = 0;
    const int failed =
        ::posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv, environ);
    if (failed != 0) {
        std::string error = program + ": " + std::generic_category().message(failed);
        spdlog::warn("Could not start the URL opener: {}", error);
        return std::unexpected(std::move(error));
    }
    spdlog::info("Started the URL opener {} (pid {})", program, pid);
    reap(pid, std::move(program));
    return {};
}

}  // namespace tw::backend::platform
