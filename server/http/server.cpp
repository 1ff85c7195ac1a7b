// The only translation unit that speaks Beast: requests are parsed here into
// the project's own Request, answers serialised from its Response.
#include "server/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <variant>
#include <vector>

#include "server-common/ascii.hpp"
#include "server-common/fd.hpp"
#include "server/async/blocking.hpp"
#include "server/http/date.hpp"

namespace tw::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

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
    std::call_once(once, [] {
        ::mallopt(M_MMAP_THRESHOLD, 2 * 1024 * 1024 + 64 * 1024);
        ::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    });
}

}  // namespace

// ---- Listener -----------------------------------------------------------------

std::expected<Listener, std::string> Listener::bind(std::string_view address, std::uint16_t port) {
    std::string addr(address);
    sockaddr_storage storage{};
    socklen_t len = 0;
    bool v6 = false;
    auto* v4a = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6a = reinterpret_cast<sockaddr_in6*>(&storage);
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
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        std::string error = std::strerror(errno);
        ::close(fd);
        return std::unexpected(error);
    }
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    std::uint16_t actual = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return Listener(fd, actual, v6);
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_), v6_(other.v6_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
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

int Listener::release() { return std::exchange(fd_, -1); }

// ---- Shared server state ---------------------------------------------------------

namespace {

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

}  // namespace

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
    std::unordered_set<std::shared_ptr<Connection>> connections;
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

    void add(const std::shared_ptr<Connection>& c) {
        std::lock_guard lock(mutex);
        connections.insert(c);
    }
    void remove(const std::shared_ptr<Connection>& c) {
        {
            std::lock_guard lock(mutex);
            connections.erase(c);
        }
        cv.notify_all();
    }
    std::vector<std::shared_ptr<Connection>> snapshot() const {
        std::lock_guard lock(mutex);
        return {connections.begin(), connections.end()};
    }
};

namespace {

using Shared = HttpServer::Shared;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadPiece = 64 * 1024;
// The first read of a request: most header blocks fit.
constexpr std::size_t kFirstRead = 8 * 1024;
constexpr std::uint64_t kLingerLimit = 64ull * 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);

// The IMF-fixdate of the current second, cached per thread.
const std::string& http_date_now() {
    thread_local std::time_t cached_second = 0;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        cached = http_date(static_cast<std::int64_t>(now) * 1000);
        cached_second = now;
    }
    return cached;
}

std::optional<std::uint64_t> parse_length(std::string_view v) {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    return n;
}

constexpr auto kGoneCheck = std::chrono::milliseconds(200);

// Whether the peer of `fd` has closed its side or reset the connection.
bool peer_closed(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Reads the body of the current request from the connection as the handler
// asks; detached (every read fails) once the answer has been sent.
//
// A body framed by Content-Length is read past the parser, straight from the
// connection's buffer and then the socket into the handler's memory, never
// beyond its last byte (a pipelined request that follows stays in the
// buffer). A chunked body goes through the parser.
class ConnectionBody final : public BodyReader {
  public:
    ConnectionBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                   bool expect_continue)
        : stream_(&stream), buffer_(&buffer), parser_(&parser), expect_continue_(expect_continue) {
        if (parser.is_done() || parser.chunked()) return;
        if (auto length = parser.content_length_remaining()) remaining_ = *length;
    }

    Task<std::expected<std::string, BodyError>> read_some() override {
        std::string piece;
        if (remaining_) {
            const auto size =
                static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, *remaining_));
            common::fill_uninitialized(piece, size, [](char*, std::size_t n) { return n; });
            auto got = co_await read_into(piece);
            if (!got) co_return std::unexpected(got.error());
            piece.resize(*got);
            co_return piece;
        }
        if (!stream_ || failed_) co_return std::unexpected(BodyError::Io);
        if (parser_->is_done()) co_return std::string();
        const bool continued = co_await send_continue();
        if (!continued) co_return std::unexpected(BodyError::Io);
        // Room for a whole piece in the connection buffer, so one read from
        // the socket takes up to kReadPiece bytes.
        if (buffer_->capacity() - buffer_->size() < kReadPiece)
            buffer_->reserve(buffer_->size() + kReadPiece);
        common::fill_uninitialized(piece, kReadPiece, [](char*, std::size_t n) { return n; });
        for (;;) {
            parser_->get().body().data = piece.data();
            parser_->get().body().size = piece.size();
            auto [ec, n] = co_await bhttp::async_read(*stream_, *buffer_, *parser_, kAwait);
            (void)n;
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) {
                failed_ = true;
                co_return std::unexpected(BodyError::Io);
            }
            std::size_t got = piece.size() - parser_->get().body().size;
            if (got > 0) {
                piece.resize(got);
                co_return piece;
            }
            if (parser_->is_done()) co_return std::string();
        }
    }

    Task<std::expected<std::size_t, BodyError>> read_into(std::span<char> into) override {
        if (!remaining_) {
            auto piece = co_await BodyReader::read_into(into);
            co_return piece;
        }
        if (!stream_ || failed_) co_return std::unexpected(BodyError::Io);
        if (done()) co_return 0;
        const bool continued = co_await send_continue();
        if (!continued) co_return std::unexpected(BodyError::Io);
        auto got = co_await read_direct(into);
        co_return got;
    }

    // The peer's close (or reset) is seen at once while nothing is left to
    // read; while bytes wait unread (a pipelined request, the unread rest of
    // the body) readiness tells nothing, and the close is looked for every
    // kGoneCheck instead.
    Task<void> client_gone() override {
        if (!stream_) {
            co_await BodyReader::client_gone();
            co_return;
        }
        auto& socket = stream_->socket();
        for (;;) {
            auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kAwait);
            if (ec == asio::error::operation_aborted) co_return;
            if (ec || peer_closed(socket.native_handle())) co_return;
            asio::steady_timer pause(stream_->get_executor(), kGoneCheck);
            auto [timer_ec] = co_await pause.async_wait(kAwait);
            if (timer_ec) co_return;
        }
    }

    bool continue_sent() const { return continue_sent_; }
    void detach() { stream_ = nullptr; }
    // Whether a read of the body failed (the client went away or broke the
    // framing): the connection cannot carry another request, and reading
    // on would wait for bytes that never come.
    bool failed() const { return failed_; }

    // Whether the whole body has been read.
    bool done() const { return remaining_ ? *remaining_ == 0 : parser_->is_done(); }
    // Bytes of the body still unread; none when not known (chunked).
    std::optional<std::uint64_t> remaining() const { return remaining_; }
    bool chunked() const { return parser_->chunked(); }

    // Reads and drops the rest of a body of known length, at most `limit`
    // bytes, after the answer (the body is detached by then). True when it
    // ended within the limit.
    Task<bool> discard_rest(beast::tcp_stream& stream, std::uint64_t limit) {
        if (!remaining_ || *remaining_ > limit) co_return false;
        stream_ = &stream;
        std::string scratch;
        common::fill_uninitialized(scratch, kReadPiece, [](char*, std::size_t n) { return n; });
        while (*remaining_ > 0) {
            auto dropped = co_await read_direct(scratch);
            if (!dropped) {
                stream_ = nullptr;
                co_return false;
            }
        }
        stream_ = nullptr;
        co_return true;
    }

  private:
    Task<bool> send_continue() {
        if (!expect_continue_ || continue_sent_) co_return true;
        continue_sent_ = true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(
            *stream_, asio::buffer(kContinue.data(), kContinue.size()), kAwait);
        (void)n;
        if (ec) failed_ = true;
        co_return !ec;
    }

    // Up to into.size() bytes of a Content-Length body: first what the
    // connection's buffer already holds, then one read from the socket.
    Task<std::expected<std::size_t, BodyError>> read_direct(std::span<char> into) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), *remaining_));
        if (want == 0) co_return 0;
        if (buffer_->size() > 0) {
            const std::size_t n = std::min(want, buffer_->size());
            std::memcpy(into.data(), buffer_->data().data(), n);
            buffer_->consume(n);
            *remaining_ -= n;
            co_return n;
        }
        auto [ec, n] =
            co_await stream_->socket().async_read_some(asio::buffer(into.data(), want), kAwait);
        if (ec || n == 0) {
            failed_ = true;
            co_return std::unexpected(BodyError::Io);
        }
        *remaining_ -= n;
        co_return n;
    }

    beast::tcp_stream* stream_;
    beast::flat_buffer* buffer_;
    Parser* parser_;
    bool expect_continue_;
    bool continue_sent_ = false;
    bool failed_ = false;
    // Unread bytes of a body framed by Content-Length; none for a chunked body.
    std::optional<std::uint64_t> remaining_;
};

// Reads and drops the rest of the body, at most `limit` bytes. True when the
// body ended within the limit.
Task<bool> discard_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                        std::uint64_t limit) {
    std::string scratch(kReadPiece, '\0');
    std::uint64_t total = 0;
    while (!parser.is_done()) {
        parser.get().body().data = scratch.data();
        parser.get().body().size = scratch.size();
        auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kAwait);
        (void)n;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) co_return false;
        total += scratch.size() - parser.get().body().size;
        if (total > limit) co_return false;
    }
    co_return true;
}

// After an answer that left a large body unread: stop sending, then read and
// drop what the client still sends for a short while, so the client sees the
// answer rather than a reset.
Task<void> linger_close(beast::tcp_stream& stream) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::string scratch(kReadPiece, '\0');
    std::uint64_t total = 0;
    stream.expires_after(kLingerTime);
    while (total < kLingerLimit) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kAwait);
        if (ec) break;
        total += n;
    }
    stream.expires_never();
}

// The origin form ("/path?query") of a request target: an absolute-form
// target ("http://host:port/path?query", as proxies send it) is routed by its
// path and query, never by its raw text. Nullopt for an absolute form that
// does not parse. Other forms are kept as sent.
std::optional<std::string> origin_form(std::string_view target) {
    auto has_scheme = [target](std::string_view prefix) {
        return common::ascii::iequals(target.substr(0, prefix.size()), prefix);
    };
    const bool absolute = has_scheme("http://") || has_scheme("https://");
    if (!absolute) return std::string(target);
    auto url = boost::urls::parse_absolute_uri(target);
    if (!url || url->has_fragment()) return std::nullopt;
    std::string out =
        url->encoded_path().empty() ? std::string("/") : std::string(url->encoded_path());
    if (url->has_query()) out += "?" + std::string(url->encoded_query());
    return out;
}

struct Refusal {
    int status;
    const char* text;
};

// The answer to a request whose framing or target cannot be trusted; the
// connection is closed after it, since where its body ends is unknown.
// - An HTTP/1.1 request needs exactly one Host header.
// - A Transfer-Encoding must end in "chunked" (otherwise the end of the body
//   is unknown, and reading it as empty would run its bytes as the next
//   request); "chunked" is the only coding this server decodes, so any other
//   before it is 501 (storing still-compressed bytes would corrupt the file);
//   together with Content-Length the framing is ambiguous.
std::optional<Refusal> framing_refusal(const Parser& parser) {
    const auto& msg = parser.get();
    if (msg.version() >= 11 && msg.count(bhttp::field::host) != 1)
        return Refusal{400, "Bad Request: missing Host header"};
    if (!origin_form(msg.target())) return Refusal{400, "Bad Request"};
    std::vector<std::string_view> codings;
    bool has_transfer_encoding = false;
    for (const auto& field : msg) {
        if (field.name() != bhttp::field::transfer_encoding) continue;
        has_transfer_encoding = true;
        std::string_view rest = field.value();
        while (!rest.empty()) {
            auto comma = rest.find(',');
            auto item = common::ascii::trim(rest.substr(0, comma));
            if (!item.empty()) codings.push_back(item);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    if (!has_transfer_encoding) return std::nullopt;
    if (msg.count(bhttp::field::content_length) != 0 || codings.empty() ||
        !common::ascii::iequals(codings.back(), "chunked")) {
        return Refusal{400, "Bad Request: unsupported Transfer-Encoding"};
    }
    if (codings.size() > 1)
        return Refusal{501, "Not Implemented: only the chunked transfer coding is supported"};
    return std::nullopt;
}

Request make_request(const Parser& parser) {
    const auto& msg = parser.get();
    Request request;
    request.method = std::string(msg.method_string());
    request.target = origin_form(msg.target()).value_or(std::string(msg.target()));
    auto q = request.target.find('?');
    request.raw_path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    auto decoded = boost::urls::make_pct_string_view(request.raw_path);
    request.path = decoded ? decoded->decode() : request.raw_path;
    request.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& field : msg) request.headers.add(field.name_string(), field.value());
    return request;
}

// The value of the one field `name` in the raw header block `block`, with
// the blanks after the colon left out but those at its end kept: the parser
// trims both, and both the byte-range grammar and the bearer-token check
// refuse a value followed by blanks.
std::optional<std::string> raw_field_value(std::string_view block, std::string_view name) {
    std::optional<std::string> found;
    for (std::size_t start = 0; start < block.size();) {
        auto end = block.find('\n', start);
        if (end == std::string_view::npos) end = block.size();
        std::string_view line = block.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() <= name.size() || line[name.size()] != ':' ||
            !common::ascii::iequals(line.substr(0, name.size()), name))
            continue;
        if (found) return std::nullopt;
        line.remove_prefix(name.size() + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        found = std::string(line);
    }
    return found;
}

bool expects_continue(const Parser& parser) {
    auto it = parser.get().find(bhttp::field::expect);
    return it != parser.get().end() && common::ascii::iequals(it->value(), "100-continue");
}

// The answer given instead of one whose headers cannot be sent.
Response invalid_header_response() {
    return Response::text(500, "Internal Server Error: the response carried an invalid header");
}

// Checks every header of the answer; replaces an answer that cannot be sent.
void validate_headers(Response& response, std::string_view target) {
    bool status_ok = response.status >= 100 && response.status <= 999;
    for (const auto& [name, value] : response.headers.fields()) {
        if (!is_header_name(name) || !is_writable_header_value(value)) {
            spdlog::error("[http] invalid response header {:?} for {}", name, target);
            response = invalid_header_response();
            return;
        }
    }
    if (!status_ok) {
        spdlog::error("[http] invalid response status {} for {}", response.status, target);
        response = invalid_header_response();
    }
}

bool status_without_body(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Whether the handler asked to say "Connection: keep-alive" (an event
// stream does): the field is sent whenever the connection stays open.
bool names_keep_alive(const Response& response) {
    auto value = response.headers.get("Connection");
    return value && common::ascii::iequals(common::ascii::trim_ows(*value), "keep-alive");
}

template <class Message>
void copy_headers(Message& msg, const Response& response, bool keep_explicit_length) {
    bool has_date = false;
    for (const auto& [name, value] : response.headers.fields()) {
        if (common::ascii::iequals(name, "Transfer-Encoding") ||
            common::ascii::iequals(name, "Connection"))
            continue;
        if (common::ascii::iequals(name, "Content-Length") && !keep_explicit_length) continue;
        if (common::ascii::iequals(name, "Date")) has_date = true;
        msg.insert(name, value);
    }
    if (!has_date) msg.set(bhttp::field::date, http_date_now());
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(common::ascii::trim_ows(value));
    out.append("\r\n");
}

// The status line and header block of an answer whose body is in memory, as
// one buffer: the handler's fields in their order (values without
// surrounding blanks; Transfer-Encoding and Connection left out, and
// Content-Length too unless the answer is to HEAD), then Date when the
// handler gave none, the Connection field that keep-alive needs for the
// request's version (or that the handler names), and Content-Length: the bytes and order of the
// streamed path's serializer.
std::string head_block(const Response& response, unsigned version, bool head, bool keep_alive,
                       std::uint64_t body_size) {
    const bool no_body = status_without_body(response.status);
    std::string out;
    out.reserve(512 + response.headers.fields().size() * 48);
    out.append("HTTP/");
    out.push_back(static_cast<char>('0' + version / 10));
    out.push_back('.');
    out.push_back(static_cast<char>('0' + version % 10));
    out.push_back(' ');
    out.append(std::to_string(response.status));
    out.push_back(' ');
    out.append(bhttp::obsolete_reason(static_cast<bhttp::status>(response.status)));
    out.append("\r\n");
    bool has_date = false;
    bool has_length = false;
    for (const auto& [name, value] : response.headers.fields()) {
        if (common::ascii::iequals(name, "Transfer-Encoding") ||
            common::ascii::iequals(name, "Connection"))
            continue;
        if (common::ascii::iequals(name, "Content-Length")) {
            if (!head) continue;
            has_length = true;
        }
        if (common::ascii::iequals(name, "Date")) has_date = true;
        append_field(out, name, value);
    }
    if (!has_date) append_field(out, "Date", http_date_now());
    if (version >= 11 && !keep_alive) append_field(out, "Connection", "close");
    if (keep_alive && (version < 11 || names_keep_alive(response)))
        append_field(out, "Connection", "keep-alive");
    // An answer that never has a body (1xx, 204, 304) gets no framing header
    // either: Content-Length: 0 would misstate a 304's entity.
    if (!no_body && !has_length) append_field(out, "Content-Length", std::to_string(body_size));
    out.append("\r\n");
    return out;
}

// Ends the wait for the next piece of an open-ended body as soon as the peer
// closes its end: readable with nothing to read is the end of the stream.
// Bytes the client sent meanwhile (a pipelined request) stay unread and end
// the watch for this answer, which then waits for its pieces alone.
struct PieceOrPeerClose {
    int fd;
    bool* closed;
    bool* watch;

    asio::cancellation_type_t operator()(const std::exception_ptr&,
                                         const std::optional<std::string>&) const {
        return asio::cancellation_type::all;  // the piece came first
    }
    asio::cancellation_type_t operator()(const beast::error_code& ec) const {
        if (ec) return asio::cancellation_type::none;  // cancelled after the piece came
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            *closed = true;
            return asio::cancellation_type::all;
        }
        *watch = false;
        return asio::cancellation_type::none;
    }
};

// The next piece of a streamed body of unknown length (an event stream may
// wait minutes for one), or nothing once the peer has closed the connection:
// its socket is then released at once rather than at the next failed write.
Task<std::optional<std::optional<std::string>>> next_piece_unless_closed(beast::tcp_stream& stream,
                                                                         Response::Stream& next,
                                                                         bool& watch) {
    if (!watch) {
        auto piece = co_await next();
        co_return std::optional<std::optional<std::string>>(std::in_place, std::move(piece));
    }
    auto executor = co_await asio::this_coro::executor;
    bool closed = false;
    auto [order, piece_error, piece, wait_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, next(), asio::deferred),
            stream.socket().async_wait(tcp::socket::wait_read, asio::deferred))
            .async_wait(PieceOrPeerClose{stream.socket().native_handle(), &closed, &watch},
                        asio::use_awaitable);
    (void)order;
    (void)wait_error;
    if (closed) co_return std::nullopt;
    if (piece_error) std::rethrow_exception(piece_error);
    co_return std::optional<std::optional<std::string>>(std::in_place, std::move(piece));
}

// ---- File bodies ----------------------------------------------------------------

// File bodies are sent in windows of this size: each is checked against the
// page cache once, and a window not cached is read into the cache on the
// blocking pool while the one before it is sent.
constexpr std::uint64_t kFileWindow = 2 * 1024 * 1024;
// The last bytes of a file body, read into memory and sent only after the
// file's version is checked.
constexpr std::uint64_t kFileTail = 64 * 1024;

// Whether every page of [offset, offset + length) of the file is in the page
// cache (cachestat); false when that cannot be told.
bool pages_cached(int fd, std::uint64_t offset, std::uint64_t length) {
#ifdef __NR_cachestat
    constexpr long kCachestat = __NR_cachestat;
#else
    constexpr long kCachestat = 451;  // the same number on every architecture
#endif
    struct Range {
        std::uint64_t off, len;
    } range{offset, length};
    struct Stat {
        std::uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
    } stat{};
    static std::atomic<bool> unsupported{false};
    if (length == 0) return true;
    if (unsupported.load(std::memory_order_relaxed)) return false;
    if (::syscall(kCachestat, fd, &range, &stat, 0) != 0) {
        if (errno == ENOSYS || errno == EPERM) unsupported.store(true, std::memory_order_relaxed);
        return false;
    }
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t pages = (offset + length + page - 1) / page - offset / page;
    return stat.nr_cache >= pages;
}

// Reads [offset, offset + length) of the file into the page cache, waiting
// for the disk: a blocking-pool job. Mapping the range and populating it
// copies nothing; where that is refused the bytes are read and dropped.
void read_into_cache(int fd, std::uint64_t offset, std::uint64_t length) {
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t start = offset / page * page;
    const std::size_t span = static_cast<std::size_t>(offset + length - start);
    void* map = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
    if (map != MAP_FAILED) {
#ifndef MADV_POPULATE_READ
        constexpr int MADV_POPULATE_READ = 22;
#endif
        const bool populated = ::madvise(map, span, MADV_POPULATE_READ) == 0;
        ::munmap(map, span);
        if (populated) return;
    }
    std::array<char, 64 * 1024> scratch;
    for (std::uint64_t at = offset; at < offset + length;) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), offset + length - at));
        const ssize_t got = ::pread(fd, scratch.data(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;  // the send that follows reports it
        at += static_cast<std::uint64_t>(got);
    }
}

// Waits until the socket takes more bytes. False when the connection failed.
Task<bool> writable(beast::tcp_stream& stream) {
    auto [ec] = co_await stream.socket().async_wait(tcp::socket::wait_write, kAwait);
    co_return !ec;
}

// Sends all of `data`; with `more`, tells the kernel that more follows at
// once, so a header block and the start of a body share packets.
Task<bool> send_all(beast::tcp_stream& stream, std::string_view data, bool more) {
    const int sock = stream.socket().native_handle();
    while (!data.empty()) {
        const ssize_t sent =
            ::send(sock, data.data(), data.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (sent > 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const bool ready = co_await writable(stream);
            if (!ready) co_return false;
        } else {
            co_return false;
        }
    }
    co_return true;
}

// The tail of a file body: read without waiting when it is cached, else on
// the blocking pool. Nullopt when it cannot be read whole.
Task<std::optional<std::string>> read_tail(const FileBody& file, std::uint64_t offset,
                                           std::size_t length) {
    std::string bytes(length, '\0');
    iovec piece{bytes.data(), length};
    if (::preadv2(file.fd, &piece, 1, static_cast<off_t>(offset), RWF_NOWAIT) ==
        static_cast<ssize_t>(length))
        co_return bytes;
    auto job = [fd = file.fd, owner = file.owner, offset, length,
                bytes = std::move(bytes)]() mutable -> std::optional<std::string> {
        for (std::size_t filled = 0; filled < length;) {
            const ssize_t got = ::pread(fd, bytes.data() + filled, length - filled,
                                        static_cast<off_t>(offset + filled));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return std::nullopt;
            filled += static_cast<std::size_t>(got);
        }
        return std::move(bytes);
    };
    auto read = co_await async::run_blocking(std::move(job));
    if (!read) co_return std::nullopt;
    co_return std::move(*read);
}

// Sends a file body after its header block (see FileBody). Cached pages go
// from the file to the socket by sendfile on this thread; a window that is
// not cached is read into the cache on the blocking pool first, and the next
// window is read ahead while one is sent. False when the connection failed
// or was left short because the file ended early or changed.
Task<bool> send_file_body(beast::tcp_stream& stream, std::string_view head_block,
                          const FileBody& file) {
    const int sock = stream.socket().native_handle();
    const std::uint64_t end = file.offset + file.length;
    const std::uint64_t tail_at = end - std::min(file.length, kFileTail);
    const bool head_sent = co_await send_all(stream, head_block, file.length > 0);
    if (!head_sent) co_return false;

    auto executor = co_await asio::this_coro::executor;
    async::BlockingPool* pool = async::blocking_pool_of(executor);
    // The window being read into the cache ahead of the send, if any.
    std::optional<async::StartedJob<void>> ahead;
    std::uint64_t ahead_at = 0;
    auto warm = [&](std::uint64_t from, std::uint64_t to) {
        return
            [fd = file.fd, owner = file.owner, from, to] { read_into_cache(fd, from, to - from); };
    };

    for (std::uint64_t at = file.offset; at < tail_at;) {
        const std::uint64_t window_end = std::min(tail_at, (at / kFileWindow + 1) * kFileWindow);
        if (ahead && ahead_at == at) {
            co_await ahead->result();
            ahead.reset();
        } else if (!pages_cached(file.fd, at, window_end - at)) {
            if (pool == nullptr) co_return false;
            auto job = warm(at, window_end);
            co_await async::run_blocking(std::move(job));
        }
        if (!ahead && pool != nullptr && window_end < tail_at) {
            const std::uint64_t next_end = std::min(tail_at, window_end + kFileWindow);
            if (!pages_cached(file.fd, window_end, next_end - window_end)) {
                ahead.emplace(
                    async::start_blocking_on(pool->executor(), warm(window_end, next_end)));
                ahead_at = window_end;
            }
        }
        while (at < window_end) {
            off_t position = static_cast<off_t>(at);
            const ssize_t sent =
                ::sendfile(sock, file.fd, &position, static_cast<std::size_t>(window_end - at));
            if (sent > 0) {
                at += static_cast<std::uint64_t>(sent);
            } else if (sent < 0 && errno == EINTR) {
                continue;
            } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                const bool ready = co_await writable(stream);
                if (!ready) co_return false;
            } else {
                if (sent == 0) spdlog::error("[http] file ended before its declared size");
                co_return false;
            }
        }
    }
    if (ahead) co_await ahead->result();

    auto tail = co_await read_tail(file, tail_at, static_cast<std::size_t>(end - tail_at));
    if (!tail) {
        spdlog::error("[http] file ended before its declared size");
        co_return false;
    }
    if (file.unchanged && !file.unchanged()) {
        spdlog::warn("[http] file changed while it was sent; the answer is cut short");
        co_return false;
    }
    co_return co_await send_all(stream, *tail, false);
}

// Writes the answer. False when the connection failed or can no longer be
// used (a streamed body ended before its declared size, or its peer left).
Task<bool> write_response(beast::tcp_stream& stream, Response& response, unsigned version,
                          bool head, bool keep_alive) {
    auto status = static_cast<bhttp::status>(response.status);
    bool no_body = status_without_body(response.status);

    if (!response.stream) {
        // The header block and the body go out in one gathered write.
        const std::string block =
            head_block(response, version, head, keep_alive, response.body.size());
        const bool with_body = !head && !no_body && !response.body.empty();
        std::array<asio::const_buffer, 2> buffers{
            asio::buffer(block), with_body ? asio::buffer(response.body) : asio::const_buffer()};
        // Most answers fit the socket's send buffer: one send at once, with no
        // wait through the event loop. What it did not take is sent as usual.
        beast::error_code sent_ec;
        std::size_t sent = stream.socket().write_some(buffers, sent_ec);
        if (sent_ec && sent_ec != asio::error::would_block && sent_ec != asio::error::try_again)
            co_return false;
        if (sent_ec) sent = 0;
        for (auto& buffer : buffers) {
            const std::size_t skip = std::min(sent, buffer.size());
            buffer += skip;
            sent -= skip;
        }
        if (asio::buffer_size(buffers) == 0) co_return true;
        auto [ec, n] = co_await asio::async_write(stream, buffers, kAwait);
        (void)n;
        co_return !ec;
    }

    if (response.file && !no_body) {
        const FileBody& file = *response.file;
        const std::string block = head_block(response, version, head, keep_alive, file.length);
        if (head) co_return co_await send_all(stream, block, false);
        co_return co_await send_file_body(stream, block, file);
    }

    std::optional<std::uint64_t> size = response.stream_size;
    if (!size) {
        if (auto cl = response.headers.get("Content-Length")) size = parse_length(*cl);
    }
    bhttp::response<bhttp::buffer_body> msg{status, version};
    copy_headers(msg, response, false);
    msg.keep_alive(keep_alive);
    if (no_body) {
        msg.body().data = nullptr;
        msg.body().size = 0;
        msg.body().more = false;
        bhttp::response_serializer<bhttp::buffer_body> sr{msg};
        auto [ec, n] = co_await bhttp::async_write_header(stream, sr, kAwait);
        (void)n;
        co_return !ec;
    }
    if (size) {
        msg.content_length(*size);
    } else if (version >= 11) {
        msg.chunked(true);
    } else {
        msg.keep_alive(false);  // HTTP/1.0: the end of the body is the end of the connection
    }
    if (version >= 11 && msg.keep_alive() && names_keep_alive(response))
        msg.set(bhttp::field::connection, "keep-alive");
    msg.body().data = nullptr;
    msg.body().more = true;
    bhttp::response_serializer<bhttp::buffer_body> sr{msg};
    {
        auto [ec, n] = co_await bhttp::async_write_header(stream, sr, kAwait);
        (void)n;
        if (ec) co_return false;
    }
    if (head) co_return true;

    std::uint64_t sent = 0;
    bool watch_peer = !size;
    for (;;) {
        auto next = co_await next_piece_unless_closed(stream, response.stream, watch_peer);
        if (!next) co_return false;
        std::optional<std::string> piece = std::move(*next);
        if (piece && piece->empty()) continue;
        if (piece) {
            if (size && sent + piece->size() > *size) {
                spdlog::error("[http] streamed body longer than its declared size");
                co_return false;
            }
            sent += piece->size();
            msg.body().data = piece->data();
            msg.body().size = piece->size();
            msg.body().more = true;
        } else {
            if (size && sent != *size) {
                spdlog::error("[http] streamed body shorter than its declared size");
                co_return false;
            }
            msg.body().data = nullptr;
            msg.body().size = 0;
            msg.body().more = false;
        }
        auto [ec, n] = co_await bhttp::async_write(stream, sr, kAwait);
        (void)n;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) co_return false;
        if (!piece) break;
    }
    co_return msg.keep_alive();
}

Task<void> write_error_and_close(beast::tcp_stream& stream, int status, std::string text) {
    Response response = Response::text(status, std::move(text));
    co_await write_response(stream, response, 11, false, false);
}

// Serves requests on one connection until it closes, fails or the server
// stops.
Task<void> serve(std::shared_ptr<Shared> shared, beast::tcp_stream& stream, Connection& conn) {
    beast::flat_buffer buffer;
    for (;;) {
        if (shared->stopping.load()) co_return;
        Parser parser;
        parser.header_limit(static_cast<std::uint32_t>(shared->options.header_limit));
        parser.body_limit(boost::none);  // bodies are bounded by the routes, not here

        // Idle until the first bytes of the next request arrive: a graceful
        // shutdown closes the connection only in this state, so a request
        // the client has already sent is still served. The read is tried at
        // once and waits only when nothing has arrived yet.
        if (buffer.size() == 0) {
            conn.idle = true;
            conn.deadline = Connection::Clock::now() + shared->options.idle_timeout;
            auto [read_ec, got] =
                co_await stream.socket().async_read_some(buffer.prepare(kFirstRead), kAwait);
            buffer.commit(got);
            conn.idle = false;
            if (read_ec) co_return;
        }
        // The whole header block must arrive within header_timeout. A block
        // that has arrived whole is parsed at once; only a partial one waits
        // for more through the event loop.
        // The parser takes a header block only once it is complete, so the
        // block's raw bytes are at hand when it does.
        conn.deadline = Connection::Clock::now() + shared->options.header_timeout;
        beast::error_code ec;
        // The fields whose trailing blanks matter, as they arrived.
        std::optional<std::string> raw_range;
        std::optional<std::string> raw_authorization;
        for (;;) {
            if (buffer.size() > 0) {
                const std::size_t used = parser.put(buffer.data(), ec);
                if (ec == bhttp::error::need_more) ec = {};
                if (!ec && parser.is_header_done()) {
                    const std::string_view block(static_cast<const char*>(buffer.data().data()),
                                                 used);
                    if (parser.get().count(bhttp::field::range) == 1)
                        raw_range = raw_field_value(block, "Range");
                    if (parser.get().count(bhttp::field::authorization) == 1)
                        raw_authorization = raw_field_value(block, "Authorization");
                }
                buffer.consume(used);
            }
            if (ec || parser.is_header_done()) break;
            auto [read_ec, n] =
                co_await stream.socket().async_read_some(buffer.prepare(kFirstRead), kAwait);
            buffer.commit(n);
            if (read_ec) {
                ec = read_ec;
                break;
            }
        }
        conn.deadline = Connection::Clock::time_point::max();
        if (ec) {
            if (ec == bhttp::error::header_limit) {
                co_await write_error_and_close(stream, 431, "Request Header Fields Too Large");
            } else if (ec.category() ==
                           bhttp::make_error_code(bhttp::error::bad_target).category() &&
                       ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
                // A malformed request; a closed or failed connection gets no answer.
                co_await write_error_and_close(stream, 400, "Bad Request");
            }
            co_return;
        }

        if (auto refusal = framing_refusal(parser)) {
            co_await write_error_and_close(stream, refusal->status, refusal->text);
            co_await linger_close(stream);
            co_return;
        }

        Request request = make_request(parser);
        if (raw_range) request.headers.set("Range", *raw_range);
        if (raw_authorization) request.headers.set("Authorization", *raw_authorization);
        bool head = request.method == "HEAD";
        unsigned version = parser.get().version();
        bool keep_alive = parser.get().keep_alive();
        auto body =
            std::make_shared<ConnectionBody>(stream, buffer, parser, expects_continue(parser));
        request.body_reader = body;

        Response response;
        try {
            response = co_await shared->handler(request);
        } catch (const std::exception& e) {
            spdlog::error("[http] handler failed for {} {}: {}", request.method, request.raw_path,
                          e.what());
            response = Response::text(500, "Internal Server Error");
        }
        validate_headers(response, request.raw_path);

        // What to do with a body the handler did not read.
        bool body_done = body->done();
        bool discard_after = false;
        bool linger = false;
        if (body->failed()) {
            keep_alive = false;
        } else if (!body_done) {
            if (expects_continue(parser) && !body->continue_sent()) {
                keep_alive = false;  // the client may or may not send it now
            } else {
                auto remaining = body->remaining();
                if (remaining && *remaining <= shared->options.discard_limit) {
                    discard_after = true;
                } else if (!remaining && body->chunked()) {
                    discard_after = true;  // bounded by discard_limit while reading
                } else {
                    keep_alive = false;
                    linger = true;
                }
            }
        }
        if (shared->stopping.load()) keep_alive = false;

        bool ok = co_await write_response(stream, response, version, head, keep_alive);
        body->detach();
        if (!ok) co_return;
        if (discard_after && keep_alive) {
            // (No co_await inside a conditional expression: g++ 12 destroys
            // its temporaries twice.)
            bool discarded = false;
            if (body->chunked()) {
                discarded =
                    co_await discard_body(stream, buffer, parser, shared->options.discard_limit);
            } else {
                discarded = co_await body->discard_rest(stream, shared->options.discard_limit);
            }
            if (!discarded) co_return;
        }
        if (linger) {
            co_await linger_close(stream);
            co_return;
        }
        if (!keep_alive) co_return;
    }
}

// Closes the connection once its deadline passes (see Connection::deadline).
// Ends when the session cancels the timer.
Task<void> watchdog(std::shared_ptr<Connection> conn, std::chrono::milliseconds period) {
    for (;;) {
        const auto now = Connection::Clock::now();
        if (!conn->stream) co_return;
        if (conn->deadline <= now) {
            beast::error_code ignored;
            conn->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
            conn->stream->socket().close(ignored);
            co_return;
        }
        conn->watchdog->expires_at(std::min(conn->deadline, now + period));
        auto [ec] = co_await conn->watchdog->async_wait(kAwait);
        if (ec) co_return;
    }
}

Task<void> session(std::shared_ptr<Shared> shared, tcp::socket socket,
                   std::shared_ptr<Connection> conn) {
    beast::tcp_stream stream(std::move(socket));
    // Answers are first sent without waiting (write_response); the
    // asynchronous reads and writes work in either mode.
    beast::error_code mode_ec;
    stream.socket().non_blocking(true, mode_ec);
    conn->stream = &stream;
    conn->watchdog = std::make_unique<asio::steady_timer>(stream.get_executor());
    const auto period = std::min(shared->options.idle_timeout, shared->options.header_timeout);
    asio::co_spawn(stream.get_executor(), watchdog(conn, period), asio::detached);
    try {
        co_await serve(shared, stream, *conn);
    } catch (const std::exception& e) {
        spdlog::error("[http] connection failed: {}", e.what());
    }
    conn->stream = nullptr;
    conn->watchdog->cancel();
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
    shared->remove(conn);
}

Task<void> accept_loop(std::shared_ptr<Shared> shared) {
    // Out of descriptors and the like: the waiting connection stays queued
    // and the listener stays readable, so retrying at once would spin. Each
    // failure in a row doubles the pause up to accept_backoff_max; the run of
    // failures is logged once when it starts and once when it ends.
    std::uint64_t failures = 0;
    auto pause_time = shared->options.accept_backoff_min;
    for (;;) {
        auto& context = shared->runtime.next();
        auto [ec, socket] = co_await shared->acceptor->async_accept(context, kAwait);
        if (shared->stopping.load()) break;
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
            if (failures++ == 0)
                spdlog::warn("[http] accept failed: {}; retrying with backoff", ec.message());
            asio::steady_timer pause(co_await asio::this_coro::executor, pause_time);
            co_await pause.async_wait(kAwait);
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
        shared->add(conn);
        asio::co_spawn(context, session(shared, std::move(socket), conn), asio::detached);
    }
    {
        std::lock_guard lock(shared->mutex);
        shared->accepting = false;
    }
    shared->cv.notify_all();
}

}  // namespace

// ---- HttpServer ------------------------------------------------------------------

HttpServer::HttpServer(async::Runtime& runtime, Listener listener, Handler handler,
                       ServerOptions options)
    : shared_(std::make_shared<Shared>(runtime, std::move(handler), options)) {
    ignore_sigpipe();
    keep_request_buffers();
    auto& context = runtime.at(0);
    shared_->acceptor = std::make_unique<tcp::acceptor>(context);
    shared_->port = listener.port();
    bool v6 = listener.v6_;
    shared_->acceptor->assign(v6 ? tcp::v6() : tcp::v4(), listener.release());
    asio::co_spawn(context, accept_loop(shared_), asio::detached);
}

HttpServer::~HttpServer() {
    shutdown();
    if (!wait_for(kShutdownGrace)) {
        abort();
        wait_for(std::chrono::seconds(1));
    }
}

std::uint16_t HttpServer::port() const { return shared_->port; }

void HttpServer::shutdown() {
    if (shared_->stopping.exchange(true)) return;
    auto shared = shared_;
    asio::post(shared->acceptor->get_executor(), [shared] {
        beast::error_code ignored;
        shared->acceptor->close(ignored);
    });
    for (auto& conn : shared->snapshot()) {
        asio::post(conn->executor, [conn] {
            if (conn->stream && conn->idle) conn->stream->cancel();
        });
    }
}

void HttpServer::shutdown_on(async::ShutdownReceiver signal) {
    std::weak_ptr<Shared> weak = shared_;
    auto waiter = [](async::ShutdownReceiver rx, std::weak_ptr<Shared> weak) -> Task<void> {
        (void)co_await rx.changed();
        auto shared = weak.lock();
        if (!shared || shared->stopping.exchange(true)) co_return;
        beast::error_code ignored;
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
