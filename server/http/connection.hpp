// One connection of the HTTP server (its record in the server's registry and
// the coroutine that serves it) and the state the server shares with its
// connections. Internal to server/http.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "server/http/response_writer.hpp"
#include "server/http/server.hpp"

namespace tw::server::http {

namespace detail {

// One open connection, touched only on its own executor except for the
// registry membership.
struct Connection {
    using Clock = std::chrono::steady_clock;

    asio::any_io_executor executor;
    beast::tcp_stream* stream = nullptr;  // while the session runs
    bool idle = false;                    // waiting for the next request
    // When the connection is closed unless it makes progress: set while it is
    // idle (idle_timeout) and while a header block arrives (header_timeout);
    // none while an answer is worked on. One watchdog timer per connection
    // enforces it, so a request costs no timer of its own.
    Clock::time_point deadline = Clock::time_point::max();
    std::unique_ptr<asio::steady_timer> watchdog;
};

}  // namespace detail

struct HttpServer::Shared {
    Shared(async::Runtime& rt, Handler h, ServerOptions o)
        : runtime(rt), handler(std::move(h)), options(o) {}

    async::Runtime& runtime;
    const Handler handler;
    const ServerOptions options;
    std::unique_ptr<tcp::acceptor> acceptor;  // lives on runtime.at(0)
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    std::condition_variable cv;
    std::unordered_set<std::shared_ptr<detail::Connection>> connections;
    bool accepting = true;
    // Set by abort(), with the number of its socket closes not yet run. Once
    // they have run the server counts as ended: a handler still busy (a
    // script evaluation waiting on the blocking pool) finishes on its own,
    // and its answer goes nowhere.
    bool aborted = false;
    std::size_t cuts_pending = 0;

    // Every connection has ended, or been cut by abort(); the listener is closed.
    bool ended() const {
        return !accepting && (connections.empty() || (aborted && cuts_pending == 0));
    }

    void add(const std::shared_ptr<detail::Connection>& c) {
        std::lock_guard lock(mutex);
        connections.insert(c);
    }
    void remove(const std::shared_ptr<detail::Connection>& c) {
        {
            std::lock_guard lock(mutex);
            connections.erase(c);
        }
        cv.notify_all();
    }
    std::vector<std::shared_ptr<detail::Connection>> snapshot() const {
        std::lock_guard lock(mutex);
        return {connections.begin(), connections.end()};
    }
};

namespace detail {

// Serves the accepted `socket` as `conn` until the connection closes, fails or
// the server stops, then closes it and takes it out of the registry.
Task<void> session(std::shared_ptr<HttpServer::Shared> shared, tcp::socket socket,
                   std::shared_ptr<Connection> conn);

}  // namespace detail

}  // namespace tw::server::http
