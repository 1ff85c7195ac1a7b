#include "server/channels.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tw::server {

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

// A one-slot concurrent channel: try_send is safe from any thread and wakes
// the pending receive on the receiver's executor; a second ring while one is
// pending is dropped (one pending ring is enough to make the waiter re-check).
struct Doorbell::Impl {
    explicit Impl(const boost::asio::any_io_executor& ex) : channel(ex, 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Doorbell::Doorbell(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)), impl_(std::make_unique<Impl>(executor_)) {}

Doorbell::~Doorbell() = default;

void Doorbell::ring() { impl_->channel.try_send(boost::system::error_code{}); }

boost::asio::awaitable<void> Doorbell::wait() {
    auto [ec] = co_await impl_->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    // A cancelled wait (the other branch of an awaitable operator won, or
    // the task is being torn down) must not loop back into another wait.
    if (ec) throw boost::system::system_error(ec);
}

}  // namespace detail

}  // namespace tw::server
