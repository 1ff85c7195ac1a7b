// Requests are parsed here into the project's own Request.
#include "server/http/connection.hpp"

#include <poll.h>
#include <spdlog/spdlog.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cstddef>
#include <cstring>
#include <memory_resource>
#include <optional>
#include <tuple>

#include "server-common/ascii.hpp"
#include "server-common/fd.hpp"

namespace tw::server::http::detail {

namespace {

using Shared = HttpServer::Shared;
// The parsed header fields of a request are kept in an arena of the
// connection that is reset for each request (see serve).
using FieldsAllocator = std::pmr::polymorphic_allocator<char>;
using Parser = bhttp::request_parser<bhttp::buffer_body, FieldsAllocator>;

constexpr std::size_t kReadPiece = 64 * 1024;
// The first read of a request: most header blocks fit.
constexpr std::size_t kFirstRead = 8 * 1024;
// The fields of most requests fit the arena's own block; larger ones take
// more from the heap until the request ends.
constexpr std::size_t kFieldsArena = 4 * 1024;
constexpr std::uint64_t kLingerLimit = 64ull * 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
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
// `target_parsed` tells whether the target has an origin form (origin_form).
std::optional<Refusal> framing_refusal(const Parser& parser, bool target_parsed) {
    const auto& msg = parser.get();
    std::size_t hosts = 0;
    std::vector<std::string_view> codings;
    bool has_transfer_encoding = false;
    for (const auto& field : msg) {
        if (field.name() == bhttp::field::host) ++hosts;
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
    if (msg.version() >= 11 && hosts != 1) return Refusal{400, "Bad Request: missing Host header"};
    if (!target_parsed) return Refusal{400, "Bad Request"};
    if (!has_transfer_encoding) return std::nullopt;
    if (msg.count(bhttp::field::content_length) != 0 || codings.empty() ||
        !common::ascii::iequals(codings.back(), "chunked")) {
        return Refusal{400, "Bad Request: unsupported Transfer-Encoding"};
    }
    if (codings.size() > 1)
        return Refusal{501, "Not Implemented: only the chunked transfer coding is supported"};
    return std::nullopt;
}

// The fields whose trailing blanks matter, as they arrived (raw_field_value).
struct RawFields {
    std::optional<std::string> range;
    std::optional<std::string> authorization;
};

// The request as handlers see it, for the origin form `target` of its
// target; the fields in `raw` replace the parser's trimmed values of the
// same name.
Request make_request(const Parser& parser, std::string target, RawFields& raw) {
    const auto& msg = parser.get();
    Request request;
    request.method = std::string(msg.method_string());
    request.target = std::move(target);
    auto q = request.target.find('?');
    request.raw_path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    auto decoded = boost::urls::make_pct_string_view(request.raw_path);
    request.path = decoded ? decoded->decode() : request.raw_path;
    request.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& field : msg) {
        if (field.name() == bhttp::field::range && raw.range) {
            request.headers.add("Range", std::move(*raw.range));
            raw.range.reset();
        } else if (field.name() == bhttp::field::authorization && raw.authorization) {
            request.headers.add("Authorization", std::move(*raw.authorization));
            raw.authorization.reset();
        } else {
            request.headers.add(field.name_string(), field.value());
        }
    }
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

// Serves requests on one connection until it closes, fails or the server
// stops.
Task<void> serve(std::shared_ptr<Shared> shared, beast::tcp_stream& stream, Connection& conn) {
    beast::flat_buffer buffer;
    std::array<std::byte, kFieldsArena> fields_memory;
    std::pmr::monotonic_buffer_resource fields_arena(fields_memory.data(), fields_memory.size());
    // The body reader of the last request, used again when no handler kept it.
    std::shared_ptr<ConnectionBody> body;
    for (;;) {
        if (shared->stopping.load()) co_return;
        // The last request's parser is gone: its fields' memory is free.
        fields_arena.release();
        Parser parser(std::piecewise_construct, std::make_tuple(),
                      std::make_tuple(FieldsAllocator(&fields_arena)));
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
        RawFields raw;
        for (;;) {
            if (buffer.size() > 0) {
                const std::size_t used = parser.put(buffer.data(), ec);
                if (ec == bhttp::error::need_more) ec = {};
                if (!ec && parser.is_header_done()) {
                    const std::string_view block(static_cast<const char*>(buffer.data().data()),
                                                 used);
                    int ranges = 0;
                    int authorizations = 0;
                    for (const auto& field : parser.get()) {
                        if (field.name() == bhttp::field::range) ++ranges;
                        if (field.name() == bhttp::field::authorization) ++authorizations;
                    }
                    if (ranges == 1) raw.range = raw_field_value(block, "Range");
                    if (authorizations == 1)
                        raw.authorization = raw_field_value(block, "Authorization");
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

        std::optional<std::string> target = origin_form(parser.get().target());
        if (auto refusal = framing_refusal(parser, target.has_value())) {
            co_await write_error_and_close(stream, refusal->status, refusal->text);
            co_await linger_close(stream);
            co_return;
        }

        Request request = make_request(parser, std::move(*target), raw);
        bool head = request.method == "HEAD";
        unsigned version = parser.get().version();
        bool keep_alive = parser.get().keep_alive();
        const bool expect_continue = expects_continue(parser);
        if (body && body.use_count() == 1) {
            *body = ConnectionBody(stream, buffer, parser, expect_continue);
        } else {
            body = std::make_shared<ConnectionBody>(stream, buffer, parser, expect_continue);
        }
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
            if (expect_continue && !body->continue_sent()) {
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
}  // namespace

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

}  // namespace tw::server::http::detail
