/*
 * Carries a browser sign-in from its random secrets to a token result, and renews a token later.
 * await_callback() accepts loopback connections one at a time, passes the request line through
 * request_path() and parse_callback(), shows the browser a page and returns the authorization
 * code. refresh_blocking() posts a refresh token with libcurl, whose callbacks share one Renewal
 * on the stack, and gives the answer to parse_token_response(). The callback half runs as
 * coroutines, while the renewal blocks its thread. Between calls nothing is kept but the constant
 * start of the callback page.
 */
#include "desktop-services/sync/browser_auth.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <limits>

#include "desktop-services/sync/callback_font.hpp"
#include "server-common/ascii.hpp"
#include "server-common/crypto.hpp"
#include "server-common/curl_transfer.hpp"
#include "server-common/space/http.hpp"
#include "server-common/unicode.hpp"
#include "server/auth/os_random.hpp"
#include "server/template.hpp"

namespace tw::desktop::sync::browser_auth {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Makes asynchronous operations return their error code as a value instead of throwing it, so a
// failed read or write is handled by an ordinary check.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The request target: the second of the line's words, which are separated
// by runs of Unicode white space.
std::optional<std::string_view> request_target(std::string_view line) {
    // For "GET /a HTTP/1.1" the space at 3 ends the first word, the second starts at 4, and the
    // space at 6 returns the two bytes "/a". next_code_point() moves `pos` on, so `at` keeps where
    // the current character began.
    constexpr std::size_t kNone = std::string_view::npos;
    std::size_t word_start = kNone;
    int words = 0;
    for (std::size_t pos = 0; pos < line.size();) {
        const std::size_t at = pos;
        const bool space =
            common::unicode::is_white_space(common::unicode::next_code_point(line, pos));
        if (!space && word_start == kNone) word_start = at;
        if (space && word_start != kNone) {
            if (++words == 2) return line.substr(word_start, at - word_start);
            word_start = kNone;
        }
    }
    // A line that ends inside its second word, such as "GET /a" with nothing after it, still has a
    // target.
    if (word_start != kNone && ++words == 2) return line.substr(word_start);
    return std::nullopt;
}

std::int64_t now_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before 1970 reads as 0, so the result is not negative.
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// A sum overflows only when both operands have the same sign, so the sign of `b` alone tells which
// limit to return.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
}

// A string member of an object body; nothing when absent, of another type,
// or when the body is no object.
std::optional<std::string> string_member(const Json& body, std::string_view key) {
    // A member of the wrong type counts as absent, which lets callers supply one default for both
    // cases.
    if (!body.is_object()) return std::nullopt;
    const auto found = body.find(key);
    if (found == body.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// "expires_in" as an integer that fits 64 signed bits; 0 for anything else.
std::int64_t expires_in(const Json& body) {
    if (!body.is_object()) return 0;
    const auto found = body.find("expires_in");
    if (found == body.end()) return 0;
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        // A number above the signed maximum, such as 9223372036854775808, gives 0; converted
        // directly it would turn negative.
        return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? 0
                   : static_cast<std::int64_t>(value);
    }
    // A negative lifetime is passed on as it is and puts the expiry in the past. A fraction or a
    // quoted number falls to the 0 below.
    if (found->is_number_integer()) return found->get<std::int64_t>();
    return 0;
}

// ---- Renewal -----------------------------------------------------------------

// Each of the two blocking steps of a renewal (up to the answer's head, then
// its body) may take this long.
constexpr auto kStepLimit = std::chrono::seconds(10);
// A token answer is a few hundred bytes; a larger one is no token answer.
constexpr std::size_t kMaxAnswer = 1024 * 1024;

// One renewal's transfer, reached from libcurl's callbacks.
struct Renewal {
    // Start of the step now running. on_renewal_header() resets it once, when the final head ends,
    // so a slow head does not use up the body's time.
    std::chrono::steady_clock::time_point step_start = std::chrono::steady_clock::now();
    long status = 0;         // of the head being read
    bool head_done = false;  // the final head arrived: the body step runs
    bool timed_out = false;
    // This flag and `timed_out` record why a callback stopped the transfer; libcurl's own code
    // would say only that a callback ended it.
    bool too_large = false;
    std::string body;
    // Starts empty, so a first byte other than NUL means that libcurl wrote a detail for
    // transfer_error() to add.
    char error_buffer[CURL_ERROR_SIZE] = {};
};

// libcurl delivers the head line by line. With "100 Continue" followed by "200 OK", the blank line
// after the first leaves `head_done` false and the one after the second sets it. The full length
// must be returned, since any other count makes libcurl abort the transfer.
std::size_t on_renewal_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& renewal = *static_cast<Renewal*>(user);
    const std::size_t length = size * count;
    const auto line = common::read_header_line(std::string_view(data, length));
    if (line.kind == common::HeaderLine::Kind::Status) {
        renewal.status = line.status;
    } else if (line.kind == common::HeaderLine::Kind::End && renewal.status >= 200 &&
               !renewal.head_done) {
        // Not an interim (1xx) head: the body's own time limit starts now.
        renewal.head_done = true;
        renewal.step_start = std::chrono::steady_clock::now();
    }
    return length;
}

std::size_t on_renewal_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& renewal = *static_cast<Renewal*>(user);
    const std::size_t length = size * count;
    // Written as a subtraction because the body never grows past the limit, so the right side
    // cannot wrap. The check comes before the append, which bounds the memory an answer can take.
    if (length > kMaxAnswer - renewal.body.size()) {
        renewal.too_large = true;
        return 0;  // ends the transfer
    }
    renewal.body.append(data, length);
    return length;
}

// Called by libcurl at least about once a second, also while nothing arrives.
int on_renewal_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& renewal = *static_cast<Renewal*>(user);
    // Measures from the start of the current step, not of the transfer: a head after 9 s and a
    // body 9 s later both pass.
    if (std::chrono::steady_clock::now() - renewal.step_start < kStepLimit) return 0;
    renewal.timed_out = true;
    return 1;  // ends the transfer
}

// libcurl's text for a failed transfer of `renewal`.
std::string transfer_error(CURLcode code, const Renewal& renewal) {
    // The flags are looked at before the code, as they hold the real reason. `head_done` then
    // tells which of the two steps ran out of time. libcurl's own time limits set no flag and are
    // reported through its text.
    if (renewal.timed_out) {
        return renewal.head_done ? "the answer's body did not arrive within 10 seconds"
                                 : "no answer within 10 seconds";
    }
    if (renewal.too_large) return fmt::format("the answer is larger than {} bytes", kMaxAnswer);
    std::string text = curl_easy_strerror(code);
    if (renewal.error_buffer[0] != '\0') text += fmt::format(": {}", renewal.error_buffer);
    return text;
}

// ---- Loopback callback ---------------------------------------------------------

// How long a connection may take to send its request line. A browser may
// open a connection before it has anything to send; it must not hold up the
// connection that carries the callback.
constexpr auto kRequestLineLimit = std::chrono::seconds(5);
// Upper bound on the request line with its line feed. When that much arrives without one, the read
// fails and the connection is dropped.
constexpr std::size_t kReadBuffer = 8192;

// The request's first line, its line feed included (at the end of the input,
// whatever came), or nothing when it cannot be read within the read buffer.
asio::awaitable<std::optional<std::string>> read_request_line(tcp::socket& socket) {
    std::string line;
    auto buffer = asio::dynamic_buffer(line, kReadBuffer);
    auto [ec, length] = co_await asio::async_read_until(socket, buffer, '\n', kAwait);
    if (!ec) {
        // The read may have taken in bytes beyond the line feed, such as the first headers;
        // `length` ends just after the line feed, so they are cut off here.
        line.resize(length);
        co_return line;
    }
    if (ec == asio::error::eof && !line.empty()) co_return line;
    co_return std::nullopt;
}

// The request line of `socket`, or nothing when none arrives in time.
asio::awaitable<std::optional<std::string>> request_line_in_time(tcp::socket& socket) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(socket.get_executor(), kRequestLineLimit);
    auto reading = read_request_line(socket);
    auto waiting = limit.async_wait(kAwait);
    // Whichever side finishes first cancels the other. Because errors arrive as values, a read
    // that fails early also counts as finished, and a dropped connection does not hold up the loop
    // for the full limit.
    auto race = std::move(reading) || std::move(waiting);
    auto first = co_await std::move(race);
    // Index 0 is the read, so any other index means that the timer won.
    if (first.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(first));
}

// Ends the sending side before closing, so the browser sees the end of the answer. Errors are
// ignored because the peer may already have gone.
void close_connection(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

// Writes the answer and closes the connection. A browser that went away
// misses its page; nothing else depends on it, so write errors are ignored.
template <class Buffers>
asio::awaitable<void> answer_and_close(tcp::socket& socket, const Buffers& answer) {
    auto written = co_await asio::async_write(socket, answer, kAwait);
    (void)written;
    close_connection(socket);
}

// Tells whether the running coroutine has been asked to stop. A missing request line cannot show
// this, because a slow client gives the same empty result.
asio::awaitable<bool> cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

Json to_json(const BrowserAuthResult& result) {
    Json json = Json::object();
    json["token"] = result.token;
    json["refreshToken"] = result.refreshToken;
    json["username"] = result.username;
    json["expiresAt"] = result.expiresAt;
    return json;
}

Json to_json(const BrowserAuthProgress& progress) {
    Json json = Json::object();
    json["authorizeUrl"] = progress.authorizeUrl;
    // The key is present either way, with null when there is no launch error.
    json["launchError"] = progress.launchError ? Json(*progress.launchError) : Json(nullptr);
    return json;
}

PkcePair pkce_pair() {
    std::array<unsigned char, 32> secret;
    server::auth::os_random::fill(secret);
    PkcePair pair;
    pair.verifier = common::crypto::base64url_encode(
        {reinterpret_cast<const char*>(secret.data()), secret.size()});
    // The challenge hashes the verifier's text, not the 32 random bytes behind it, because PKCE
    // has the server hash the verifier as it receives it. Hashing `secret` would make the two
    // disagree.
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest;
    SHA256(reinterpret_cast<const unsigned char*>(pair.verifier.data()), pair.verifier.size(),
           digest.data());
    pair.challenge = common::crypto::base64url_encode(
        {reinterpret_cast<const char*>(digest.data()), digest.size()});
    return pair;
}

// Sixteen random bytes become 32 hexadecimal digits, which pass through a URL unchanged and so can
// be compared exactly when they come back.
std::string random_state() {
    std::array<unsigned char, 16> bytes;
    server::auth::os_random::fill(bytes);
    return server::auth::os_random::lower_hex(bytes);
}

// "GET /a?code=1 HTTP/1.1" gives "/a"; without a question mark the whole target is the path. It is
// not percent-decoded, and a line without a target gives an empty string.
std::string request_path(std::string_view request_line) {
    const auto target = request_target(request_line);
    if (!target) return {};
    return std::string(target->substr(0, target->find('?')));
}

std::expected<std::string, std::string> parse_callback(std::string_view request_line,
                                                       std::string_view expected_state) {
    const auto target = request_target(request_line);
    if (!target) return std::unexpected("Malformed callback request");
    const auto question = target->find('?');
    // A target without a query is read as an empty one, so it fails the state check below rather
    // than needing a case of its own.
    std::string_view query =
        question == std::string_view::npos ? std::string_view() : target->substr(question + 1);

    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
    // Each turn takes one piece up to the next "&". A piece without "=" is skipped, only the first
    // "=" splits, and a repeated key overwrites the earlier value: "code=a&code=b" leaves "b".
    for (;;) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos) {
            const std::string_view key = piece.substr(0, eq);
            std::optional<std::string>* slot = key == "code"    ? &code
                                               : key == "state" ? &state
                                               : key == "error" ? &error
                                                                : nullptr;
            // Values may end up in an error message and on the page, so bytes that are not valid
            // UTF-8 after decoding are replaced here.
            if (slot != nullptr) {
                *slot = common::unicode::to_valid_utf8_lossy(
                    common::ascii::percent_decode_lenient(piece.substr(eq + 1)));
            }
        }
        // Must come before the removal: npos + 1 wraps to 0, so nothing would be removed and the
        // last piece would be read forever.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }

    // Checked before the error and the code, so that an answer belonging to another sign-in is not
    // reported as the outcome of this one.
    if (!state || *state != expected_state)
        return std::unexpected("Sign-in failed: the response did not match this request");
    // An error wins over a code when the answer carries both.
    if (error) {
        if (*error == "access_denied") return std::unexpected("Sign-in cancelled");
        return std::unexpected(fmt::format("Sign-in failed: {}", *error));
    }
    if (!code) return std::unexpected("Sign-in failed: no authorization code returned");
    return std::move(*code);
}

// Quotes are left as they are, which suits element text such as the paragraph of callback_page();
// the result does not belong inside an attribute value.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    server::append_html_escaped(out, text, server::HtmlQuotes::kept);
    return out;
}

// Used for any finished answer whose body parsed as JSON. The status is judged first, so a token
// inside an error answer is ignored.
std::expected<BrowserAuthResult, std::string> parse_token_response(std::uint16_t status,
                                                                   const Json& body) {
    if (status < 200 || status > 299) {
        // A body that is no object has no keys to read: both say "missing".
        if (!body.is_object()) return std::unexpected("Sign-in failed (missing): missing");
        // A 400 with only "error" set to "invalid_grant" gives "Sign-in failed (invalid_grant): "
        // with nothing after the colon; an object without that key gives "error" in the brackets.
        const std::string error = string_member(body, "error").value_or("error");
        const std::string description = string_member(body, "error_description").value_or("");
        return std::unexpected(fmt::format("Sign-in failed ({}): {}", error, description));
    }
    auto token = string_member(body, "access_token");
    if (!token || token->empty())
        return std::unexpected("Sign-in failed: the server returned no access token");
    BrowserAuthResult result;
    result.token = std::move(*token);
    // Both of these are optional in the answer, and an empty string stands for a missing one.
    result.refreshToken = string_member(body, "refresh_token").value_or("");
    result.username = string_member(body, "username").value_or("");
    // The relative lifetime becomes an absolute time in seconds: 3600 received at 1000 gives 4600.
    // Without a usable lifetime the expiry is the current second. A huge value stops at the
    // maximum instead of wrapping.
    result.expiresAt = saturating_add(now_seconds(), expires_in(body));
    return result;
}

std::string callback_page(std::string_view message) {
    // Everything before the message, with the font's Base64, made once.
    static const std::string head = [] {
        std::string page =
            "<!DOCTYPE html><html lang=\"en\"><meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
            "<title>Tarnwick</title><style>\n"
            "@font-face{font-family:iA-Mono;src:url(data:font/woff2;base64,";
        // The font is embedded because the listener serves no other resource and closes once the
        // page has been sent.
        page += common::crypto::base64_encode(callback_font());
        page +=
            ")}\n"
            "body{margin:0;background:#fff;color:#20252d;font:14px/1.6 iA-Mono,Menlo,monospace}\n"
            "header{padding:18px 24px;border-bottom:1px solid #d8dce1;font-weight:600}\n"
            "main{max-width:416px;margin:72px auto;padding:0 24px;overflow-wrap:anywhere}\n"
            "@media(prefers-color-scheme:dark){body{background:#111;color:#e9edf2}"
            "header{border-color:#343b44}}\n"
            "</style><header>Tarnwick</header><main><p>";
        return page;
    }();
    std::string page = head;
    // The message can contain the error text from the callback's query, so it has to be escaped
    // before it joins the markup.
    page += html_escape(message);
    page += "</p></main></html>";
    return page;
}

// Blocks the calling thread until the answer is complete or a limit is reached, so it must not run
// on a thread that drives the coroutines here.
std::expected<BrowserAuthResult, std::string> refresh_blocking(std::string_view base_url,
                                                               std::string_view refresh_token) {
    common::CurlEasy handle;
    if (handle.easy == nullptr)
        return std::unexpected("HTTP client error: could not set up the HTTP client");
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    // Trailing slashes were stripped above, so a base ending in "/" does not produce a double
    // slash in the path.
    const std::string url = fmt::format("{}/.auth/token", base_url);
    // Percent-encoding keeps characters such as "&", "+" and "=" in the token from being read as
    // part of the form's syntax.
    const std::string form =
        fmt::format("grant_type=refresh_token&refresh_token={}&client_id={}",
                    common::space::http::percent_encode(refresh_token), client_id);

    // The callbacks reach this object by address, so it must stay in place until the transfer has
    // returned.
    Renewal renewal;
    handle.headers =
        curl_slist_append(handle.headers, "Content-Type: application/x-www-form-urlencoded");
    // A header name with no value tells libcurl to leave its own "Expect: 100-continue" out, which
    // avoids waiting for an interim answer before the form is sent.
    handle.headers = curl_slist_append(handle.headers, "Expect:");
    CURL* easy = handle.easy;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
    // libcurl keeps the pointer without copying the bytes, so `form` must outlive the transfer.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, form.data());
    // A redirect is never followed: its answer is judged as it is.
    common::set_transfer_options(easy, {.error_buffer = renewal.error_buffer,
                                        .on_header = on_renewal_header,
                                        .header_data = &renewal,
                                        .on_body = on_renewal_body,
                                        .body_data = &renewal,
                                        .headers = handle.headers,
                                        .max_redirects = 0});
    // Progress reporting is off by default in libcurl; without this line the callback that
    // enforces the step limits would not be called.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_renewal_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &renewal);
    // The progress callback bounds each step; these bound the whole, in case
    // libcurl calls it late.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
    // Two steps of 10 s and one second to spare, so the progress callback normally acts first and
    // its clearer message is used.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 21'000L);

    const CURLcode code = curl_easy_perform(easy);
    if (code != CURLE_OK) {
        const std::string text = transfer_error(code, renewal);
        // Before the final head the request itself failed; after it, an answer had begun but its
        // body could not be used.
        if (!renewal.head_done)
            return std::unexpected(fmt::format("Token request failed: {}", text));
        return std::unexpected(fmt::format("Invalid token response: {}", text));
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // The body has to parse whatever the status is, because parse_token_response() also takes the
    // error's details from it.
    auto body = common::json::parse_strict(renewal.body);
    if (!body) return std::unexpected(fmt::format("Invalid token response: {}", body.error()));
    return parse_token_response(static_cast<std::uint16_t>(status), *body);
}

// Takes the listener and the state by value, so both live in the coroutine for as long as it
// waits. Connections are handled one after another, each delaying the next by at most the request
// line's limit plus the time to write an answer.
asio::awaitable<std::expected<std::string, std::string>> await_callback(
    tcp::acceptor listener, std::string expected_state) {
    for (;;) {
        auto [accept_error, socket] = co_await listener.async_accept(kAwait);
        if (accept_error) {
            co_return std::unexpected(
                fmt::format("Callback listener failed: {}", accept_error.message()));
        }
        // Child processes started meanwhile must not inherit the connection.
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        const auto line = co_await request_line_in_time(socket);
        // Asked before the line is judged; otherwise a cancelled wait would look like a silent
        // connection and the loop would accept again.
        const bool stop = co_await cancelled();
        if (stop) {
            close_connection(socket);
            co_return std::unexpected("Callback listener failed: the wait was cancelled");
        }
        // Connections that stay silent, send too long a line or use another method are closed
        // without an answer, and the wait goes on.
        if (!line || line->size() < 4 || !line->starts_with("GET ")) {
            close_connection(socket);
            continue;
        }
        // A browser may also ask for other paths, such as a site icon. Those get a 404 and do not
        // end the wait.
        if (request_path(*line) != callback_path) {
            static constexpr std::string_view kNotFound =
                "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
            co_await answer_and_close(socket, asio::buffer(kNotFound));
            continue;
        }

        // The first request for the callback path settles the sign-in, whether it brings a code or
        // an error; the page tells the user which.
        auto outcome = parse_callback(*line, expected_state);
        const std::string page =
            callback_page(outcome ? "Signed in. You can close this tab and return to Tarnwick."
                                  : outcome.error());
        const std::string head = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Content-Length: {}\r\nConnection: close\r\n\r\n",
            page.size());
        // Both strings live in the coroutine's frame, so the buffers stay valid while the write is
        // suspended. They go out as one answer without being joined first.
        const std::array<asio::const_buffer, 2> answer{asio::buffer(head), asio::buffer(page)};
        co_await answer_and_close(socket, answer);
        boost::system::error_code closing;
        // Stops listening before the result is handed over, so no later request can reach this
        // sign-in.
        listener.close(closing);
        co_return outcome;
    }
}

}  // namespace tw::desktop::sync::browser_auth
