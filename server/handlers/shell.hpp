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
// A run occupies one blocking-pool thread (the pool is separate from the
// HTTP workers) plus up to three short-lived threads of its own, all ended
// before the answer is sent. A program running past the time limit (60
// seconds) is killed with SIGKILL and waited for, so no zombie remains.
// Programs it started in the background may keep its output pipes open after
// it ended; the output is then collected for at most kPipeGrace more and the
// request answers with what arrived, instead of waiting for them forever.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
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
    // The exit code of a program that ended normally; -1 otherwise.
    std::int32_t code = -1;

    nlohmann::ordered_json to_json() const;
    bool operator==(const ShellResponse&) const = default;
};

struct RunLimits {
    // Running this long (whole seconds) gets the program killed.
    std::chrono::seconds time_limit{60};
    // How long output is still collected after the program ended while
    // something else holds its pipes open.
    std::chrono::milliseconds pipe_grace{2000};
};

inline constexpr std::chrono::milliseconds kPollInterval{25};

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

// Answers 405 "Read-only mode" for a read-only space, 405 "Shell commands are
// disabled" when commands are off, 400 "Invalid JSON: …" for a malformed
// body, 200 "Not allowed, command not in whitelist" for a command outside a
// non-empty whitelist, and otherwise 200 with the run's ShellResponse.
http::Task<http::Response> handle_shell(std::shared_ptr<const ServerState> state,
                                        http::Request& request);

}  // namespace tw::server::handlers::shell
