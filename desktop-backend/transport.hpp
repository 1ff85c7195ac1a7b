// Messages to the desktop shell: one compact JSON object per line on standard
// output, ended by a single line feed.
//
// Standard output carries these messages and nothing else (logs go to
// standard error). Any thread or task may emit: the whole message, line feed
// included, is written under one lock and flushed before the lock is
// released, so lines never interleave and appear in the order their senders
// took the lock. A write after the shell closed its end of the pipe fails
// with an I/O error (the process ignores SIGPIPE); each sender decides what
// that means.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "desktop-backend/bridge.hpp"
#include "server-common/types.hpp"
#include "server/runtime/client.hpp"

namespace tw::backend::transport {

using Json = nlohmann::ordered_json;

// Writes whole messages to one file descriptor. Safe for concurrent use; does
// not own the descriptor.
class LineWriter {
  public:
    explicit LineWriter(int fd) : fd_(fd) {}
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Writes the value as compact JSON (keys in insertion order, control
    // characters escaped) and one line feed. Returns the first I/O error met;
    // after an error nothing more of the message is written.
    std::expected<void, common::IoError> write(const Json& message);

  private:
    int fd_;
    std::mutex mutex_;
};

// Writes one message to standard output through the process's one writer.
std::expected<void, common::IoError> emit(const Json& message);

// The outcome of a command: a value, or an error text.
using Outcome = std::expected<Json, std::string>;

// {"type":"reply","request":…,"result":…} or {"type":"reply","request":…,"error":…}.
Json reply_message(std::uint64_t request, const Outcome& outcome);
// {"type":"eval","request":…,"space":…,"js":…,"deadline_ms":…}.
Json eval_message(std::uint64_t request, std::string_view space, std::string_view js,
                  std::uint64_t deadline_ms);
// {"type":"event","event":…,"payload":…}.
Json event_message(std::string_view event, Json payload);
// {"type":"new_window","space":…,"path":…}.
Json new_window_message(std::string_view space, std::string_view path);

// Answers one command on standard output; a failed write is discarded.
void reply(std::uint64_t request, const Outcome& outcome);

// The "deadline_ms" of an evaluation started at `now` with the time limit
// `limit`: whole milliseconds since the Unix epoch (0 for a clock before it)
// plus the limit (a negative limit counts as 0), saturating at the largest
// unsigned 64-bit value instead of wrapping.
std::uint64_t deadline_ms(std::chrono::system_clock::time_point now,
                          std::chrono::milliseconds limit);

// The script transport of one space's window: evaluations go to the shell as
// "eval" messages and come back as "result" messages through the Bridge.
//
// eval_js blocks its thread (callers run it on the blocking pool): it takes
// the next request number of the bridge, registers its waiter BEFORE writing
// the "eval" line (an answer can never arrive unregistered), writes the line
// and waits at most `limit`. Outcomes: the answered value; Transport with the
// shell's error text; Timeout; Transport "Electron disconnected" when the
// bridge is closed (shutdown) while it waits; Transport with the I/O error's
// text when the line cannot be written (no wait then). Its entry leaves the
// table whatever the outcome, so an answer arriving late is ignored. Safe for
// concurrent evaluations; the ready flag tells whether the evaluation that
// finished last succeeded. eval_js_until also stops waiting once its stop
// token is requested (Transport "the caller went away"; the ready flag is
// then left as it was).
class PipeTransport final : public tw::server::runtime::ClientTransport {
  public:
    // Writes one message; transport::emit in the backend, a fake in tests.
    using Writer = std::function<std::expected<void, common::IoError>(const Json&)>;

    PipeTransport(std::string space, Bridge bridge, Writer writer = emit);
    PipeTransport(const PipeTransport&) = delete;
    PipeTransport& operator=(const PipeTransport&) = delete;

    tw::server::runtime::RuntimeResult<Json> eval_js(std::string_view js,
                                                     std::chrono::milliseconds limit) override;
    tw::server::runtime::RuntimeResult<Json> eval_js_until(std::string_view js,
                                                           std::chrono::milliseconds limit,
                                                           std::stop_token stop) override;
    bool ready() override { return ready_.load(); }

  private:
    const std::string space_;
    Bridge bridge_;
    const Writer writer_;
    std::atomic<bool> ready_{false};
};

}  // namespace tw::backend::transport
