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

#include <cstdint>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "server-common/types.hpp"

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

}  // namespace tw::backend::transport
