/*
 * Starts the accept loop on the runtime's first context and ends the server in two stages: a
 * graceful shutdown, then a forced cut. The state lives in a shared_ptr, so work posted to other
 * threads can outlive the HttpServer object. The acceptor and the streams are touched on their own
 * executors, while the counters that waiters look at change under the shared mutex, followed by a
 * notification.
 */
#include "server/http/server.hpp"

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <csignal>
#include <mutex>

#include "server/http/connection.hpp"
#include "server/http/listener.hpp"

namespace tw::server::http {

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

namespace {

// Answer bodies and request-body chunks of up to a few MiB are allocated and
// freed for every request. By default the allocator maps each such buffer
// freshly and unmaps it when freed, so every request pays a page fault per
// 4 KiB of body (half the time of a 1 MiB GET). Kept in the allocator's
// heaps instead, they are reused; free memory above the trim threshold is
// still handed back to the system.
void keep_request_buffers() {
    static std::once_flag once;
    // Setting the mmap threshold also turns off glibc's dynamic adjustment of it. At 2 MiB + 64
    // KiB, a 1 MiB body stays in the heap and a 3 MiB one is still mapped.
    std::call_once(once, [] {
        ::mallopt(M_MMAP_THRESHOLD, 2 * 1024 * 1024 + 64 * 1024);
        ::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    });
}

}  // namespace

HttpServer::HttpServer(async::Runtime& runtime, Listener listener, Handler handler,
                       ServerOptions options)
    : shared_(std::make_shared<Shared>(runtime, std::move(handler), options)) {
    ignore_sigpipe();
    keep_request_buffers();
    auto& context = runtime.at(0);
    shared_->acceptor = std::make_unique<tcp::acceptor>(context);
    // The port and address family are read before release() gives the descriptor to the acceptor.
    shared_->port = listener.port();
    bool v6 = listener.v6_;
    shared_->acceptor->assign(v6 ? tcp::v6() : tcp::v4(), listener.release());
    asio::co_spawn(context, detail::accept_loop(shared_), asio::detached);
}

HttpServer::~HttpServer() {
    shutdown();
    // Up to 5 s for a graceful end, then the cut and at most 1 s more for the posted closes to
    // run.
    if (!wait_for(kShutdownGrace)) {
        abort();
        wait_for(std::chrono::seconds(1));
    }
}

std::uint16_t HttpServer::port() const { return shared_->port; }

void HttpServer::shutdown() {
    // The exchange lets a single caller, here or in shutdown_on(), start the shutdown.
    if (shared_->stopping.exchange(true)) return;
    auto shared = shared_;
    asio::post(shared->acceptor->get_executor(), [shared] {
        beast::error_code ignored;
        shared->acceptor->close(ignored);
    });
    for (auto& conn : shared->snapshot()) {
        asio::post(conn->executor, [conn] {
            // Checked on the connection's own executor, so idle cannot be read halfway through a
            // step of its coroutine. A busy connection is not cancelled.
            if (conn->stream && conn->idle) conn->stream->cancel();
        });
    }
}

void HttpServer::shutdown_on(async::ShutdownReceiver signal) {
    // A weak reference, so a signal that never fires does not keep the server state alive.
    std::weak_ptr<Shared> weak = shared_;
    // Signal and state are passed as parameters, which are kept in the coroutine frame; captures
    // would die with the closure when this function returns.
    auto waiter = [](async::ShutdownReceiver rx, std::weak_ptr<Shared> weak) -> Task<void> {
        (void)co_await rx.changed();
        auto shared = weak.lock();
        if (!shared || shared->stopping.exchange(true)) co_return;
        beast::error_code ignored;
        // Closed directly, without a post: this coroutine already runs on the acceptor's executor.
        shared->acceptor->close(ignored);
        for (auto& conn : shared->snapshot()) {
            asio::post(conn->executor, [conn] {
                if (conn->stream && conn->idle) conn->stream->cancel();
            });
        }
    };
    asio::co_spawn(shared_->acceptor->get_executor(), waiter(std::move(signal), std::move(weak)),
                   asio::detached);
}

void HttpServer::abort() {
    // A plain store, since abort() must also work after shutdown() has set the flag.
    shared_->stopping.store(true);
    auto shared = shared_;
    asio::post(shared->acceptor->get_executor(), [shared] {
        beast::error_code ignored;
        shared->acceptor->close(ignored);
    });
    const auto connections = shared->snapshot();
    {
        std::lock_guard lock(shared->mutex);
        shared->aborted = true;
        // Added before the closes are posted, so no close can subtract first: 3 connections add 3,
        // and each posted close takes one back.
        shared->cuts_pending += connections.size();
    }
    for (auto& conn : connections) {
        asio::post(conn->executor, [shared, conn] {
            if (conn->stream) {
                beast::error_code ignored;
                conn->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
                conn->stream->socket().close(ignored);
            }
            {
                std::lock_guard lock(shared->mutex);
                --shared->cuts_pending;
            }
            shared->cv.notify_all();
        });
    }
}

bool HttpServer::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    // The predicate is tested once more at the deadline, so an end reached just then still returns
    // true.
    return shared_->cv.wait_for(lock, timeout, [&] { return shared_->ended(); });
}

void HttpServer::wait() {
    std::unique_lock lock(shared_->mutex);
    shared_->cv.wait(lock, [&] { return shared_->ended(); });
}

std::size_t HttpServer::connection_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->connections.size();
}

}  // namespace tw::server::http
