#include "server/async/channels.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <mutex>
#include <optional>

namespace tw::server::async {

std::string RecvError::message() const {
    switch (kind) {
        case Kind::Lagged:
            return "lagged by " + std::to_string(missed);
        case Kind::Closed:
            return "channel closed";
        case Kind::Empty:
            return "channel empty";
        case Kind::Timeout:
            return "timed out";
    }
    return {};
}

namespace detail {

// The doorbell holds at most one pending wait. It uses no service of the
// waiter's io_context, so a doorbell (and the receiver owning it) may outlive
// the io_context it last waited on; only a wait still pending needs its
// io_context to be alive when it is rung or cancelled.
struct Doorbell::Impl {
    std::mutex mutex;
    bool rung = false;
    // Completes the pending wait by posting to the waiter's executor.
    std::function<void(boost::system::error_code)> waiter;

    std::function<void(boost::system::error_code)> take_waiter() {
        std::lock_guard lock(mutex);
        return std::exchange(waiter, nullptr);
    }
};

Doorbell::Doorbell(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)), impl_(std::make_unique<Impl>()) {}

Doorbell::~Doorbell() = default;

void Doorbell::ring() {
    std::function<void(boost::system::error_code)> waiter;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->waiter)
            waiter = std::exchange(impl_->waiter, nullptr);
        else
            impl_->rung = true;
    }
    if (waiter) waiter(boost::system::error_code{});
}

boost::asio::awaitable<void> Doorbell::wait() {
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto [ec] =
        co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            [impl = impl_.get()](auto handler) {
                using Handler = decltype(handler);
                auto executor = boost::asio::get_associated_executor(handler);
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
                // Runs the handler on its own executor; the cancellation slot is
                // cleared there too, never from the ringing thread.
                auto complete = [held, executor, slot](boost::system::error_code ec) {
                    boost::asio::post(executor, [held, slot, ec]() mutable {
                        if (slot.is_connected()) slot.clear();
                        if (!held->has_value()) return;
                        Handler h = std::move(**held);
                        held->reset();
                        std::move(h)(ec);
                    });
                };
                bool already_rung = false;
                {
                    std::lock_guard lock(impl->mutex);
                    if (impl->rung) {
                        impl->rung = false;
                        already_rung = true;
                    } else {
                        impl->waiter = complete;
                    }
                }
                if (already_rung) {
                    complete(boost::system::error_code{});
                    return;
                }
                if (slot.is_connected()) {
                    slot.assign([impl](boost::asio::cancellation_type) {
                        if (auto waiter = impl->take_waiter())
                            waiter(boost::asio::error::operation_aborted);
                    });
                }
            },
            token);
    // A cancelled wait (the other branch of an awaitable operator won, or
    // the task is being torn down) must not loop back into another wait.
    if (ec) throw boost::system::system_error(ec);
}

}  // namespace detail

}  // namespace tw::server::async
