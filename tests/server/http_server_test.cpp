#include "server/http/server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/async/channels.hpp"
#include "server/http/router.hpp"
#include "server/router.hpp"

namespace {

using namespace std::chrono_literals;
using tw::server::http::HttpServer;
using tw::server::async::Runtime;
using tw::server::http::Listener;
using tw::server::http::Request;
using tw::server::http::Response;
using tw::server::http::Router;
using tw::server::http::Task;

// ---- A small blocking client that shows exactly what went over the wire ------

struct RawResponse {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;

    std::optional<std::string> get(const std::string& name) const {
        auto it = headers.find(name);
        if (it == headers.end()) return std::nullopt;
        return it->second;
    }
};

class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{10, 0};  // no test may hang on a silent server
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }

    bool send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads until `marker` has arrived; returns everything up to and including it.
    std::optional<std::string> read_until(std::string_view marker) {
        for (;;) {
            auto pos = buffer_.find(marker);
            if (pos != std::string::npos) {
                std::string out = buffer_.substr(0, pos + marker.size());
                buffer_.erase(0, pos + marker.size());
                return out;
            }
            if (!fill()) return std::nullopt;
        }
    }

    std::optional<RawResponse> read_response(bool head = false) {
        auto head_text = read_until("\r\n\r\n");
        if (!head_text) return std::nullopt;
        RawResponse r;
        std::string_view h = *head_text;
        auto line_end = h.find("\r\n");
        r.status = std::stoi(std::string(h.substr(9, 3)));
        h.remove_prefix(line_end + 2);
        while (h.size() > 2) {
            auto end = h.find("\r\n");
            auto line = h.substr(0, end);
            auto colon = line.find(':');
            std::string name(line.substr(0, colon));
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value(line.substr(colon + 1));
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace(name, value);
            h.remove_prefix(end + 2);
        }
        if (head || r.status == 100 || r.status == 204 || r.status == 304) return r;
        if (auto cl = r.get("content-length")) {
            std::size_t n = std::stoul(*cl);
            if (!take(n, r.body)) return std::nullopt;
        } else if (r.get("transfer-encoding") == "chunked") {
            for (;;) {
                auto size_line = read_until("\r\n");
                if (!size_line) return std::nullopt;
                std::size_t n = std::stoul(*size_line, nullptr, 16);
                std::string chunk;
                if (!take(n + 2, chunk)) return std::nullopt;
                if (n == 0) break;
                r.body += chunk.substr(0, n);
                ++chunks;
            }
        } else {
            while (fill()) {
            }
            r.body = std::move(buffer_);
            buffer_.clear();
        }
        return r;
    }

    // True when the server has closed the connection (end of stream or reset).
    bool closed_by_peer() {
        if (!buffer_.empty()) return false;
        char c;
        ssize_t n = ::recv(fd_, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    int chunks = 0;

private:
    bool fill() {
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    bool take(std::size_t n, std::string& out) {
        while (buffer_.size() < n)
            if (!fill()) return false;
        out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

std::string get(std::string_view path, std::string_view extra = "") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// ---- The server under test -----------------------------------------------------

Response::Stream pieces(std::vector<std::string> parts) {
    auto remaining = std::make_shared<std::vector<std::string>>(parts.rbegin(), parts.rend());
    return [remaining]() -> Task<std::optional<std::string>> {
        if (remaining->empty()) co_return std::nullopt;
        std::string p = std::move(remaining->back());
        remaining->pop_back();
        co_return p;
    };
}

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        gate_ = std::make_unique<tw::server::async::WatchChannel<int>>(0);
        auto gate_rx = gate_->subscribe();

        Router router;
        router.route("/hello", "GET", [](Request&) -> Task<Response> { co_return Response::text(200, "hello world"); });
        router.route("/stream", "GET", [](Request&) -> Task<Response> {
            Response r = Response::empty(200);
            r.headers.set("Content-Type", "text/plain");
            r.stream = pieces({"one", "two", "three"});
            co_return r;
        });
        router.route("/sized", "GET", [](Request&) -> Task<Response> {
            Response r = Response::empty(200);
            r.stream = pieces({"abc", "def"});
            r.stream_size = 6;
            co_return r;
        });
        router.route("/count", "PUT", [](Request& request) -> Task<Response> {
            std::uint64_t bytes = 0, count = 0, largest = 0;
            for (;;) {
                auto piece = co_await request.body_reader->read_some();
                if (!piece) co_return Response::text(400, "read failed");
                if (piece->empty()) break;
                bytes += piece->size();
                largest = std::max<std::uint64_t>(largest, piece->size());
                ++count;
            }
            co_return Response::text(200, std::to_string(bytes) + " " + std::to_string(count) + " " +
                                              std::to_string(largest));
        });
        router.route(
            "/limited", "POST",
            [](Request& request) -> Task<Response> {
                auto body = co_await request.read_body();
                if (!body) co_return tw::server::http::body_error_response(body.error());
                co_return Response::text(200, *body);
            },
            {tw::server::body_limit_layer(16)});
        router.route("/ignore", "POST", [](Request&) -> Task<Response> { co_return Response::text(200, "ignored"); });
        router.route("/bad-header", "GET", [](Request&) -> Task<Response> {
            Response r = Response::text(200, "should not be sent");
            r.headers.set("X-Bad", "a\r\nInjected: 1");
            co_return r;
        });
        router.route("/slow", "GET", [gate_rx, this](Request&) mutable -> Task<Response> {
            slow_started_ = true;
            (void)co_await gate_rx.changed();
            co_return Response::text(200, "slow done");
        });
        router.route("/endless", "GET", [](Request&) -> Task<Response> {
            Response r = Response::empty(200);
            r.stream = []() -> Task<std::optional<std::string>> {
                auto ex = co_await boost::asio::this_coro::executor;
                boost::asio::steady_timer t(ex, 20ms);
                co_await t.async_wait(boost::asio::use_awaitable);
                co_return std::string("tick\n");
            };
            co_return r;
        });

        auto listener = Listener::bind("127.0.0.1", 0);
        ASSERT_TRUE(listener) << listener.error();
        port_ = listener->port();
        ASSERT_NE(port_, 0);
        server_ = std::make_unique<HttpServer>(runtime_, std::move(*listener), std::move(router).into_handler());
    }

    void TearDown() override {
        if (gate_) gate_->send(1);
        server_.reset();
    }

    Runtime runtime_{{.workers = 2, .blocking_threads = 4}};
    std::unique_ptr<tw::server::async::WatchChannel<int>> gate_;
    std::unique_ptr<HttpServer> server_;
    std::uint16_t port_ = 0;
    std::atomic<bool> slow_started_{false};
};

TEST_F(HttpServerTest, KeepAliveServesSeveralAndPipelinedRequestsOnOneConnection) {
    Client c(port_);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(get("/hello")));
    auto first = c.read_response();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "hello world");
    EXPECT_FALSE(first->get("connection") == "close");
    EXPECT_TRUE(first->get("date").has_value());

    ASSERT_TRUE(c.send(get("/hello") + get("/nothing") + get("/hello")));
    auto a = c.read_response();
    auto b = c.read_response();
    auto d = c.read_response();
    ASSERT_TRUE(a && b && d);
    EXPECT_EQ(a->body, "hello world");
    EXPECT_EQ(b->status, 404);
    EXPECT_EQ(d->body, "hello world");
    EXPECT_EQ(server_->connection_count(), 1u);
}

TEST_F(HttpServerTest, StreamedBodiesAreChunkedOrSized) {
    Client c(port_);
    ASSERT_TRUE(c.send(get("/stream")));
    auto chunked = c.read_response();
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->get("transfer-encoding"), "chunked");
    EXPECT_EQ(chunked->body, "onetwothree");
    EXPECT_EQ(c.chunks, 3) << "each piece goes out as it is produced";

    ASSERT_TRUE(c.send(get("/sized")));
    auto sized = c.read_response();
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->get("content-length"), "6");
    EXPECT_FALSE(sized->get("transfer-encoding"));
    EXPECT_EQ(sized->body, "abcdef");
}

TEST_F(HttpServerTest, HeadAnswersGetHeadersWithoutBody) {
    Client c(port_);
    ASSERT_TRUE(c.send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto head = c.read_response(/*head=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get("content-length"), "11");
    // Had a body been sent, it would be read as the next answer's status line.
    ASSERT_TRUE(c.send("HEAD /stream HTTP/1.1\r\nHost: t\r\n\r\n" + get("/hello")));
    auto stream_head = c.read_response(/*head=*/true);
    ASSERT_TRUE(stream_head);
    EXPECT_EQ(stream_head->get("transfer-encoding"), "chunked");
    auto next = c.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "hello world");
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredWhenTheHandlerReadsTheBody) {
    Client c(port_);
    ASSERT_TRUE(c.send("PUT /count HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    auto interim = c.read_until("\r\n\r\n");
    ASSERT_TRUE(interim);
    EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.send("hello"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "5 1 5");

    // A handler that never reads: no 100, and the connection ends after the
    // answer since the client may still send the body.
    Client d(port_);
    ASSERT_TRUE(d.send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    auto answer = d.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "ignored");
    EXPECT_EQ(answer->get("connection"), "close");
    EXPECT_TRUE(d.closed_by_peer());
}

TEST_F(HttpServerTest, LargeUploadReachesTheHandlerInPiecesNotBuffered) {
    constexpr std::size_t kSize = 8 * 1024 * 1024;
    Client c(port_);
    std::thread sender([&] {
        c.send("PUT /count HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
        c.send(std::string(kSize, 'x'));
    });
    auto r = c.read_response();
    sender.join();
    ASSERT_TRUE(r);
    std::istringstream parts(r->body);
    std::uint64_t bytes = 0, count = 0, largest = 0;
    parts >> bytes >> count >> largest;
    EXPECT_EQ(bytes, kSize);
    EXPECT_GT(count, 1u);
    EXPECT_LE(largest, 64u * 1024);
}

TEST_F(HttpServerTest, BodiesOverTheRouteLimitAre413AndTheClientSeesTheAnswer) {
    struct Case {
        std::size_t size;
        int status;
    };
    for (Case k : {Case{16, 200}, Case{17, 413}, Case{1024 * 1024, 413}}) {
        Client c(port_);
        std::thread sender([&] {
            c.send("POST /limited HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(k.size) + "\r\n\r\n");
            c.send(std::string(k.size, 'y'));
        });
        auto r = c.read_response();
        sender.join();
        ASSERT_TRUE(r) << k.size;
        EXPECT_EQ(r->status, k.status) << k.size;
        if (k.status == 413) EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
    }
}

TEST_F(HttpServerTest, UnsafeHeaderValueBecomes500AndNeverSplitsTheResponse) {
    Client c(port_);
    ASSERT_TRUE(c.send(get("/bad-header") + get("/hello")));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_FALSE(r->get("injected"));
    EXPECT_FALSE(r->get("x-bad"));
    auto next = c.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "hello world");
}

TEST_F(HttpServerTest, HeaderBlocksUpToTheLimitAreAccepted) {
    struct Case {
        std::size_t cookie;
        int status;
    };
    for (Case k : {Case{40 * 1024, 200}, Case{70 * 1024, 431}}) {
        Client c(port_);
        ASSERT_TRUE(c.send(get("/hello", "Cookie: a=" + std::string(k.cookie, 'c') + "\r\n")));
        auto r = c.read_response();
        ASSERT_TRUE(r) << k.cookie;
        EXPECT_EQ(r->status, k.status) << k.cookie;
    }
}

TEST_F(HttpServerTest, MalformedRequestIs400) {
    Client c(port_);
    ASSERT_TRUE(c.send("GARBAGE\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(HttpServerTest, GracefulShutdownClosesIdleConnectionsAndFinishesInFlightRequests) {
    Client idle(port_);
    ASSERT_TRUE(idle.send(get("/hello")));
    ASSERT_TRUE(idle.read_response());

    Client busy(port_);
    ASSERT_TRUE(busy.send(get("/slow")));
    while (!slow_started_) std::this_thread::sleep_for(1ms);

    server_->shutdown();
    EXPECT_TRUE(idle.closed_by_peer());
    EXPECT_FALSE(server_->wait_for(50ms)) << "the slow request is still in flight";

    gate_->send(1);
    auto r = busy.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "slow done");
    EXPECT_EQ(r->get("connection"), "close");
    EXPECT_TRUE(server_->wait_for(10s));
    EXPECT_EQ(server_->connection_count(), 0u);

    Client late(port_);
    EXPECT_TRUE(!late.connected() || late.closed_by_peer()) << "no longer accepting";
}

TEST_F(HttpServerTest, ShutdownSignalStartsTheGracefulShutdown) {
    tw::server::async::ShutdownSignal signal;
    server_->shutdown_on(signal.subscribe());
    Client idle(port_);
    ASSERT_TRUE(idle.send(get("/hello")));
    ASSERT_TRUE(idle.read_response());
    signal.send({});
    EXPECT_TRUE(idle.closed_by_peer());
    EXPECT_TRUE(server_->wait_for(10s));
}

TEST_F(HttpServerTest, AbortCutsAnEndlessStream) {
    Client c(port_);
    ASSERT_TRUE(c.send(get("/endless")));
    ASSERT_TRUE(c.read_until("tick\n"));
    server_->shutdown();
    EXPECT_FALSE(server_->wait_for(50ms));
    server_->abort();
    EXPECT_TRUE(server_->wait_for(10s));
}

}  // namespace
