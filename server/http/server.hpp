// The HTTP/1.1 server of a space: accepts connections on a bound loopback
// socket and serves each one with one coroutine on a worker of an async::Runtime.
//
// What it guarantees:
// - Keep-alive and pipelined requests; a header block of up to 64 KiB (real
//   cookies fit), larger is answered 431. Header reads and idle keep-alive
//   connections time out (ServerOptions).
// - Framing is never guessed: an HTTP/1.1 request without Host, a
//   Transfer-Encoding that does not end in "chunked" or comes with
//   Content-Length is answered 400, one with a coding besides "chunked" 501,
//   and the connection is closed. An absolute-form target is routed by its
//   path.
// - No request body limit of its own: the body is read only as the handler
//   asks for it (Request::read_body / body_reader), so a 1 GiB PUT is
//   streamed, never buffered by the server. "Expect: 100-continue" is
//   answered when the handler starts reading the body. A body the handler
//   left unread is discarded or, when large, the connection is closed after
//   the answer.
// - Answers: a string body with Content-Length, or a streamed body pulled
//   piece by piece (chunked, or with Content-Length when stream_size is
//   set); each piece is written as soon as it is produced. HEAD answers carry
//   the headers the GET answer would have and no body; a stream is then never
//   pulled.
// - Every response header name and value is checked before anything is
//   written: a value that is not safe header text (is_writable_header_value)
//   turns the answer into 500 and an error log, never a split response.
// - Graceful shutdown: stop accepting, close idle keep-alive connections,
//   let requests in flight finish (busy connections close after their
//   answer). Long-lived answers (event streams) end themselves when the
//   server's shutdown signal fires; abort() cuts whatever is left.
//
// SIGPIPE is ignored process-wide once the first server is created, so a
// peer that disappears never kills the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "server/async/channels.hpp"
#include "server/async/runtime.hpp"
#include "server/http/message.hpp"

namespace tw::server::http {

// A bound, listening TCP socket, not yet served. Closing it (destruction)
// releases the port.
class Listener {
  public:
    // Binds `address` (numeric IPv4 or IPv6) on `port` (0: any free port)
    // and listens. The error is the system's message.
    static std::expected<Listener, std::string> bind(std::string_view address, std::uint16_t port);

    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&& other) noexcept;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    // The port actually bound.
    std::uint16_t port() const { return port_; }
    // Hands the socket over; the caller owns the descriptor afterwards.
    int release();

  private:
    Listener(int fd, std::uint16_t port, bool v6) : fd_(fd), port_(port), v6_(v6) {}
    friend class HttpServer;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    bool v6_ = false;
};

struct ServerOptions {
    // Largest accepted request header block.
    std::size_t header_limit = 64 * 1024;
    // An unread request body up to this size is read and discarded after the
    // answer, keeping the connection; a larger one closes it.
    std::uint64_t discard_limit = 256 * 1024;
    // A request's header block must arrive within this time from its first
    // byte; otherwise the connection is closed without an answer.
    std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
    // A connection waiting for its next request (or its first) is closed
    // after this time. A connection busy with an answer, however long (an
    // event stream), is not idle.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(75);
    // Pauses between accept attempts while accepting fails (no descriptors
    // left): doubling from min to max.
    std::chrono::milliseconds accept_backoff_min = std::chrono::milliseconds(50);
    std::chrono::milliseconds accept_backoff_max = std::chrono::seconds(1);
};

// How long a graceful shutdown lets connections finish before they are cut:
// the one grace of every space server.
inline constexpr std::chrono::milliseconds kShutdownGrace{5000};

class HttpServer {
  public:
    // Starts accepting at once. `runtime` must outlive the server.
    HttpServer(async::Runtime& runtime, Listener listener, Handler handler,
               ServerOptions options = {});
    // Shuts down gracefully, waits for the connections, then aborts what is
    // left after kShutdownGrace (at once when abort() has already run). Never
    // destroy it on one of the runtime's threads: it waits for them.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;

    // Begins the graceful shutdown described above. Safe from any thread;
    // idempotent.
    void shutdown();
    // Begins the graceful shutdown when `signal` fires or its sender goes.
    void shutdown_on(async::ShutdownReceiver signal);
    // Closes every connection and the listener at once. A handler still at
    // work on a cut connection (waiting on the blocking pool) is not waited
    // for: it finishes on its own, keeping what it holds until then, and its
    // answer goes nowhere.
    void abort();

    // After shutdown: blocks until every connection has ended (or, after
    // abort(), has been cut), for at most `timeout`. True when all ended.
    bool wait_for(std::chrono::milliseconds timeout);
    // Blocks until every connection has ended or been cut (after shutdown).
    void wait();

    // Connections currently open (for tests and diagnostics).
    std::size_t connection_count() const;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

// Makes writing to a closed socket an error instead of a fatal signal.
void ignore_sigpipe();

}  // namespace tw::server::http
