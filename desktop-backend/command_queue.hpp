// The supervisor's command queue: unbounded, first in first out, one sending
// side (the reading loop) and one receiving side (the supervisor task).
//
// Sending never waits. The receiver awaits the next command from a coroutine;
// once the sending side is gone it still receives every command queued before,
// then learns that the queue is closed. Once the receiving side is gone (the
// supervisor ended, normally or not), sending fails so the sender can tell.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "desktop-backend/command.hpp"

namespace tw::backend {

namespace detail {
struct CommandQueueState;
}

class CommandSender {
public:
    CommandSender() = default;
    explicit CommandSender(std::shared_ptr<detail::CommandQueueState> state) : state_(std::move(state)) {}
    CommandSender(CommandSender&&) noexcept = default;
    CommandSender& operator=(CommandSender&& other) noexcept;
    CommandSender(const CommandSender&) = delete;
    CommandSender& operator=(const CommandSender&) = delete;
    // Releasing the sender closes the queue for sending.
    ~CommandSender();

    // Appends the command; false (and the command is dropped) when the
    // receiving side is gone or the sender was released.
    bool send(Command command);
    // Closes the sending side now; the receiver drains what is queued.
    void release();

private:
    std::shared_ptr<detail::CommandQueueState> state_;
};

class CommandReceiver {
public:
    CommandReceiver() = default;
    explicit CommandReceiver(std::shared_ptr<detail::CommandQueueState> state) : state_(std::move(state)) {}
    CommandReceiver(CommandReceiver&&) noexcept = default;
    CommandReceiver& operator=(CommandReceiver&& other) noexcept;
    CommandReceiver(const CommandReceiver&) = delete;
    CommandReceiver& operator=(const CommandReceiver&) = delete;
    // Releasing the receiver makes every later send fail.
    ~CommandReceiver();

    // The next command, or none once the sending side is gone and the queue
    // is empty. Resumes on the awaiting coroutine's executor. One receive at
    // a time.
    boost::asio::awaitable<std::optional<Command>> receive();

private:
    std::shared_ptr<detail::CommandQueueState> state_;
};

struct CommandQueue {
    CommandSender sender;
    CommandReceiver receiver;
};

// A new, empty, open queue.
CommandQueue make_command_queue();

}  // namespace tw::backend
