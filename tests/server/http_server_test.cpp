/*
 * Runs a real HttpServer on a loopback port and talks to it over a blocking socket, so that
 * framing, connection reuse, limits, timeouts and shutdown are checked on the bytes sent. The
 * fixture starts a server with a set of small routes for each test; Client sends raw text and
 * parses the answers one by one from its own buffer. The route /slow waits on gate_, which a test,
 * a restart or the teardown opens. The last test runs its server in a child process, where
 * descriptors can be used up without harming other tests.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/async/channels.hpp"
#include "server/http/router.hpp"
#include "server/http/server.hpp"
#include "server/router.hpp"

namespace {

using namespace std::chrono_literals;
using tw::server::async::Runtime;
using tw::server::http::HttpServer;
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

// Bytes that arrive past the end of one answer stay in buffer_, so pipelined answers are read one
// by one with repeated calls. The socket limits turn a silent server into a failed read after 10
// s.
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
            // send may take only a part, so the rest goes round again. MSG_NOSIGNAL turns a
            // connection closed by the server into an error return instead of a SIGPIPE, which
            // would end the test program.
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads until `marker` has arrived; returns everything up to and including it.
    std::optional<std::string> read_until(std::string_view marker) {
        // The buffer is searched before reading, since the marker may have come along with an
        // earlier answer.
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

    // Finds the end of the body from the headers: Content-Length first, then chunked, otherwise
    // the end of the stream. head must be true for an answer to HEAD, whose headers announce a
    // body that does not follow; without it, the next answer would be taken as that body.
    std::optional<RawResponse> read_response(bool head = false) {
        auto head_text = read_until("\r\n\r\n");
        if (!head_text) return std::nullopt;
        RawResponse r;
        std::string_view h = *head_text;
        auto line_end = h.find("\r\n");
        // In HTTP/1.1 200 OK the status is the three characters from offset 9.
        r.status = std::stoi(std::string(h.substr(9, 3)));
        h.remove_prefix(line_end + 2);
        // Each round takes off one header line; the two bytes left at the end are the blank line.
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
                // The chunk size is hexadecimal: 1a means 26 bytes. Two more are read for the line
                // break after the data, and a chunk of size 0 with its own line break ends the
                // body.
                std::size_t n = std::stoul(*size_line, nullptr, 16);
                std::string chunk;
                if (!take(n + 2, chunk)) return std::nullopt;
                if (n == 0) break;
                r.body += chunk.substr(0, n);
                ++chunks;
            }
        } else {
            // Neither a length nor chunks: everything up to the close of the connection is the
            // body.
            while (fill()) {
            }
            r.body = std::move(buffer_);
            buffer_.clear();
        }
        return r;
    }

    int fd() const { return fd_; }

    // True when the server has closed the connection (end of stream or reset).
    bool closed_by_peer() {
        // Bytes left in the buffer mean that more came than the test has read, so the answer is
        // false. Otherwise the call blocks until the server closes, sends something or the 10 s
        // pass, and only the close counts.
        if (!buffer_.empty()) return false;
        char c;
        ssize_t n = ::recv(fd_, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    // Counts the data chunks over all answers read by this client, without the empty one that ends
    // a body.
    int chunks = 0;

  private:
    bool fill() {
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // Reads until n bytes are there and cuts off exactly those, so the start of the next answer
    // stays in the buffer.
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

// extra holds whole header lines, each with its own line break; the blank line is added here.
std::string get(std::string_view path, std::string_view extra = "") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// ---- The server under test -----------------------------------------------------

// An in-memory answer far larger than a socket's send buffer, with no two
// neighbouring pieces alike.
const std::string& large_body() {
    // Built once and shared by the route and the comparison. The pattern repeats after 23 bytes,
    // which divides no power of two, so a lost or repeated block of such a size shifts the text
    // and shows.
    static const std::string body = [] {
        std::string text(8 * 1024 * 1024, '\0');
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
        return text;
    }();
    return body;
}

// Each call hands out one part, and nullopt ends the stream. The parts are stored in reverse, so
// that pop_back takes them in order: one, two, three lie as three, two, one. The shared pointer
// keeps a single list behind any copies of the function.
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
    void SetUp() override { start({}); }

    // (Re)starts the server under test with `options`.
    void start(tw::server::http::ServerOptions options) {
        // Opens the gate before the old server goes, so a request still waiting in /slow can end.
        if (gate_) gate_->send(1);
        server_.reset();
        gate_ = std::make_unique<tw::server::async::WatchChannel<int>>(0);
        auto gate_rx = gate_->subscribe();

        Router router;
        router.route("/bodiless/{code}", "GET", [](Request& request) -> Task<Response> {
            Response r = Response::text(std::stoi(request.params["code"]), "dropped");
            r.headers.set("Last-Modified", "Thu, 01 Jan 2026 00:00:00 GMT");
            co_return r;
        });
        router.route("/target", "GET", [](Request& request) -> Task<Response> {
            co_return Response::text(200, request.target + " " + request.path);
        });
        router.route("/hello", "GET", [](Request&) -> Task<Response> {
            co_return Response::text(200, "hello world");
        });
        router.route("/large", "GET", [](Request&) -> Task<Response> {
            co_return Response::text(200, large_body());
        });
        router.route("/stream", "GET", [](Request&) -> Task<Response> {
            Response r = Response::empty(200);
            r.headers.set("Content-Type", "text/plain");
            r.stream = pieces({"one", "two", "three"});
            co_return r;
        });
        // stream_size announces the six bytes of abc and def, so the body goes out with a
        // Content-Length instead of in chunks.
        router.route("/sized", "GET", [](Request&) -> Task<Response> {
            Response r = Response::empty(200);
            r.stream = pieces({"abc", "def"});
            r.stream_size = 6;
            co_return r;
        });
        // Answers with three numbers: bytes, pieces and the largest piece, so five bytes in one
        // piece give 5 1 5. count_calls_ goes up on entry, which lets a test show that a refused
        // request did not come this far.
        router.route("/count", "PUT", [this](Request& request) -> Task<Response> {
            ++count_calls_;
            std::uint64_t bytes = 0, count = 0, largest = 0;
            for (;;) {
                auto piece = co_await request.body_reader->read_some();
                if (!piece) co_return Response::text(400, "read failed");
                // An empty piece is the end of the body, not a pause.
                if (piece->empty()) break;
                bytes += piece->size();
                largest = std::max<std::uint64_t>(largest, piece->size());
                ++count;
            }
            co_return Response::text(200, std::to_string(bytes) + " " + std::to_string(count) +
                                              " " + std::to_string(largest));
        });
        // Reads the body into a small buffer, as a storage write does, and
        // echoes it with the number of reads.
        router.route("/echo", "PUT", [](Request& request) -> Task<Response> {
            std::string body;
            int reads = 0;
            for (;;) {
                // Seven bytes at a time: a body of 16 takes reads of 7, 7 and 2, so the answer
                // begins with 3.
                char room[7];
                auto got = co_await request.body_reader->read_into(room);
                if (!got) co_return Response::text(400, "read failed");
                if (*got == 0) break;
                body.append(room, *got);
                ++reads;
            }
            co_return Response::text(200, std::to_string(reads) + " " + body);
        });
        // Reads three bytes and answers, leaving the rest of the body.
        router.route("/half", "PUT", [](Request& request) -> Task<Response> {
            char room[3];
            auto got = co_await request.body_reader->read_into(room);
            if (!got) co_return Response::text(400, "read failed");
            co_return Response::text(200, std::string(room, *got));
        });
        // The layer bounds the body of this route at 16 bytes; going over it makes read_body fail,
        // and the error is turned into the answer.
        router.route("/limited", "POST",
                     [](Request& request) -> Task<Response> {
                         auto body = co_await request.read_body();
                         if (!body) co_return tw::server::http::body_error_response(body.error());
                         co_return Response::text(200, *body);
                     },
                     {tw::server::body_limit_layer(16)});
        router.route("/ignore", "POST",
                     [](Request&) -> Task<Response> { co_return Response::text(200, "ignored"); });
        // The value holds a line break and would add a header of its own if it were sent as it is.
        router.route("/bad-header", "GET", [](Request&) -> Task<Response> {
            Response r = Response::text(200, "should not be sent");
            r.headers.set("X-Bad", "a\r\nInjected: 1");
            co_return r;
        });
        // slow_started_ tells a test that the request is in flight before it shuts the server
        // down. The lambda is mutable because waiting changes gate_rx.
        router.route("/slow", "GET", [gate_rx, this](Request&) mutable -> Task<Response> {
            slow_started_ = true;
            (void)co_await gate_rx.changed();
            co_return Response::text(200, "slow done");
        });
        router.route("/endless", "GET", [](Request&) -> Task<Response> {
            Response r = Response::empty(200);
            // There is no last piece: only cutting the connection ends this stream.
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
        server_ = std::make_unique<HttpServer>(runtime_, std::move(*listener),
                                               std::move(router).into_handler(), options);
    }

    void TearDown() override {
        // Lets a handler still waiting in /slow finish before the server goes.
        if (gate_) gate_->send(1);
        server_.reset();
    }

    // Declared first among the members, so it is destroyed last: the server is built on it and
    // must not outlive it.
    Runtime runtime_{{.workers = 2, .blocking_threads = 4}};
    std::unique_ptr<tw::server::async::WatchChannel<int>> gate_;
    std::unique_ptr<HttpServer> server_;
    std::uint16_t port_ = 0;
    std::atomic<bool> slow_started_{false};
    std::atomic<int> count_calls_{0};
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

    // Three requests go out in one send. The answers have to come in the order asked, the 404 in
    // the middle must not end the connection, and a connection count of one shows that it was
    // reused.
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

TEST_F(HttpServerTest, AnswersLargerThanTheSendBufferArriveWholeAndTheNextFollows) {
    Client c(port_);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(get("/large") + get("/hello")));
    // The client reads only later: the server's first send takes a part of
    // the answer, and the rest waits for room in the socket.
    std::this_thread::sleep_for(50ms);
    auto large = c.read_response();
    auto hello = c.read_response();
    ASSERT_TRUE(large && hello);
    EXPECT_EQ(large->status, 200);
    EXPECT_TRUE(large->body == large_body()) << large->body.size();
    EXPECT_EQ(hello->body, "hello world");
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
    // The header goes out alone, and the body waits for the 100, which comes when /count first
    // reads. Reading up to the blank line takes in the whole interim answer, so the next read
    // starts at the final one.
    ASSERT_TRUE(c.send(
        "PUT /count HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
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
    ASSERT_TRUE(d.send(
        "POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    auto answer = d.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "ignored");
    EXPECT_EQ(answer->get("connection"), "close");
    EXPECT_TRUE(d.closed_by_peer());
}

TEST_F(HttpServerTest, BodiesReadIntoMemoryEndAtTheirLastByteAndTheNextRequestFollows) {
    Client c(port_);
    ASSERT_TRUE(c.connected());
    // Pipelined: a sized body, a chunked one, a body read only in part, and
    // a plain request, all sent before any answer.
    ASSERT_TRUE(
        c.send("PUT /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 16\r\n\r\n"
               "sixteen bytes!!!"
               "PUT /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
               "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"
               "PUT /half HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n"
               "0123456789" +
               get("/hello")));
    // The read counts follow from the buffer of seven in /echo: 16 bytes take three reads, while
    // chunks of 5 and 6 bytes take two, as a read stops at the end of a chunk. The seven bytes
    // that /half leaves behind have to be skipped, or they would be taken as the next request.
    auto sized = c.read_response();
    auto chunked = c.read_response();
    auto half = c.read_response();
    auto hello = c.read_response();
    ASSERT_TRUE(sized && chunked && half && hello);
    EXPECT_EQ(sized->body, "3 sixteen bytes!!!");
    EXPECT_EQ(chunked->body, "2 hello world");
    EXPECT_EQ(half->body, "012");
    EXPECT_EQ(hello->body, "hello world");
    EXPECT_EQ(server_->connection_count(), 1u);

    // A body that arrives after its header, in two sends, and one cut short.
    ASSERT_TRUE(c.send("PUT /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello"));
    // The pause makes it likely that the server reads hello before the rest is sent. The number of
    // reads depends on timing, so only the end of the answer is compared.
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(c.send(" world"));
    auto late = c.read_response();
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->body.ends_with(" hello world")) << late->body;

    // A body cut short by the client: 400, and the connection is closed at
    // once instead of waiting for the rest.
    for (std::string cut_request :
         {"PUT /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nshort",
          "PUT /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nshort\r\n"}) {
        Client cut(port_);
        ASSERT_TRUE(cut.send(cut_request));
        ::shutdown(cut.fd(), SHUT_WR);
        // Only the sending side was shut down, so the server sees the end of the body and the
        // client can still read the 400.
        auto refused = cut.read_response();
        ASSERT_TRUE(refused) << cut_request;
        EXPECT_EQ(refused->status, 400) << cut_request;
        EXPECT_TRUE(cut.closed_by_peer()) << cut_request;
    }
}

TEST_F(HttpServerTest, LargeUploadReachesTheHandlerInPiecesNotBuffered) {
    constexpr std::size_t kSize = 8 * 1024 * 1024;
    Client c(port_);
    // Sending from a second thread lets the client read while the upload is still under way.
    std::thread sender([&] {
        c.send("PUT /count HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kSize) +
               "\r\n\r\n");
        c.send(std::string(kSize, 'x'));
    });
    auto r = c.read_response();
    // Joined before the assertions: a return from a failed one with the thread still joinable
    // would end the whole test program.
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
    // 16 bytes are exactly the limit and pass, 17 are one too many. With 1 MiB the server may
    // answer while the client is still sending; closing too early could then reset the connection
    // and lose the 413.
    for (Case k : {Case{16, 200}, Case{17, 413}, Case{1024 * 1024, 413}}) {
        Client c(port_);
        std::thread sender([&] {
            c.send("POST /limited HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                   std::to_string(k.size) + "\r\n\r\n");
            c.send(std::string(k.size, 'y'));
        });
        auto r = c.read_response();
        sender.join();
        ASSERT_TRUE(r) << k.size;
        EXPECT_EQ(r->status, k.status) << k.size;
        if (k.status == 413) {
            EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
        }
    }
}

TEST_F(HttpServerTest, UnsafeHeaderValueBecomes500AndNeverSplitsTheResponse) {
    Client c(port_);
    ASSERT_TRUE(c.send(get("/bad-header") + get("/hello")));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    // The answer is replaced as a whole: neither the bad header nor the one hidden in its value
    // arrives, and the connection goes on to the next request.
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
    // A cookie of 40 KiB passes and one of 70 KiB gives 431, so the limit for the header block
    // lies between them.
    for (Case k : {Case{40 * 1024, 200}, Case{70 * 1024, 431}}) {
        Client c(port_);
        ASSERT_TRUE(c.send(get("/hello", "Cookie: a=" + std::string(k.cookie, 'c') + "\r\n")));
        auto r = c.read_response();
        ASSERT_TRUE(r) << k.cookie;
        EXPECT_EQ(r->status, k.status) << k.cookie;
        if (k.status != 200) continue;
        // The next request on the connection parses into fresh field memory.
        ASSERT_TRUE(c.send(get("/hello", "X-Next: 1\r\n")));
        auto next = c.read_response();
        ASSERT_TRUE(next) << k.cookie;
        EXPECT_EQ(next->body, "hello world");
    }
}

TEST_F(HttpServerTest, MalformedRequestIs400) {
    Client c(port_);
    // GARBAGE is no request line. Where another request would begin is unknown after that, so the
    // connection ends.
    ASSERT_TRUE(c.send("GARBAGE\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.closed_by_peer());
}

// Where a body ends must never be guessed: a body read as empty would be
// stored as an empty file and its bytes run as the next request.
TEST_F(HttpServerTest, TransferEncodingOtherThanAFinalChunkedIsRefusedAndCloses) {
    struct Case {
        const char* name;
        std::string framing;  // header lines
        int status;
    };
    // 400 is for a body whose end cannot be told or headers that contradict each other, 501 for
    // chunked in last place with gzip before it. Spreading the list over two header lines makes no
    // difference, and xchunked must not pass for chunked because of its ending.
    const Case cases[] = {
        {"gzip", "Transfer-Encoding: gzip\r\n", 400},
        {"identity", "Transfer-Encoding: identity\r\n", 400},
        {"xchunked", "Transfer-Encoding: xchunked\r\n", 400},
        {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n", 400},
        {"empty list", "Transfer-Encoding: ,\r\n", 400},
        {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
        {"gzip then chunked in two lines",
         "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
        {"length then gzip", "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", 400},
        {"gzip then length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", 400},
        {"chunked then length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
        {"length then chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
    };
    // Stands where a body would be. If the body were taken as empty, this would be answered as a
    // second request, and closed_by_peer would find bytes instead of the close.
    const std::string smuggled = get("/hello");
    for (const auto& c : cases) {
        Client client(port_);
        ASSERT_TRUE(
            client.send("PUT /count HTTP/1.1\r\nHost: t\r\n" + c.framing + "\r\n" + smuggled));
        auto r = client.read_response();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_TRUE(client.closed_by_peer()) << c.name << ": the body was read as a next request";
    }
    EXPECT_EQ(count_calls_.load(), 0) << "no refused request reaches its handler";

    // The name of the coding is compared without regard to case, and the request after the last
    // chunk is served on the same connection.
    for (const char* chunked : {"chunked", "Chunked"}) {
        Client client(port_);
        ASSERT_TRUE(
            client.send(std::string("PUT /count HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ") +
                        chunked + "\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + get("/hello")));
        auto r = client.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "5 1 5") << chunked;
        auto next = client.read_response();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, "hello world");
    }
}

TEST_F(HttpServerTest, AnswersWithoutBodyCarryNoFramingHeaders) {
    for (const char* code : {"304", "204"}) {
        Client c(port_);
        // The second request reveals any stray bytes of a body: the text dropped would be read as
        // the start of its answer.
        ASSERT_TRUE(c.send(get(std::string("/bodiless/") + code) + get("/hello")));
        auto r = c.read_response();
        ASSERT_TRUE(r) << code;
        EXPECT_EQ(std::to_string(r->status), code);
        EXPECT_FALSE(r->get("content-length")) << code;
        EXPECT_FALSE(r->get("transfer-encoding")) << code;
        EXPECT_TRUE(r->get("last-modified")) << code;
        auto next = c.read_response();
        ASSERT_TRUE(next) << code;
        EXPECT_EQ(next->body, "hello world") << code;
    }
}

TEST_F(HttpServerTest, TargetsRouteByPathAndHttp11NeedsOneHost) {
    struct Case {
        const char* name;
        std::string request;
        int status;
        const char* body;  // expected body of a 200
    };
    const std::string port = std::to_string(port_);
    // /target answers with the target and the path, so in the absolute form both must have lost
    // scheme and host, while the query stays in the target alone. HTTP in capitals is the same
    // scheme. Without a path the request matches no route and gives 404. HTTP/1.0 may leave out
    // Host, whereas HTTP/1.1 must send exactly one.
    const Case cases[] = {
        {"origin form", "GET /target?q=1 HTTP/1.1\r\nHost: t\r\n\r\n", 200, "/target?q=1 /target"},
        {"absolute form", "GET http://127.0.0.1:" + port + "/target HTTP/1.1\r\nHost: t\r\n\r\n",
         200, "/target /target"},
        {"absolute form with query",
         "GET HTTP://127.0.0.1:" + port + "/target?a=b HTTP/1.1\r\nHost: t\r\n\r\n", 200,
         "/target?a=b /target"},
        {"absolute form without path",
         "GET http://127.0.0.1:" + port + " HTTP/1.1\r\nHost: t\r\n\r\n", 404, ""},
        {"absolute form to hello", "GET http://localhost/hello HTTP/1.1\r\nHost: t\r\n\r\n", 200,
         "hello world"},
        {"no host", "GET /hello HTTP/1.1\r\n\r\n", 400, ""},
        {"two hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, ""},
        {"http/1.0 without host", "GET /hello HTTP/1.0\r\n\r\n", 200, "hello world"},
    };
    for (const auto& c : cases) {
        Client client(port_);
        ASSERT_TRUE(client.send(c.request));
        auto r = client.read_response();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(r->body, c.body) << c.name;
        }
        if (c.status == 400) {
            EXPECT_TRUE(client.closed_by_peer()) << c.name;
        }
    }
}

TEST_F(HttpServerTest, SlowHeadersAndIdleConnectionsAreClosedButStreamsAreNotIdle) {
    // Replaces the server from SetUp, and port_ with it, so the clients have to be made after this
    // call.
    start({.header_timeout = 300ms, .idle_timeout = 300ms});
    // Four connections to tell apart: nothing sent, a header block without its blank line, one at
    // rest after an answer, and a stream in progress. Only the last may outlive the 300 ms.
    Client silent(port_);
    Client partial(port_);
    ASSERT_TRUE(partial.send("GET /hello HTTP/1.1\r\nHost: t\r\n"));
    Client kept(port_);
    ASSERT_TRUE(kept.send(get("/hello")));
    ASSERT_TRUE(kept.read_response());
    Client streaming(port_);
    ASSERT_TRUE(streaming.send(get("/endless")));

    EXPECT_TRUE(silent.closed_by_peer()) << "never sent a byte";
    EXPECT_TRUE(partial.closed_by_peer()) << "header block never completed";
    EXPECT_TRUE(kept.closed_by_peer()) << "idle after its answer";
    // 40 ticks take at least 800 ms, well past the idle timeout.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(streaming.read_until("tick\n")) << "stream cut after " << i << " ticks";
}

TEST_F(HttpServerTest, GracefulShutdownClosesIdleConnectionsAndFinishesInFlightRequests) {
    Client idle(port_);
    ASSERT_TRUE(idle.send(get("/hello")));
    ASSERT_TRUE(idle.read_response());

    Client busy(port_);
    // The handler has to be running before the shutdown, or the connection might still count as
    // idle and be closed without an answer.
    ASSERT_TRUE(busy.send(get("/slow")));
    while (!slow_started_) std::this_thread::sleep_for(1ms);

    // The idle connection goes at once, the busy one stays until its answer is out. wait_for gives
    // up with false after its time while a connection is left, and returns true once none is.
    server_->shutdown();
    EXPECT_TRUE(idle.closed_by_peer());
    EXPECT_FALSE(server_->wait_for(50ms)) << "the slow request is still in flight";

    gate_->send(1);
    auto r = busy.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "slow done");
    // The client did not ask for it, but the answer announces the close, as no further request is
    // taken on this connection.
    EXPECT_EQ(r->get("connection"), "close");
    EXPECT_TRUE(server_->wait_for(10s));
    EXPECT_EQ(server_->connection_count(), 0u);

    // Either the connect itself fails or the connection is closed without an answer; both mean
    // that nobody accepts.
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
    // A stream without end keeps a graceful shutdown waiting, so wait_for is false until abort
    // cuts the connection.
    server_->shutdown();
    EXPECT_FALSE(server_->wait_for(50ms));
    server_->abort();
    EXPECT_TRUE(server_->wait_for(10s));
}

}  // namespace

namespace {

// Accepting without free descriptors: the server pauses between attempts,
// logs the run of failures once, and serves the waiting client once a
// descriptor is free again. Runs in a child process, whose descriptor limit
// is lowered and exhausted.
TEST(HttpServerAccept, OutOfDescriptorsBacksOffAndRecovers) {
    // Two pipes keep parent and child in step. The child reports its port and later that its
    // descriptors are used up; the parent sends a byte when the first request was served, when the
    // client is queued, and when its wait for the answer is over.
    int to_parent[2];
    int to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on every path, with a different code for each failure, so it
    // does not go on to run the rest of the test program. The parent gets the code from waitpid.
    if (pid == 0) {
        ::close(to_parent[0]);
        ::close(to_child[1]);
        auto log = std::make_shared<std::ostringstream>();
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*log);
        auto logger = std::make_shared<spdlog::logger>("child", sink);
        logger->set_level(spdlog::level::info);
        spdlog::set_default_logger(logger);

        Runtime runtime{{.workers = 1, .blocking_threads = 2}};
        auto listener = Listener::bind("127.0.0.1", 0);
        if (!listener) ::_exit(10);
        std::uint16_t port = listener->port();
        Router router;
        router.route("/hello", "GET",
                     [](Request&) -> Task<Response> { co_return Response::text(200, "hello"); });
        HttpServer server(runtime, std::move(*listener), std::move(router).into_handler());

        char byte = 0;
        if (::write(to_parent[1], &port, sizeof port) != sizeof port) ::_exit(13);
        // The sanitizers need descriptors to check a type they meet for the
        // first time: the parent's first request and these lines meet the
        // types of serving and logging while descriptors are still free.
        spdlog::warn("warm-up {}", std::string("text"));
        spdlog::info("warm-up {}", std::uint64_t{1});
        if (::read(to_child[0], &byte, 1) != 1) ::_exit(16);  // served once
        // Waits up to 10 s for the first client's connection to go. Its descriptor would otherwise
        // come free later and let the server accept before the test wants it to.
        for (int i = 0; i < 1000 && server.connection_count() != 0; ++i)
            std::this_thread::sleep_for(10ms);

        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(11);
        std::vector<int> spare;
        // Opens until no descriptor is left. The failing round gives fd -1, which is not stored,
        // and errno must be EMFILE, the limit of the process, not some other error.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) spare.push_back(fd);
        if (errno != EMFILE || spare.size() < 2) ::_exit(12);
        if (::write(to_parent[1], "r", 1) != 1) ::_exit(17);
        if (::read(to_child[0], &byte, 1) != 1) ::_exit(14);  // the client is waiting in the queue
        // For 2 s the client waits in the queue while accept cannot succeed; without a pause
        // between attempts this would be time for a flood of warnings. Then a single descriptor is
        // given back.
        std::this_thread::sleep_for(2s);
        ::close(spare.back());
        spare.pop_back();
        if (::read(to_child[0], &byte, 1) != 1) ::_exit(15);  // the client got its answer
        std::string text = log->str();
        std::size_t warnings = 0;
        for (auto at = text.find("accept failed"); at != std::string::npos;
             at = text.find("accept failed", at + 1)) {
            ++warnings;
        }
        // One run of failures while the client waited (and, with the freed
        // descriptor taken by its connection, possibly a second one after).
        const bool quiet = warnings >= 1 && warnings <= 2;
        if (!quiet) std::fprintf(stderr, "%zu accept warnings in:\n%s", warnings, text.c_str());
        ::_exit(quiet ? 0 : 20);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    // The child's ends of both pipes are closed by now, so if the child dies, a read returns 0
    // instead of waiting for good.
    std::uint16_t port = 0;
    ASSERT_EQ(::read(to_parent[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    {
        // Leaving the inner block closes this client, which lets the child's connection count fall
        // back to zero.
        Client first(port);
        ASSERT_TRUE(first.send(get("/hello")));
        auto r = first.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    char ready = 0;
    ASSERT_EQ(::write(to_child[1], "x", 1), 1);
    ASSERT_EQ(::read(to_parent[0], &ready, 1), 1) << "the child could not exhaust its descriptors";
    Client client(port);
    ASSERT_TRUE(client.connected());  // queued by the kernel, not yet accepted
    ASSERT_TRUE(client.send(get("/hello")));
    ASSERT_EQ(::write(to_child[1], "x", 1), 1);
    auto r = client.read_response();
    // Sent before r is checked, so the child can finish and be waited for even when no answer
    // came.
    ASSERT_EQ(::write(to_child[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(r) << "no answer once a descriptor was free";
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "20: accept failures were logged again and again (no backoff)";
}

}  // namespace
