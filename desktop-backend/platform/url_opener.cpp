#include "desktop-backend/platform/url_opener.hpp"

#include <pthread.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "server-common/spawn.hpp"

extern char** environ;

namespace tw::backend::platform {

namespace {

std::string opener_program() {
    const char* chosen = std::getenv("TW_URL_OPENER");
    return chosen != nullptr && *chosen != '\0' ? std::string(chosen) : std::string("xdg-open");
}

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
    // A session of its own, so the opener and what it starts never share the
    // backend's terminal or process group; standard input and output on the
    // null device (the backend's output carries the pipe), standard error
    // kept for its messages, and no other descriptor of the backend: a
    // browser started by the opener would otherwise hold the space listeners.
    const common::SpawnAttr attr(common::SpawnAttr::Detach::Session);
    const common::SpawnFileActions actions(common::SpawnFileActions::kNull,
                                           common::SpawnFileActions::kNull,
                                           common::SpawnFileActions::kInherit);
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
