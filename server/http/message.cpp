/*
 * Implements the messages that handlers work with: header lists, body readers and ready-made
 * answers. Header lookups scan a flat list, ignoring ASCII case. Request::read_body collects
 * pieces from the reader until an empty one and enforces the limit on the way, while
 * BodyReader::read_into serves a caller's buffer from the same pieces. Failed reads travel as
 * BodyError values, which body_error_response turns into an answer.
 */
#include "server/http/message.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "server-common/ascii.hpp"
#include "server-common/http_header.hpp"

namespace tw::server::http {

// The view points into the stored field, so it must not be used after the list is changed.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (common::ascii::iequals(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : fields_) {
        if (common::ascii::iequals(n, name)) out.emplace_back(v);
    }
    return out;
}

bool Headers::contains(std::string_view name) const { return get(name).has_value(); }

void Headers::set(std::string_view name, std::string_view value) {
    // The new field goes to the end of the list, not to the old one's place. As removal comes
    // first, `name` and `value` must not be views into this list's own fields.
    remove(name);
    add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
    // An answer's fields are added one by one; room for a typical set at
    // once spares the vector's growth through 1, 2, 4 and 8 fields.
    if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
    fields_.emplace_back(name, value);
}

void Headers::add_owned(std::string_view name, std::string&& value) {
    if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
    // Reached for std::string rvalues; an lvalue string deduces a reference type, fails the
    // template's constraint and takes the copying overload.
    fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return common::ascii::iequals(f.first, name); });
}

namespace {

// The token characters of a header name.
constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> table{};
    // Space (32), DEL (127) and bytes from 0x80 up stay false. A separator such as ':' (58) is set
    // here and cleared by the next loop.
    for (unsigned c = 33; c < 127; ++c) table[c] = true;
    for (char c : std::string_view("()<>@,;:\\\"/[]?={}"))
        table[static_cast<unsigned char>(c)] = false;
    return table;
}();

}  // namespace

bool is_header_name(std::string_view name) {
    // Every name of every answer is checked: one table lookup per byte and no
    // branch on each.
    bool all_token = !name.empty();
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    for (char c : name) all_token &= kTokenChars[static_cast<unsigned char>(c)];
    return all_token;
}

bool is_safe_header_value(std::string_view value) {
    return common::http_header::is_safe_value(value);
}

std::optional<std::string_view> text_header(const Headers& headers, std::string_view name) {
    auto value = headers.get(name);
    // Only the first field counts: if its value is refused, a later field of the same name is not
    // tried.
    if (!value || !is_safe_header_value(*value)) return std::nullopt;
    return value;
}

bool is_writable_header_value(std::string_view value) {
    return common::http_header::is_writable_value(value);
}

Task<void> BodyReader::client_gone() {
    // This expiry is never reached, so only cancellation ends the wait.
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    // as_tuple delivers the cancellation as an error code instead of an exception, so the
    // coroutine completes normally.
    auto [ec] = co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;
}

Task<std::expected<std::size_t, BodyError>> BodyReader::read_into(std::span<char> into) {
    // A new piece is fetched only when the held one is used up. With "abcdef" held and room for 4,
    // the calls return 4, then 2, and the third reads again. An empty piece leaves nothing to copy
    // and gives 0, the end of the body.
    if (held_from_ == held_.size()) {
        auto piece = co_await read_some();
        if (!piece) co_return std::unexpected(piece.error());
        held_ = std::move(*piece);
        held_from_ = 0;
    }
    const std::size_t n = std::min(into.size(), held_.size() - held_from_);
    std::memcpy(into.data(), held_.data() + held_from_, n);
    held_from_ += n;
    co_return n;
}

Task<std::expected<std::string, BodyError>> StringBody::read_some() {
    // The body is moved out by the first call, so the flag, not the string, marks the end.
    if (done_) co_return std::string();
    done_ = true;
    co_return std::move(body_);
}

Task<std::expected<std::string, BodyError>> Request::read_body() {
    std::string body;
    // A request without a reader counts as having an empty body.
    if (!body_reader) co_return body;
    if (body_limit) {
        if (auto cl = headers.get("Content-Length")) {
            std::uint64_t announced = 0;
            auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), announced);
            // The whole value must be a number, so "12abc" is not taken as 12. A value that does
            // not parse is passed over here, and the loop below still enforces the limit.
            if (ec == std::errc() && p == cl->data() + cl->size() && announced > *body_limit)
                co_return std::unexpected(BodyError::TooLarge);
        }
    }
    for (;;) {
        auto piece = co_await body_reader->read_some();
        if (!piece) co_return std::unexpected(piece.error());
        if (piece->empty()) break;
        // Tested before appending, so `body` never exceeds the limit. With a limit of 10 and 6
        // bytes held, a piece of 4 is accepted and one of 5 is refused.
        if (body_limit && body.size() + piece->size() > *body_limit)
            co_return std::unexpected(BodyError::TooLarge);
        body += *piece;
    }
    co_return body;
}

Request Request::make(std::string method, std::string target, std::string body) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    // "/a%20b?x=1" gives raw_path "/a%20b", path "/a b" and query "x=1". Without '?', `q` is npos
    // and substr takes the whole target.
    auto q = r.target.find('?');
    r.raw_path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    auto decoded = boost::urls::make_pct_string_view(r.raw_path);
    // A malformed escape such as "%zz" cannot be decoded, and the path then stays as sent.
    r.path = decoded ? decoded->decode() : r.raw_path;
    r.body_reader = std::make_shared<StringBody>(std::move(body));
    return r;
}

Response Response::text(int status, std::string body, std::string_view content_type) {
    Response r;
    r.status = status;
    r.headers.set("Content-Type", content_type);
    r.body = std::move(body);
    return r;
}

Response body_error_response(BodyError error) {
    switch (error) {
        case BodyError::TooLarge:
            return Response::text(413, "Failed to buffer the request body: length limit exceeded");
        case BodyError::Io:
            // Leaves the switch for the 400 below, so every path returns an answer.
            break;
    }
    return Response::text(400, "Failed to buffer the request body: connection error");
}

Response Response::empty(int status) {
    Response r;
    r.status = status;
    return r;
}

}  // namespace tw::server::http
