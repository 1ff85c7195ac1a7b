/*
 * Decides whether a request under "/." may proceed, trying a signed URL, then the bearer token,
 * then the cookie; the first that matches yields a write grant. The token, key and clock are fixed
 * at construction, so authorize reads them without a lock. The cookie name is the one part set
 * later, through set_port, and until then no cookie is accepted. The last function builds a space
 * server's state around such an authorizer.
 */
#include "desktop-services/http_server/authorizer.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "server-common/ascii.hpp"
#include "server-common/unicode.hpp"
#include "server/auth/access.hpp"
#include "server/auth/cookie.hpp"
#include "server/state.hpp"

namespace tw::desktop::http_server {

namespace {

using server::auth::AuthGrant;
using server::auth::AuthOutcome;
using server::auth::AuthRequest;

// Two digits make one byte: "0a1f" gives 10 and 31. An odd length or a character that is not a hex
// digit refuses the whole text.
std::optional<std::string> decode_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = common::ascii::hex_value(hex[i]);
        int lo = common::ascii::hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

// An unsigned decimal with an optional leading '+'; nothing on any other
// character, an empty number or an overflow.
std::optional<std::uint64_t> parse_expiry(std::string_view text) {
    // from_chars does not accept a plus sign, so it is removed first; a second one fails the digit
    // test below.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    // The digits are already checked, so what can still fail is the range: 18446744073709551616,
    // one above the largest value, is refused.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

AuthOutcome write_grant() {
    AuthGrant grant;
    grant.level = server::auth::kWriteAccess;
    return AuthOutcome::granted(std::move(grant));
}

}  // namespace

std::expected<std::shared_ptr<AppAuthorizer>, std::string> AppAuthorizer::create(
    std::string token) {
    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        return std::unexpected(std::string("could not draw a signing key from the random source"));
    }
    auto authorizer = std::make_shared<AppAuthorizer>(std::move(token), key);
    // The authorizer holds its own copy of the key by now, so the one on the stack is wiped.
    // OPENSSL_cleanse is used because a plain memset may be optimised away.
    OPENSSL_cleanse(key.data(), key.size());
    return authorizer;
}

AppAuthorizer::AppAuthorizer(std::string token, const Key& key, UnixClock clock)
    : token_(std::move(token)), key_(key), clock_(std::move(clock)) {}

std::optional<std::uint64_t> AppAuthorizer::system_unix_time() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void AppAuthorizer::set_port(std::uint16_t port) {
    std::call_once(cookie_once_, [&] {
        cookie_name_ = "tw-auth-" + std::to_string(port);
        // The release store pairs with the acquire load in cookie_name: a thread that sees the
        // flag also sees the finished name.
        cookie_set_.store(true, std::memory_order_release);
    });
}

std::optional<std::string> AppAuthorizer::cookie_name() const {
    if (!cookie_set_.load(std::memory_order_acquire)) return std::nullopt;
    return cookie_name_;
}

bool AppAuthorizer::equals_token(std::string_view candidate) const {
    // Only the length can be learnt from the time this takes.
    if (candidate.size() != token_.size()) return false;
    // Reads token_.size() bytes from both sides, so the length check must stay ahead of it.
    return CRYPTO_memcmp(candidate.data(), token_.data(), token_.size()) == 0;
}

bool AppAuthorizer::signature_grants(const AuthRequest& request) const {
    if (request.method != "GET" || !request.path.starts_with("/.fs") || !request.query)
        return false;

    std::optional<std::string_view> signature;
    std::optional<std::optional<std::uint64_t>> expiry;  // outer: seen; inner: valid
    std::string_view rest = *request.query;
    // Splits the query at '&'; the last occurrence of a name wins. "exp=50&exp=x" therefore leaves
    // a seen but invalid expiry and is refused, although the first value was good. Values are
    // taken as sent, without percent-decoding.
    for (;;) {
        auto amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        if (piece.size() >= 4) {
            if (piece.starts_with("sig=")) signature = piece.substr(4);
            if (piece.starts_with("exp=")) expiry = parse_expiry(piece.substr(4));
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    if (!signature || !expiry || !*expiry) return false;
    std::uint64_t exp = **expiry;

    std::optional<std::uint64_t> now = clock_();
    // The expiry second itself still counts: exp 100 passes at 100 and fails at 101. When the
    // clock gives no time, any expiry passes this test and the signature alone decides.
    bool fresh = !now || exp >= *now;

    auto decoded = decode_hex(*signature);
    if (!decoded) return false;

    // The signed text for /.fs/a.md with expiry 1700 is "GET", "/.fs/a.md" and "1700" joined by
    // newlines. The number is printed afresh, so "+1700" in the query is checked as "1700". Code
    // that makes signed URLs must build the same bytes.
    std::string message = "GET\n";
    message.append(request.path).append("\n").append(std::to_string(exp));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
             &mac_len) == nullptr) {
        return false;
    }
    // HMAC-SHA256 gives 32 bytes, so the signature needs 64 hex digits. The size is compared first
    // because CRYPTO_memcmp reads mac_len bytes from both buffers.
    bool match = decoded->size() == mac_len && CRYPTO_memcmp(decoded->data(), mac, mac_len) == 0;
    return match && fresh;
}

bool AppAuthorizer::bearer_grants(const AuthRequest& request) const {
    if (request.bearer_checked) return true;
    auto value = request.headers.get("authorization");
    if (!value) return false;
    auto token = server::auth::bearer_credentials(*value);
    return token && equals_token(*token);
}

bool AppAuthorizer::cookie_grants(const AuthRequest& request) const {
    auto name = cookie_name();
    if (!name) return false;
    auto sent = server::auth::cookie::cookie_value(request.headers, *name);
    if (!sent) return false;
    std::string value = common::ascii::percent_decode_lenient(*sent);
    // The cookie carries the token percent-encoded, so the comparison is made on the decoded text;
    // bytes that are not valid UTF-8 are refused beforehand.
    return common::unicode::is_valid_utf8(value) && equals_token(value);
}

AuthOutcome AppAuthorizer::authorize(const AuthRequest& request) const {
    if (request.path.size() < 2 || !request.path.starts_with("/.")) return AuthOutcome::granted();
    // Without this line an empty cookie value would equal an empty token and be granted write
    // access.
    if (token_.empty()) return AuthOutcome::denied();
    if (signature_grants(request) || bearer_grants(request) || cookie_grants(request))
        return write_grant();
    return AuthOutcome::denied();
}

std::expected<std::shared_ptr<const server::ServerState>, std::string> make_desktop_server_state(
    server::ServerState fields, std::shared_ptr<const server::auth::RequestAuthorizer> authorizer) {
    if (!authorizer) {
        return std::unexpected(std::string("a desktop space server needs a request authorizer"));
    }
    // Both fields are set after the caller's own, so an authorizer or policy already in fields is
    // replaced.
    fields.authorizer = std::move(authorizer);
    fields.access_policy = std::make_shared<server::auth::AuthorizedPolicy>();
    return server::make_server_state(std::move(fields));
}

}  // namespace tw::desktop::http_server
