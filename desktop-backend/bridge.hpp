// The table of script evaluations waiting for the desktop shell.
//
// An evaluation takes a request number, registers a one-shot reply channel
// under it, writes its "eval" message and waits; the reading loop hands every
// "result" message to `reply`, which completes the matching waiter. Answers
// are matched by request number alone. Copies of a Bridge share one counter
// and one table; all operations are safe from any thread. The table lock is
// held only to insert, remove or hand over one entry, never while writing to
// the pipe or waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>

namespace tw::backend {

class Bridge {
  public:
    using Json = nlohmann::ordered_json;
    // What the shell answered: the script's value, or its error text.
    using Answer = std::expected<Json, std::string>;

    // A new bridge: counter 0, no waiting evaluation.
    Bridge();

    // The number for a new evaluation: the counter's value before an atomic
    // increment (the first evaluation of the process gets 0).
    std::uint64_t next_request();

    // Registers a waiter under the number, replacing (and dropping) one
    // already there. The future yields the answer, or throws
    // std::future_error (broken_promise) when the entry is dropped unanswered:
    // by `close`, or by `remove` after a time-out.
    std::future<Answer> wait_for_answer(std::uint64_t request);

    // Removes the entry if it is still there.
    void remove(std::uint64_t request);

    // Completes the waiter of the number with the error text when one is
    // given, otherwise with the value. A number nobody waits for (never
    // issued, timed out, already answered) is ignored without a trace.
    void reply(std::uint64_t request, Json result, std::optional<std::string> error);

    // Drops every waiting entry: each waiter wakes up unanswered. The bridge
    // stays usable; the counter keeps its value.
    void close();

    // Number of evaluations waiting.
    std::size_t waiting() const;

  private:
    struct Shared {
        std::atomic<std::uint64_t> next_request{0};
        mutable std::mutex mutex;
        std::unordered_map<std::uint64_t, std::promise<Answer>> waiting;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace tw::backend
