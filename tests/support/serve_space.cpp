/*
 * Runs the server as a child process with its standard output on a pipe. The constructor asks for
 * port 0, reads lines until one tells the real port, then leaves the rest to a draining thread.
 * The destructor stops the child, reaps it and joins the thread, which ends once the pipe's write
 * end is closed.
 */
#include "support/serve_space.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tw::test {

namespace {

std::filesystem::path serve_space_binary() {
    const char* build = std::getenv("TW_TEST_BINARY_DIR");
    if (!build || *build == '\0') throw std::runtime_error("TW_TEST_BINARY_DIR is not set");
    // The executable sits in the build's tools folder, or in a folder of its
    // own name there.
    const auto tools = std::filesystem::path(build) / "tools";
    // The check for a regular file matters: the first path may be the folder that contains the
    // executable.
    for (const auto& candidate :
         {tools / "tw-serve-space", tools / "tw-serve-space" / "tw-serve-space"}) {
        if (std::filesystem::is_regular_file(candidate)) return candidate;
    }
    throw std::runtime_error("tw-serve-space is not built in " + tools.string());
}

}  // namespace

ServeSpace::ServeSpace(const std::filesystem::path& folder, std::optional<std::string> token) {
    const std::string binary = serve_space_binary().string();
    std::vector<std::string> args = {binary, "--folder", folder.string(), "--port", "0"};
    if (token) {
        args.push_back("--token");
        args.push_back(*token);
    }
    std::vector<char*> argv;
    // These pointers refer to the strings in args, which must not change until exec.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The environment is built before the fork: the child of a threaded
    // process may only call async-signal-safe functions until exec.
    std::vector<std::string> environment = {"TW_FS_WATCH=off"};
    for (char** entry = environ; *entry; ++entry) {
        // An inherited value is dropped, so the setting above is the only one the server sees.
        if (!std::string_view(*entry).starts_with("TW_FS_WATCH=")) environment.emplace_back(*entry);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int out[2];
    // Close-on-exec keeps other child processes from holding the write end open, which would stop
    // the drain from ending. The copy made by dup2 does not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execve(binary.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);

    FILE* stream = ::fdopen(out[0], "r");
    char* line = nullptr;
    std::size_t capacity = 0;
    constexpr std::string_view kPrefix = "listening on 127.0.0.1:";
    // If the server exits before the line appears, the loop ends with port_ still 0.
    while (::getline(&line, &capacity, stream) > 0) {
        std::string_view text(line);
        if (text.starts_with(kPrefix)) {
            port_ = static_cast<std::uint16_t>(std::atoi(line + kPrefix.size()));
            break;
        }
    }
    std::free(line);
    drain_ = std::thread([stream] {
        char buffer[4096];
        while (std::fread(buffer, 1, sizeof buffer, stream) > 0) {
        }
        std::fclose(stream);
    });
    if (port_ == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // The destructor will not run after the throw, and destroying an unjoined thread would
        // terminate the test process.
        drain_.join();
        throw std::runtime_error("tw-serve-space did not start: " + binary);
    }
}

ServeSpace::~ServeSpace() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    drain_.join();
}

std::string ServeSpace::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace tw::test
