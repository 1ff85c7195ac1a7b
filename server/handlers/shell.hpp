// The local commands endpoint: POST "/.shell" runs one program of the user's
// machine in the space folder and answers its captured output and exit code.
//
// The program is started directly (posix_spawnp: no shell ever interprets
// the command or its arguments) with the backend's environment, standard
// input from the request or the null device, and no descriptor of the
// server other than its three standard streams: every other descriptor is
// closed in the child before the program starts, so a program can never hold
// a listening socket or a client connection of the server.
//
// A run occupies one thread of the long-wait pool (separate from the HTTP
// workers and from the blocking pool that serves file reads) plus up to three
// short-lived threads of its own, all ended before the answer is sent. At most
// kMaxRunningCommands programs run at once in the process; a request beyond
// that waits for a slot without holding a thread, and gives up its turn when
// its client goes away. A program running past the time limit (60 seconds) is
// killed with SIGKILL and waited for, so no zombie remains. Standard output
// and standard error are each kept up to the output limit: a program that
// writes more is killed at once, and the answer holds what was read up to the
// limit with the output marker on standard error.
// Programs it started in the background may keep its output pipes open after
// it ended; the output is then collected for at most kPipeGrace more and the
// request answers with what arrived, instead of waiting for them forever.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http/message.hpp"

namespace tw::server {
struct ServerState;
}

namespace tw::server::handlers::shell {

// The request body: {"cmd": …, "args": [...], "stdin": … or null}.
struct ShellRequest {
    std::string cmd;
    std::vector<std::string> args;
    std::optional<std::string> stdin_text;
};

// Every answer of the endpoint: {"stdout":…,"stderr":…,"code":…}.
struct ShellResponse {
    std::string stdout_text;
    std::string stderr_text;
    // The exit code of a program that ended normally with its whole output;
    // -1 otherwise.
    std::int32_t code = -1;

    nlohmann::ordered_json to_json() const;
    bool operator==(const ShellResponse&) const = default;
};

struct RunLimits {
    // Running this long (whole seconds) gets the program killed.
    std::chrono::seconds time_limit{60};
    // Bytes kept of each of standard output and standard error; writing more
    // gets the program killed.
    std::size_t output_limit = 8 * 1024 * 1024;
    // How long output is still collected after the program ended while
    // something else holds its pipes open.
    std::chrono::milliseconds pipe_grace{2000};
};

inline constexpr std::chrono::milliseconds kPollInterval{25};
inline constexpr std::size_t kMaxRunningCommands = 16;

// The line added to standard error when a program wrote more than the output
// limit: "Command output exceeded {limit} bytes; the command was ended".
std::string output_limit_marker(std::size_t limit);

// Bounds how many programs run at once. Safe for concurrent use from any
// thread; holds no thread while a request waits.
class CommandSlots {
  public:
    explicit CommandSlots(std::size_t capacity) : free_(capacity) {}
    CommandSlots(const CommandSlots&) = delete;
    CommandSlots& operator=(const CommandSlots&) = delete;

    // Owns one slot; gives it back (to the longest-waiting request first)
    // when destroyed.
    class Slot {
      public:
        explicit Slot(CommandSlots* owner) : owner_(owner) {}
        Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        ~Slot() {
            if (owner_) owner_->release();
        }

      private:
        CommandSlots* owner_;
    };

    // A slot, at once when one is free, else when one is given back; nullopt
    // when `client` went away first (its place in the line is then given up).
    http::Task<std::optional<Slot>> acquire(std::shared_ptr<http::BodyReader> client);
    // Requests waiting for a slot.
    std::size_t waiting() const;

  private:
    struct Waiter;
    void release();

    mutable std::mutex mutex_;
    std::size_t free_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

// The largest request body taken: the program, its arguments and its input.
inline constexpr std::uint64_t kMaxBodySize = 16 * 1024 * 1024;

// Parses a request body; the error is the reader's message (duplicate and
// missing fields named as "duplicate field `…`" and "missing field `…`").
std::expected<ShellRequest, std::string> parse_shell_request(std::string_view body);

// Runs the program in `working_dir` and collects its output; blocks until it
// ended (or was killed) and its output is collected. Output is decoded as
// UTF-8 with invalid sequences replaced. Throws only when a thread cannot be
// created; the program is then killed and waited for before the exception
// leaves.
ShellResponse run_command(const ShellRequest& request, const std::string& working_dir,
                          RunLimits limits = {});

// Answers 413 for a body over kMaxBodySize (body_error_response), 405
// "Read-only mode" for a read-only space, 405 "Shell commands are
// disabled" when commands are off, 400 "Invalid JSON: …" for a malformed
// body, 200 "Not allowed, command not in whitelist" for a command outside a
// non-empty whitelist, and otherwise 200 with the run's ShellResponse.
http::Task<http::Response> handle_shell(std::shared_ptr<const ServerState> state,
                                        http::Request& request);

}  // namespace tw::server::handlers::shell
