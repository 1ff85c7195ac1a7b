// Browser sign-in to a remote space server: an OAuth 2 authorisation-code
// flow with a PKCE S256 challenge and a one-time loopback redirect to
// "http://127.0.0.1:{port}/cb", and the later renewal of the stored browser
// credential with its refresh token.
//
// The sign-in task of the backend draws the random values, opens the
// listener, sends the browser to the remote's "/.auth/authorize", waits for
// the callback here and exchanges the code at "/.auth/token". Every failure is
// a text meant for the user; nothing here logs, retries or keeps state, so all
// of it may run on any thread at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server-common/strict_json.hpp"

namespace tw::desktop::sync::browser_auth {

using Json = common::json::Json;

// The client id this backend signs in as, and the path of the callback.
inline constexpr std::string_view client_id = "tarnwick-app";
inline constexpr std::string_view callback_path = "/cb";

// The answer of a successful sign-in or renewal.
struct BrowserAuthResult {
    std::string token;
    std::string refreshToken;    // empty when the server gave none
    std::string username;        // empty when the server gave none
    std::int64_t expiresAt = 0;  // seconds since the Unix epoch

    bool operator==(const BrowserAuthResult&) const = default;
};
// {"token", "refreshToken", "username", "expiresAt"}, in this order.
Json to_json(const BrowserAuthResult& result);

// Sent to the shell while a sign-in waits for the browser.
struct BrowserAuthProgress {
    std::string authorizeUrl;
    std::optional<std::string> launchError;  // null when the browser was opened
};
// {"authorizeUrl", "launchError"}, in this order.
Json to_json(const BrowserAuthProgress& progress);

// The PKCE secret of one sign-in and its S256 challenge: the unpadded
// URL-safe Base64 of 32 random bytes, and of the SHA-256 of that text.
struct PkcePair {
    std::string verifier;
    std::string challenge;
};
PkcePair pkce_pair();

// 16 random bytes as 32 lower-case hexadecimal digits.
std::string random_state();

// The request target of an HTTP request line (its second whitespace-separated
// word) cut before its first "?"; empty when the line has no second word.
std::string request_path(std::string_view request_line);

// The authorisation code carried by the callback's request line, or the
// failure text for the user. The state is checked first, so an error
// redirect that is not the answer to this sign-in says so.
std::expected<std::string, std::string> parse_callback(std::string_view request_line,
                                                       std::string_view expected_state);

// "&", "<" and ">" as entities, in that order; for element content only.
std::string html_escape(std::string_view text);

// The sign-in result in a token endpoint's answer (any JSON value as its
// body), or the failure text for the user.
std::expected<BrowserAuthResult, std::string> parse_token_response(std::uint16_t status,
                                                                   const Json& body);

// Renews a browser credential at the remote space `base_url` (trailing "/"
// ignored) with its refresh token. Blocks the calling thread for up to about
// 20 seconds: never call it on a thread of the asynchronous runtime.
std::expected<BrowserAuthResult, std::string> refresh_blocking(std::string_view base_url,
                                                               std::string_view refresh_token);

// The page the browser is shown at the callback, for the message `message`
// (escaped here).
std::string callback_page(std::string_view message);

// Serves the connections of `listener` (bound by the caller to 127.0.0.1)
// until the browser comes back to "/cb"; answers the authorisation code or
// the failure text, and closes the listener. The caller bounds the wait
// (300 seconds) by cancelling it. Connections are served one at a time; one
// that sends no request line within 5 seconds is closed unanswered, so a
// connection the browser opened ahead of need does not hold up the callback.
boost::asio::awaitable<std::expected<std::string, std::string>> await_callback(
    boost::asio::ip::tcp::acceptor listener, std::string expected_state);

}  // namespace tw::desktop::sync::browser_auth
