#include "desktop-backend/command_queue.hpp"

#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tw::backend {

namespace asio = boost::asio;

namespace detail {

struct CommandQueueState {
    std::mutex mutex;
    std::deque<Command> items;
    bool sender_closed = false;
    bool receiver_closed = false;
    // The receive waiting for the next command, if any. Calling it posts the
    // completion to the awaiting coroutine's executor.
    std::move_only_function<void(std::optional<Command>)> waiter;
};

}  // namespace detail

namespace {

// Takes the waiter out under the lock so that it is run outside it.
std::move_only_function<void(std::optional<Command>)> take_waiter(detail::CommandQueueState& state) {
    return std::exchange(state.waiter, nullptr);
}

}  // namespace

CommandQueue make_command_queue() {
    auto state = std::make_shared<detail::CommandQueueState>();
    return CommandQueue{CommandSender(state), CommandReceiver(state)};
}

CommandSender& CommandSender::operator=(CommandSender&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

CommandSender::~CommandSender() { release(); }

bool CommandSender::send(Command command) {
    if (!state_) return false;
    std::move_only_function<void(std::optional<Command>)> waiter;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_closed || state_->sender_closed) return false;
        if (state_->waiter) {
            waiter = take_waiter(*state_);
        } else {
            state_->items.push_back(std::move(command));
            return true;
        }
    }
    waiter(std::move(command));
    return true;
}

void CommandSender::release() {
    if (!state_) return;
    std::move_only_function<void(std::optional<Command>)> waiter;
    {
        std::lock_guard lock(state_->mutex);
        state_->sender_closed = true;
        // A waiting receive finds the queue empty (else it would not wait).
        waiter = take_waiter(*state_);
    }
    if (waiter) waiter(std::nullopt);
    state_.reset();
}

CommandReceiver& CommandReceiver::operator=(CommandReceiver&& other) noexcept {
    if (this != &other) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            state_->receiver_closed = true;
            state_->items.clear();
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

CommandReceiver::~CommandReceiver() {
    if (!state_) return;
    std::deque<Command> dropped;
    std::move_only_function<void(std::optional<Command>)> waiter;
    {
        std::lock_guard lock(state_->mutex);
        state_->receiver_closed = true;
        dropped.swap(state_->items);
        waiter = take_waiter(*state_);
    }
}

namespace {

// Starts one receive: completes at once when a command is queued or the
// sending side is gone, else parks the completion as the queue's waiter.
struct ReceiveInitiation {
    std::shared_ptr<detail::CommandQueueState> state;

    template <class Handler>
    void operator()(Handler handler) const {
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto complete = [handler = std::move(handler), work = std::move(work)](std::optional<Command> command) mutable {
            auto target = work;
            asio::post(target, [handler = std::move(handler), command = std::move(command)]() mutable {
                std::move(handler)(std::move(command));
            });
        };
        std::optional<Command> ready;
        {
            std::lock_guard lock(state->mutex);
            if (!state->items.empty()) {
                ready = std::move(state->items.front());
                state->items.pop_front();
            } else if (!state->sender_closed) {
                state->waiter = std::move(complete);
                return;
            }
        }
        complete(std::move(ready));
    }
};

}  // namespace

asio::awaitable<std::optional<Command>> CommandReceiver::receive() {
    if (!state_) co_return std::nullopt;
    // The initiation is passed as an lvalue, so it lives in this frame until
    // the receive completes; as a temporary, g++ 12 builds released the shared
    // queue state too early (a use after free under valgrind).
    ReceiveInitiation initiation{state_};
    std::optional<Command> command =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<Command>)>(
            initiation, asio::use_awaitable);
    co_return command;
}

}  // namespace tw::backend
