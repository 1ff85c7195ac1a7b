/*
 * Opens the listening socket and turns accepted connections into sessions. Listener::bind returns
 * a socket that is already listening, held by an owner that closes it unless release gives the
 * descriptor away. accept_loop runs on the shared acceptor, registers each connection before its
 * session starts, and on its way out clears the flag that ended() reads and wakes the waiters.
 */
#include "server/http/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>

#include "server/http/connection.hpp"

namespace tw::server::http {

std::expected<Listener, std::string> Listener::bind(std::string_view address, std::uint16_t port) {
    std::string addr(address);
    sockaddr_storage storage{};
    socklen_t len = 0;
    bool v6 = false;
    auto* v4a = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6a = reinterpret_cast<sockaddr_in6*>(&storage);
    // Only numeric addresses pass: inet_pton resolves no names, so "localhost" ends in the error
    // branch.
    if (inet_pton(AF_INET, addr.c_str(), &v4a->sin_addr) == 1) {
        v4a->sin_family = AF_INET;
        v4a->sin_port = htons(port);
        len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, addr.c_str(), &v6a->sin6_addr) == 1) {
        v6a->sin6_family = AF_INET6;
        v6a->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
        v6 = true;
    } else {
        return std::unexpected("invalid address: " + addr);
    }
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // Lets a restarted server bind its port while old connections linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        // Taken before close, which may overwrite errno.
        std::string error = std::strerror(errno);
        ::close(fd);
        return std::unexpected(error);
    }
    // For port 0 the kernel picks a free port, so the real one is read back from the socket.
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    std::uint16_t actual = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return Listener(fd, actual, v6);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_), v6_(other.v6_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        port_ = other.port_;
        v6_ = other.v6_;
    }
    return *this;
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

// The caller must close the returned descriptor; -1 means that none was held.
int Listener::release() { return std::exchange(fd_, -1); }

namespace detail {

Task<void> accept_loop(std::shared_ptr<HttpServer::Shared> shared) {
    // Out of descriptors and the like: the waiting connection stays queued
    // and the listener stays readable, so retrying at once would spin. Each
    // failure in a row doubles the pause up to accept_backoff_max; the run of
    // failures is logged once when it starts and once when it ends.
    std::uint64_t failures = 0;
    auto pause_time = shared->options.accept_backoff_min;
    for (;;) {
        // Picked before the accept because the new socket is bound to this context, where its
        // session then runs.
        auto& context = shared->runtime.next();
        auto [ec, socket] = co_await shared->acceptor->async_accept(context, kAwait);
        // Tested before the error, so a stop ends the loop even if a connection was just accepted;
        // that socket closes as it goes out of scope.
        if (shared->stopping.load()) break;
        if (ec) {
            // A closed or cancelled acceptor will not recover, so this ends the loop rather than
            // backing off.
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
            if (failures++ == 0)
                spdlog::warn("[http] accept failed: {}; retrying with backoff", ec.message());
            asio::steady_timer pause(co_await asio::this_coro::executor, pause_time);
            co_await pause.async_wait(kAwait);
            // With a minimum of 10 ms and a maximum of 50 ms the pauses run 10, 20, 40, 50, 50.
            pause_time = std::min(pause_time * 2, shared->options.accept_backoff_max);
            continue;
        }
        if (failures != 0) {
            spdlog::info("[http] accepting again after {} failed attempts", failures);
            failures = 0;
            pause_time = shared->options.accept_backoff_min;
        }
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // Child processes (local commands) must not inherit connections.
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        auto conn = std::make_shared<Connection>();
        conn->executor = context.get_executor();
        // Added before the spawn: the session may run on another thread and must not remove itself
        // before it is in the registry.
        shared->add(conn);
        asio::co_spawn(context, session(shared, std::move(socket), conn), asio::detached);
    }
    {
        // Changed under the mutex so that a waiter between testing ended() and sleeping cannot
        // miss the notification.
        std::lock_guard lock(shared->mutex);
        shared->accepting = false;
    }
    shared->cv.notify_all();
}

}  // namespace detail

}  // namespace tw::server::http
