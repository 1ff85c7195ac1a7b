/*
 * Drives the proxy handler against real socket servers on the loopback address, so the assertions
 * cover the bytes that travel as well as the response object. A test starts a server with a
 * scripted answer, builds the request as the router would deliver it, and runs the handler and its
 * streamed body on a private event loop. It then compares what the caller got with what the server
 * recorded. Server handlers run on their own threads, so the recorded requests are guarded by a
 * mutex and test locals used by a handler must outlive its server. The last part uses a TLS server
 * with a self-signed certificate to check that an untrusted remote is refused.
 */
#include "server/handlers/proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server-common/revision.hpp"
#include "server/state.hpp"
#include "support/temp_dir.hpp"

namespace tw::server::handlers::proxy {
namespace {

// One request as the loopback server received it; header names lower-cased.
struct Received {
    std::string method;
    std::string target;
    // A multimap keeps repeated headers apart, so tests can count them; a map would hide a
    // duplicate.
    std::multimap<std::string, std::string> headers;
    std::string body;

    // Expects the name in lower case, as the keys are stored. When a header was sent several times
    // this gives just one of the values, so use count() on the map to check for repeats.
    std::optional<std::string> header(const std::string& name) const {
        auto it = headers.find(name);
        if (it == headers.end()) return std::nullopt;
        return it->second;
    }
};

// A send may take only part of the data, so the rest is retried until nothing is left.
// MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE would
// end the whole test process.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string lower(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, and
    // bytes above 0x7F can be negative in a plain char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Reads one request (a body only by Content-Length, and only when
// `with_body`).
std::optional<Received> read_request(int fd, bool with_body = true) {
    std::string data;
    char buffer[65536];
    std::size_t head_end;
    // The head may arrive in several pieces, so reading goes on until the blank line shows up. A
    // peer that closes or fails before that gives no request at all.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return std::nullopt;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    Received r;
    std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    r.method = request_line.substr(0, request_line.find(' '));
    // The target lies between the first and the last space. For "GET /a?q=1 HTTP/1.1" the method
    // has 3 characters, the last space is at index 10, and the target is 10 - 3 - 1 = 6 characters
    // from index 4: "/a?q=1".
    r.target =
        request_line.substr(r.method.size() + 1, request_line.rfind(' ') - r.method.size() - 1);
    // pos stands on the line break before the next header, hence the + 2 steps over it. The head
    // was cut before its final line break, so the last header has no terminator and runs to the
    // end of the string.
    std::size_t pos = line_end;
    while (pos != std::string::npos && pos < head.size()) {
        std::size_t next = head.find("\r\n", pos + 2);
        std::string line =
            head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            // A value made only of spaces becomes empty, because erase then receives npos and
            // removes everything.
            value.erase(0, value.find_first_not_of(' '));
            r.headers.emplace(lower(line.substr(0, colon)), value);
        }
        pos = next;
    }
    // The read that completed the head may already have brought part of the body, and those bytes
    // must not be lost.
    r.body = data.substr(head_end + 4);
    const std::size_t length =
        r.header("content-length") ? std::stoul(*r.header("content-length")) : 0;
    // Counts the bytes already taken above, so only the remainder is awaited. A connection that
    // ends early counts as no request, which keeps truncated bodies out of the record.
    while (with_body && r.body.size() < length) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return std::nullopt;
        r.body.append(buffer, static_cast<std::size_t>(n));
    }
    return r;
}

// A plain HTTP server on 127.0.0.1, one thread per connection, one request
// per connection. The handler writes the whole answer to the socket.
class LoopbackServer {
  public:
    using Handler = std::function<void(int fd, const Received&)>;

    // With read_bodies false the handler is called as soon as the head is in, so it can answer
    // while the caller is still uploading.
    explicit LoopbackServer(Handler handler, bool read_bodies = true)
        : handler_(std::move(handler)), read_bodies_(read_bodies) {
        // Close-on-exec keeps the socket out of child processes, such as the openssl command
        // started further down.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which asks the kernel for any free port;
        // getsockname then reports which one was chosen. Tests running in parallel therefore do
        // not compete for a fixed port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 64), 0);
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        // Started last, when the socket is listening and all members are constructed, because the
        // thread uses them straight away.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // The order matters. Shutting down the listener wakes the blocked accept with an error, which
    // ends the loop. Joining before the close keeps the descriptor number from being reused while
    // the thread may still be using it. After that join nothing appends to the connection list, so
    // it can be walked without a lock. A handler that never returns would block here.
    ~LoopbackServer() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        for (std::thread& t : connections_) t.join();
    }

    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    // Returns a copy taken under the lock, so callers can inspect it while connection threads are
    // still running.
    std::vector<Received> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // The list is touched only by the accepting thread until the destructor has joined it,
            // so it needs no lock.
            connections_.emplace_back([this, fd] {
                if (auto request = read_request(fd, read_bodies_)) {
                    {
                        std::lock_guard lock(mutex_);
                        // Recorded before the handler writes its answer. Once a caller has an
                        // answer in hand, its request is therefore sure to be in the list.
                        received_.push_back(*request);
                    }
                    handler_(fd, *request);
                }
                ::close(fd);
            });
        }
    }

    Handler handler_;
    bool read_bodies_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> connections_;
    std::mutex mutex_;
    std::vector<Received> received_;
};

// Adds the body length and the closing header itself, so callers pass only the headers their test
// is about. A different length or a delayed body has to be written by hand, as the streaming test
// does.
std::string answer(int status, const std::vector<std::string>& headers, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    for (const std::string& h : headers) out += h + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out.append(body);
    return out;
}

// A request body handed over in pieces, as a slow client would send it.
class PiecewiseBody : public http::BodyReader {
  public:
    explicit PiecewiseBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
    // Hands out one piece per call and an empty string once they are used up. An empty piece in
    // the list would therefore look the same as the end of the body.
    http::Task<std::expected<std::string, http::BodyError>> read_some() override {
        if (next_ == pieces_.size()) co_return std::string();
        co_return pieces_[next_++];
    }

  private:
    std::vector<std::string> pieces_;
    std::size_t next_ = 0;
};

// The body holds the joined stream pieces, or the response's own body when there was no stream, so
// tests can compare it either way.
struct Fetched {
    http::Response response;
    std::string body;
};

// Runs the handler and reads the whole streamed body on one io_context;
// `on_piece` sees each piece as it arrives.
Fetched fetch(std::shared_ptr<const ServerState> state, http::Request request,
              std::function<void(const std::string&)> on_piece = {}) {
    boost::asio::io_context io;
    // Keeps run() from returning while the coroutine is waiting for something this event loop does
    // not count as work. It is released in the completion callback.
    auto guard = boost::asio::make_work_guard(io);
    Fetched fetched;
    std::exception_ptr failure;
    // The lambda is kept in a named variable because its coroutine reaches the captures through
    // the lambda object, which has to live until run() below has finished.
    auto run = [&]() -> http::Task<void> {
        fetched.response = co_await handle_proxy(state, request);
        if (fetched.response.stream) {
            while (auto piece = co_await fetched.response.stream()) {
                if (on_piece) on_piece(*piece);
                fetched.body += *piece;
            }
            // The result outlives the event loop, so the stream is dropped here, while the loop it
            // was running on still exists.
            fetched.response.stream = nullptr;
        } else {
            fetched.body = fetched.response.body;
        }
    };
    // Runs after success and failure alike, so the guard is released in both cases and run() can
    // return. The exception is kept and thrown again outside the loop, where the test sees it.
    boost::asio::co_spawn(io, run(), [&](std::exception_ptr e) {
        failure = e;
        guard.reset();
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return fetched;
}

// The metrics object has to be set because the tests read the proxy counter through it. The rest
// of the state keeps its defaults.
std::shared_ptr<const ServerState> space(bool read_only = false) {
    ServerState fields;
    fields.boot_config.read_only = read_only;
    fields.metrics = std::make_shared<Metrics>();
    return std::make_shared<const ServerState>(std::move(fields));
}

// Fills in what routing would have provided: the full URL and the "path" parameter, which holds
// the already decoded text. A query of nullopt means no question mark at all, while an empty
// string means a bare one.
http::Request proxied(std::string method, std::string path,
                      std::optional<std::string> query = std::nullopt, std::string body = {}) {
    http::Request request =
        http::Request::make(std::move(method), "/.proxy/" + path, std::move(body));
    // The path is moved only now, after the URL above has been built from it.
    request.params["path"] = std::move(path);
    request.query = std::move(query);
    return request;
}

// The rule looks at the start of the host. "localhost.example.org" therefore counts as local, but
// "my-localhost" and a "localhost" in the path do not. The row with X in place of the dots shows
// that dots in the host name are matched literally. "127.1" is not recognised as loopback and gets
// https. An empty query still adds "?", whereas a missing one adds nothing.
TEST(ProxyTargetUrlTest, PlainHttpOnlyForLocalHosts) {
    struct Case {
        std::string path;
        std::optional<std::string> query;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"example.com/a/b", "q=1", "https://example.com/a/b?q=1"},
        {"localhost:3000/x", std::nullopt, "http://localhost:3000/x"},
        {"localhost.example.org/x", std::nullopt, "http://localhost.example.org/x"},
        {"127.0.0.1/x", std::nullopt, "http://127.0.0.1/x"},
        {"10.0.0.5:8080/api", "", "http://10.0.0.5:8080/api?"},
        {"host.docker.internal:8000/", std::nullopt, "http://host.docker.internal:8000/"},
        {"hostXdockerXinternal/", std::nullopt, "https://hostXdockerXinternal/"},
        {"example.com/localhost", std::nullopt, "https://example.com/localhost"},
        {"127.1:443/", std::nullopt, "https://127.1:443/"},
        {"my-localhost/", std::nullopt, "https://my-localhost/"},
    };
    for (const Case& c : cases) EXPECT_EQ(proxy_target_url(c.path, c.query), c.url) << c.path;
}

TEST(ProxyTest, RefusalsBeforeAnyRemoteRequest) {
    struct Case {
        std::string name;
        bool read_only;
        std::string path;
        int status;
        std::string body;
    };
    // The first row breaks two rules at once and expects 405, so read-only mode is checked before
    // the path. The NUL row passes its length of 15 explicitly, because a string built from the
    // bare literal would stop at the NUL after 13 characters.
    const std::vector<Case> cases = {
        {"read-only even for an empty path", true, "", 405, "Read only mode, no proxy allowed"},
        {"read-only", true, "example.com/", 405, "Read only mode, no proxy allowed"},
        {"empty path", false, "", 400, "No URI provided"},
        {"NUL in path", false, std::string("127.0.0.1:1/a\0b", 15), 400,
         "Invalid URI: NUL byte in path"},
    };
    for (const Case& c : cases) {
        Fetched f = fetch(space(c.read_only), proxied("GET", c.path));
        EXPECT_EQ(f.response.status, c.status) << c.name;
        EXPECT_EQ(f.body, c.body) << c.name;
    }
}

// A remote 404 still reaches the caller as a 200, with the real status in x-proxy-status-code.
// That separates "the remote said no" from "the proxy failed". Only headers with the
// x-proxy-header- prefix go out, with the prefix removed, and the remote's headers come back with
// it added. Values with bytes outside ASCII are dropped in both directions.
TEST(ProxyTest, HeadersTravelRenamedBothWays) {
    LoopbackServer remote([](int fd, const Received&) {
        send_all(fd, answer(404,
                            {"Content-Type: text/html", "X-Remote: r1", "Set-Cookie: a=1",
                             "Set-Cookie: b=2", "X-Binary: caf\xC3\xA9"},
                            "<p>missing</p>"));
    });
    auto state = space();
    http::Request request = proxied("GET", remote.host() + "/page", "q=1");
    request.headers.add("X-Proxy-Header-Accept", "text/html");
    request.headers.add("x-proxy-header-x-custom", "v1");
    request.headers.add("x-proxy-header-x-custom", "v2");
    request.headers.add("x-proxy-header-x-unsafe", "caf\xC3\xA9");
    // These four come without the prefix, so they belong to the exchange between caller and proxy.
    // Cookies and credentials for this server must not leak to the remote.
    request.headers.add("Accept", "application/json");
    request.headers.add("Cookie", "session=secret");
    request.headers.add("Authorization", "Bearer secret");
    request.headers.add("Origin", "http://127.0.0.1:9999");
    Fetched f = fetch(state, std::move(request));

    EXPECT_EQ(f.response.status, 200);
    EXPECT_EQ(f.body, "<p>missing</p>");
    const http::Headers& h = f.response.headers;
    EXPECT_EQ(h.get("x-proxy-status-code"), "404");
    // The content type is given twice: under its plain name for ordinary clients, and prefixed
    // like the other remote headers.
    EXPECT_EQ(h.get("content-type"), "text/html");
    EXPECT_EQ(h.get("x-proxy-header-content-type"), "text/html");
    EXPECT_EQ(h.get("x-proxy-header-x-remote"), "r1");
    EXPECT_EQ(h.get_all("x-proxy-header-set-cookie"),
              (std::vector<std::string_view>{"a=1", "b=2"}));
    EXPECT_FALSE(h.contains("x-proxy-header-x-binary"));
    EXPECT_EQ(h.fields().front().first, "x-proxy-status-code");
    EXPECT_EQ(state->metrics->proxy_responses.load(), 1u);

    auto seen = remote.received();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/page?q=1");
    EXPECT_EQ(seen[0].header("accept"), "text/html");
    // Exactly one, so the caller's own unprefixed Accept was not sent beside the forwarded one.
    EXPECT_EQ(seen[0].headers.count("accept"), 1u);
    EXPECT_EQ(seen[0].header("user-agent"), "Tarnwick");
    EXPECT_EQ(seen[0].headers.count("x-custom"), 2u);
    EXPECT_FALSE(seen[0].header("x-unsafe"));
    EXPECT_FALSE(seen[0].header("cookie"));
    EXPECT_FALSE(seen[0].header("authorization"));
    EXPECT_FALSE(seen[0].header("origin"));
}

// Headers that describe the connection or the message length belong to the proxy's own link to the
// remote, even when the caller asks for them with the prefix. The rest of the request must still
// go through intact.
TEST(ProxyTest, FramingHeadersFromTheCallerNeverReachTheRemote) {
    struct Case {
        std::string name;
        std::string value;
    };
    // Each value is distinctive, so the final loop can recognise it under whatever header name it
    // might turn up.
    const std::vector<Case> cases = {
        {"content-length", "0"},
        {"transfer-encoding", "chunked"},
        {"connection", "x-caller-connection"},
        {"keep-alive", "timeout=999"},
        {"te", "x-caller-te"},
        {"trailer", "x-caller-trailer"},
        {"upgrade", "x-caller-upgrade"},
        {"host", "caller.example"},
        {"proxy-authorization", "Basic x-caller"},
        {"proxy-connection", "x-caller-keep"},
    };
    LoopbackServer remote([](int fd, const Received& r) { send_all(fd, answer(200, {}, r.body)); });
    // The body itself looks like a request. If the forwarded length of 0 were honoured, a remote
    // would end the first message early and read these bytes as a second one.
    const std::string body = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    http::Request request = proxied("POST", remote.host() + "/a");
    // Without the prefix, this is the true length of the caller's body, as opposed to the false
    // "0" added through the prefix below.
    request.headers.set("Content-Length", std::to_string(body.size()));
    for (const Case& c : cases) request.headers.add("X-Proxy-Header-" + c.name, c.value);
    // A control: it shows that prefixed headers are still forwarded here, so the missing ones were
    // filtered by name.
    request.headers.add("x-proxy-header-x-ordinary", "kept");
    request.body_reader = std::make_shared<PiecewiseBody>(std::vector<std::string>{body});
    Fetched f = fetch(space(), std::move(request));
    EXPECT_EQ(f.body, body);

    auto seen = remote.received();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("content-length"), std::to_string(body.size()));
    EXPECT_EQ(seen[0].header("host"), remote.host());
    EXPECT_EQ(seen[0].header("x-ordinary"), "kept");
    EXPECT_EQ(seen[0].body, body);
    for (const auto& [name, value] : seen[0].headers) {
        for (const Case& c : cases) EXPECT_NE(value, c.value) << name << " came from the caller";
    }
}

// The path arrives decoded and must be encoded again: the space becomes %20 and the two bytes of
// the accented letter become %c3%a9. The query is passed on untouched; encoding it again would
// turn %20 into %2520.
TEST(ProxyTest, DecodedPathIsEncodedAgainForTheRemote) {
    LoopbackServer remote([](int fd, const Received&) { send_all(fd, answer(200, {}, "")); });
    fetch(space(), proxied("GET", remote.host() + "/my notes/caf\xC3\xA9.md", "a=%20b"));
    auto seen = remote.received();
    ASSERT_EQ(seen.size(), 1u);
    // Either case of the hex digits is the same escape.
    EXPECT_EQ(seen[0].target, "/my%20notes/caf%c3%a9.md?a=%20b");
}

TEST(ProxyTest, UserAgentAndAcceptDefaults) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> headers;
        // nullopt means that the header must be absent from the request, which is different from
        // present but empty.
        std::optional<std::string> user_agent;
        std::optional<std::string> accept;
    };
    // A forwarded agent replaces the default. One that cannot be sent is dropped without falling
    // back to the default, so the remote sees no agent header at all.
    const std::vector<Case> cases = {
        {"nothing forwarded", {}, "Tarnwick", "*/*"},
        {"caller's agent", {{"x-proxy-header-user-agent", "Probe/1.0"}}, "Probe/1.0", "*/*"},
        {"agent with a byte outside text: none at all",
         {{"X-Proxy-Header-User-Agent", "Pr\x01obe"}},
         std::nullopt,
         "*/*"},
    };
    for (const Case& c : cases) {
        // A new server for each row keeps its record down to that row's single request.
        LoopbackServer remote([](int fd, const Received&) { send_all(fd, answer(200, {}, "ok")); });
        http::Request request = proxied("GET", remote.host() + "/");
        for (const auto& [name, value] : c.headers) request.headers.add(name, value);
        Fetched f = fetch(space(), std::move(request));
        // The remote sent no content type, so the proxy supplies the generic binary one.
        EXPECT_EQ(f.response.headers.get("content-type"), "application/octet-stream") << c.name;
        auto seen = remote.received();
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0].header("user-agent"), c.user_agent) << c.name;
        EXPECT_EQ(seen[0].header("accept"), c.accept) << c.name;
    }
}

TEST(ProxyTest, BodyIsForwardedExceptForGetAndHead) {
    struct Case {
        std::string method;
        std::vector<std::string> pieces;
        std::string expected;
    };
    // Large enough to need many reads and writes, with an odd remainder so that it does not end on
    // a round block size.
    std::string large(3 * 1024 * 1024 + 17, 'u');
    // Marks every 1000th byte with a changing letter: a at 0, b at 1000, and a again at 26000.
    // Lost or swapped blocks then show up in the comparison, which a uniform fill would hide.
    for (std::size_t i = 0; i < large.size(); i += 1000)
        large[i] = static_cast<char>('a' + (i / 1000) % 26);
    const std::vector<Case> cases = {
        {"POST", {"hello ", "world"}, "hello world"},
        {"PUT", {large.substr(0, 1000000), large.substr(1000000)}, large},
        {"PROPFIND", {"<x/>"}, "<x/>"},
        {"GET", {"ignored"}, ""},
    };
    for (const Case& c : cases) {
        LoopbackServer remote([](int fd, const Received& r) {
            send_all(fd, answer(200, {"Content-Type: text/plain"},
                                r.method + " " + std::to_string(r.body.size())));
        });
        http::Request request = proxied(c.method, remote.host() + "/upload");
        // The declared length is the caller's real one even for GET, whose 7 bytes must
        // nevertheless not be forwarded.
        std::size_t total = 0;
        for (const auto& p : c.pieces) total += p.size();
        request.headers.set("Content-Length", std::to_string(total));
        request.headers.set("x-proxy-header-content-type", "application/octet-stream");
        request.body_reader = std::make_shared<PiecewiseBody>(c.pieces);
        Fetched f = fetch(space(), std::move(request));
        EXPECT_EQ(f.body, c.method + " " + std::to_string(c.expected.size())) << c.method;
        auto seen = remote.received();
        ASSERT_EQ(seen.size(), 1u) << c.method;
        EXPECT_EQ(seen[0].method, c.method);
        // Compared as a boolean, so that a mismatch does not print megabytes of text.
        EXPECT_TRUE(seen[0].body == c.expected) << c.method;
    }
}

// The upload is 64 pieces of 256 KiB, 16 MiB in all, which is meant to exceed what socket buffers
// take in, so the proxy is still sending when the answer arrives. It must then deliver that answer
// and not report the interrupted upload as an error.
TEST(ProxyTest, RemoteAnsweringBeforeReadingTheBodyIsReported) {
    LoopbackServer remote(
        [](int fd, const Received&) {
            send_all(fd, answer(413, {"Content-Type: text/plain"}, "too large"));
            // Read on until the proxy closes, so that no reset can overtake
            // the answer.
            ::shutdown(fd, SHUT_WR);
            char scratch[65536];
            while (::recv(fd, scratch, sizeof scratch, 0) > 0) {
            }
        },
        false);
    http::Request request = proxied("POST", remote.host() + "/upload");
    std::vector<std::string> pieces(64, std::string(256 * 1024, 'p'));
    request.headers.set("Content-Length", std::to_string(64 * 256 * 1024));
    request.body_reader = std::make_shared<PiecewiseBody>(pieces);
    Fetched f = fetch(space(), std::move(request));
    EXPECT_EQ(f.response.status, 200);
    EXPECT_EQ(f.response.headers.get("x-proxy-status-code"), "413");
    EXPECT_EQ(f.body, "too large");
}

// Starting at /hop/10, the number counts down to /hop/1 and then /final, which makes ten redirects
// that must be followed. Odd steps answer 302 and even ones 307, so both kinds are covered.
// Headers from the intermediate answers must not show up in the result.
TEST(ProxyTest, RedirectChainReportsOnlyTheFinalHop) {
    LoopbackServer remote([](int fd, const Received& r) {
        if (r.target.starts_with("/hop/")) {
            // Skips the five characters of "/hop/" to leave the number.
            int left = std::stoi(r.target.substr(5));
            std::string next = left > 1 ? "/hop/" + std::to_string(left - 1) : "/final";
            send_all(fd, answer(left % 2 ? 302 : 307,
                                {"Location: " + next, "X-Hop: " + std::to_string(left)}, ""));
        } else if (r.target == "/loop") {
            send_all(fd, answer(302, {"Location: /loop"}, ""));
        } else {
            send_all(fd, answer(201, {"Content-Type: application/json", "X-Final: yes"},
                                R"({"done":true})"));
        }
    });
    Fetched chain = fetch(space(), proxied("GET", remote.host() + "/hop/10"));
    EXPECT_EQ(chain.response.status, 200);
    EXPECT_EQ(chain.response.headers.get("x-proxy-status-code"), "201");
    EXPECT_EQ(chain.response.headers.get("x-proxy-header-x-final"), "yes");
    EXPECT_FALSE(chain.response.headers.contains("x-proxy-header-x-hop"));
    EXPECT_FALSE(chain.response.headers.contains("x-proxy-header-location"));
    EXPECT_EQ(chain.body, R"({"done":true})");

    // An endless redirect ends in the proxy's own 500, with a plain-text explanation, instead of
    // running on.
    Fetched loop = fetch(space(), proxied("GET", remote.host() + "/loop"));
    EXPECT_EQ(loop.response.status, 500);
    EXPECT_NE(loop.body.find("redirect"), std::string::npos) << loop.body;
    EXPECT_EQ(loop.response.headers.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(ProxyTest, LargeBodyStreamsAsItArrives) {
    // The remote sends half of its body, then waits until the caller has
    // seen the first piece: a proxy that buffered the whole body would never
    // finish.
    std::promise<void> first_piece_seen;
    // This and the other locals used by the handler are declared before the server, so they are
    // destroyed after its destructor has joined the handler's thread.
    auto seen_future = first_piece_seen.get_future().share();
    const std::size_t half = 4 * 1024 * 1024;
    LoopbackServer remote([&](int fd, const Received&) {
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * half) + "\r\n\r\n";
        send_all(fd, head);
        send_all(fd, std::string(half, 'a'));
        // Blocks the server thread until the callback below has seen a piece. If the proxy held
        // back the data until the end, neither side could go on and the test would hang.
        seen_future.wait();
        send_all(fd, std::string(half, 'b'));
    });
    bool signalled = false;
    Fetched f = fetch(space(), proxied("GET", remote.host() + "/big"), [&](const std::string&) {
        // A promise can be set only once and throws the second time, while the callback runs for
        // each piece; hence the flag.
        if (!signalled) first_piece_seen.set_value();
        signalled = true;
    });
    EXPECT_EQ(f.body.size(), 2 * half);
    EXPECT_EQ(f.body, std::string(half, 'a') + std::string(half, 'b'));
    EXPECT_EQ(f.response.headers.get("x-proxy-header-content-length"), std::to_string(2 * half));
}

TEST(ProxyTest, UnreachableHostAnswers500WithTheClientsError) {
    int port = 0;
    {
        // Opened and destroyed at once, just to obtain a port on which nothing is listening any
        // more, so that the connection is refused.
        LoopbackServer closed([](int, const Received&) {});
        port = closed.port();
    }
    Fetched f = fetch(space(), proxied("GET", "127.0.0.1:" + std::to_string(port) + "/"));
    EXPECT_EQ(f.response.status, 500);
    EXPECT_NE(f.body.find("connect"), std::string::npos) << f.body;
}

// A TLS server with a certificate made for this test run, trusted by nobody.
class SelfSignedServer {
  public:
    SelfSignedServer() {
        const std::string cert = (dir_.path() / "cert.pem").string();
        const std::string key = (dir_.path() / "key.pem").string();
        // Needs the openssl program on the path. Its output is discarded, so the exit status
        // checked below is what tells whether the files were made.
        const std::string command =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" +
            key + "' -out '" + cert + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        ctx_ = SSL_CTX_new(TLS_server_method());
        EXPECT_EQ(SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM), 1);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            // Handles one connection after another on this single thread, which is enough because
            // no request is ever answered here.
            for (;;) {
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                SSL* ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, fd);
                // Succeeds only when the client completes its side of the handshake. A client that
                // rejects the certificate breaks off first, so the counter stays as it was.
                if (SSL_accept(ssl) == 1) {
                    handshakes_.fetch_add(1);
                    SSL_shutdown(ssl);
                }
                // SSL_set_fd does not hand over ownership of the descriptor, so it is closed
                // separately afterwards.
                SSL_free(ssl);
                ::close(fd);
            }
        });
    }
    // Stops the thread before freeing the TLS context, because the thread creates its connections
    // from it.
    ~SelfSignedServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }
    int handshakes() const { return handshakes_.load(); }

  private:
    test::TempDir dir_;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    // Atomic because the server thread increments it while the test thread reads it.
    std::atomic<int> handshakes_{0};
};

TEST(ProxyTest, SelfSignedCertificateFailsTheRequest) {
    SelfSignedServer remote;
    // "127.1" is the loopback address in a form the plain-HTTP rule does not
    // match, so the proxy speaks TLS to it.
    Fetched f =
        fetch(space(), proxied("GET", "127.1:" + std::to_string(remote.port()) + "/secret"));
    EXPECT_EQ(f.response.status, 500);
    EXPECT_NE(lower(f.body).find("certificate"), std::string::npos) << f.body;
    // Not one completed handshake means that the refusal came before the request, so the path
    // "/secret" never left the proxy.
    EXPECT_EQ(remote.handshakes(), 0);
}

}  // namespace
}  // namespace tw::server::handlers::proxy
