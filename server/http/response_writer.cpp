// Answers are serialised here from the project's own Response.
#include "server/http/response_writer.hpp"

#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>

#include "server-common/ascii.hpp"
#include "server-common/fd.hpp"
#include "server/async/blocking.hpp"
#include "server/http/date.hpp"

namespace tw::server::http::detail {

namespace {

using namespace std::string_view_literals;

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

// The answer given instead of one whose headers cannot be sent.
Response invalid_header_response() {
    return Response::text(500, "Internal Server Error: the response carried an invalid header");
}

bool status_without_body(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Whether the handler asked to say "Connection: keep-alive" (an event
// stream does): the field is sent whenever the connection stays open.
bool names_keep_alive(std::string_view connection) {
    return common::ascii::iequals(common::ascii::trim_ows(connection), "keep-alive");
}

bool names_keep_alive(const Response& response) {
    auto value = response.headers.get("Connection");
    return value && names_keep_alive(*value);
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

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// "name: value\r\n", the value without surrounding blanks, written in one
// step: an answer has a dozen fields or more.
void append_field(std::string& out, std::string_view name, std::string_view value) {
    if (!value.empty() && (is_blank(value.front()) || is_blank(value.back())))
        value = common::ascii::trim_ows(value);
    const std::size_t at = out.size();
    common::fill_uninitialized(out, at + name.size() + value.size() + 4,
                               [&](char* p, std::size_t length) {
                                   p += at;
                                   std::memcpy(p, name.data(), name.size());
                                   p += name.size();
                                   *p++ = ':';
                                   *p++ = ' ';
                                   std::memcpy(p, value.data(), value.size());
                                   p += value.size();
                                   *p++ = '\r';
                                   *p = '\n';
                                   return length;
                               });
}

// The status line and header block of an answer into `out` (replacing what it
// held): the handler's fields in their order (values without surrounding
// blanks; Transfer-Encoding and Connection left out, and Content-Length too
// unless the answer is to HEAD), then Date when the handler gave none, the
// Connection field that keep-alive needs for the request's version (or that
// the handler names), and Content-Length: the bytes and order of the
// streamed path's serializer.
void head_block_into(std::string& out, const Response& response, unsigned version, bool head,
                     bool keep_alive, std::uint64_t body_size) {
    const bool no_body = status_without_body(response.status);
    out.clear();
    out.reserve(512 + response.headers.fields().size() * 48);
    out.append("HTTP/"sv);
    out.push_back(static_cast<char>('0' + version / 10));
    out.push_back('.');
    out.push_back(static_cast<char>('0' + version % 10));
    out.push_back(' ');
    char status[8];
    const auto status_end = std::to_chars(status, status + sizeof status, response.status).ptr;
    out.append(status, status_end);
    out.push_back(' ');
    out.append(bhttp::obsolete_reason(static_cast<bhttp::status>(response.status)));
    out.append("\r\n"sv);
    bool has_date = false;
    bool has_length = false;
    // The first Connection field of the handler's, if any.
    std::optional<std::string_view> connection;
    for (const auto& [name, value] : response.headers.fields()) {
        // The names looked for differ in length: one comparison per field.
        switch (name.size()) {
            case "Transfer-Encoding"sv.size():
                if (common::ascii::iequals(name, "Transfer-Encoding")) continue;
                break;
            case "Connection"sv.size():
                if (common::ascii::iequals(name, "Connection")) {
                    if (!connection) connection = value;
                    continue;
                }
                break;
            case "Content-Length"sv.size():
                if (common::ascii::iequals(name, "Content-Length")) {
                    if (!head) continue;
                    has_length = true;
                }
                break;
            case "Date"sv.size():
                if (common::ascii::iequals(name, "Date")) has_date = true;
                break;
            default:
                break;
        }
        append_field(out, name, value);
    }
    if (!has_date) append_field(out, "Date", http_date_now());
    if (version >= 11 && !keep_alive) append_field(out, "Connection", "close");
    if (keep_alive && (version < 11 || (connection && names_keep_alive(*connection))))
        append_field(out, "Connection", "keep-alive");
    // An answer that never has a body (1xx, 204, 304) gets no framing header
    // either: Content-Length: 0 would misstate a 304's entity.
    if (!no_body && !has_length) {
        char length[24];
        const auto length_end = std::to_chars(length, length + sizeof length, body_size).ptr;
        append_field(out, "Content-Length", std::string_view(length, length_end - length));
    }
    out.append("\r\n"sv);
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

}  // namespace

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

namespace {

// Sends what the first send of an in-memory answer left: the rest of its
// head block (a copy of its own) and of its body.
Task<bool> send_rest(beast::tcp_stream& stream, std::string head_rest, std::string_view body_rest) {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head_rest),
                                              asio::buffer(body_rest.data(), body_rest.size())};
    auto [ec, n] = co_await asio::async_write(stream, buffers, kAwait);
    (void)n;
    co_return !ec;
}

// An answer whose body is in memory: the header block and the body go out in
// one gathered send at once. Most answers fit the socket's send buffer, and
// are then written without a coroutine or a wait through the event loop;
// what the send did not take goes out as usual.
Task<bool> write_in_memory(beast::tcp_stream& stream, const Response& response, unsigned version,
                           bool head, bool keep_alive) {
    // The block is built in a buffer of the thread that every such answer
    // reuses; only a part that has to wait is copied out of it.
    thread_local std::string block;
    head_block_into(block, response, version, head, keep_alive, response.body.size());
    const bool with_body = !head && !status_without_body(response.status) && !response.body.empty();
    const std::string_view body = with_body ? std::string_view(response.body) : std::string_view();
    std::array<iovec, 2> pieces{iovec{block.data(), block.size()},
                                iovec{const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = body.empty() ? 1 : 2;
    const int sock = stream.socket().native_handle();
    ssize_t sent_now = 0;
    do {
        sent_now = ::sendmsg(sock, &message, MSG_NOSIGNAL);
    } while (sent_now < 0 && errno == EINTR);
    if (sent_now < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return ready(false);
    const std::size_t sent = sent_now < 0 ? 0 : static_cast<std::size_t>(sent_now);
    const std::size_t head_sent = std::min(sent, block.size());
    const std::size_t body_sent = sent - head_sent;
    if (head_sent == block.size() && body_sent == body.size()) return ready(true);
    return send_rest(stream, block.substr(head_sent), body.substr(body_sent));
}

// A file body or a streamed body.
Task<bool> write_streamed(beast::tcp_stream& stream, Response& response, unsigned version,
                          bool head, bool keep_alive) {
    auto status = static_cast<bhttp::status>(response.status);
    bool no_body = status_without_body(response.status);

    if (response.file && !no_body) {
        const FileBody& file = *response.file;
        std::string block;
        head_block_into(block, response, version, head, keep_alive, file.length);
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

}  // namespace

// Writes the answer. False when the connection failed or can no longer be
// used (a streamed body ended before its declared size, or its peer left).
Task<bool> write_response(beast::tcp_stream& stream, Response& response, unsigned version,
                          bool head, bool keep_alive) {
    if (!response.stream) return write_in_memory(stream, response, version, head, keep_alive);
    return write_streamed(stream, response, version, head, keep_alive);
}

Task<void> write_error_and_close(beast::tcp_stream& stream, int status, std::string text) {
    Response response = Response::text(status, std::move(text));
    co_await write_response(stream, response, 11, false, false);
}

}  // namespace tw::server::http::detail
