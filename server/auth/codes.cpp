/*
 * Issues one-time authorisation codes and redeems them against the client, redirect URI and PKCE
 * challenge they were issued for. issue_at purges stale codes and stores the grant; consume_at
 * takes the grant out under the same lock and then checks its own copy without the lock. issue and
 * consume are the same operations at the store's clock. validate_redirect_uri is separate from the
 * store, which keeps the URI it is given and only compares it at redemption.
 */
#include "server/auth/codes.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>

#include "server-common/crypto.hpp"
#include "server/auth/device_store.hpp"
#include "server/auth/os_random.hpp"

namespace tw::server::auth {

namespace {

// Age at `now` of something made at `then`; 0 when `then` lies ahead.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

std::string_view OAuthError::error() const {
    switch (kind_) {
        case Kind::InvalidGrant:
            return "invalid_grant";
        case Kind::UnauthorizedClient:
            return "unauthorized_client";
        case Kind::UnsupportedGrantType:
            return "unsupported_grant_type";
    }
    // Reached only for a value outside the enumeration. With no default label, compilers can warn
    // when a new Kind is not handled.
    return "invalid_grant";
}

std::string_view OAuthError::description() const {
    switch (kind_) {
        case Kind::InvalidGrant:
            // This view points into the object, so it must not outlive the OAuthError.
            return text_;
        case Kind::UnauthorizedClient:
            return "unknown client_id";
        case Kind::UnsupportedGrantType:
            return "unsupported grant_type";
    }
    return text_;
}

// An empty std::function tests false, which is how the default argument selects device::now.
AuthCodeStore::AuthCodeStore(Clock clock) : clock_(clock ? std::move(clock) : Clock(device::now)) {}

std::string AuthCodeStore::issue_at(CodeGrant grant, std::uint64_t now) {
    std::array<unsigned char, 32> bytes;
    os_random::fill(bytes);
    std::string code = os_random::lower_hex(bytes);

    std::lock_guard lock(mutex_);
    // Codes that are never redeemed leave the map only here. A code issued at 100 survives at 160
    // and is purged at 161; one issued after `now` has age 0 and stays.
    std::erase_if(codes_, [now](const auto& entry) {
        return age(now, entry.second.issued_at) > kLifetimeSecs;
    });
    codes_.insert_or_assign(code, StoredGrant{std::move(grant), now});
    return code;
}

std::string AuthCodeStore::issue(CodeGrant grant) { return issue_at(std::move(grant), clock_()); }

std::expected<std::string, OAuthError> AuthCodeStore::consume_at(std::string_view code,
                                                                 std::string_view code_verifier,
                                                                 std::string_view redirect_uri,
                                                                 std::string_view client_id,
                                                                 std::uint64_t now) {
    StoredGrant stored;
    {
        std::lock_guard lock(mutex_);
        // The map's default hash takes only std::string, so the view is copied for the lookup.
        auto it = codes_.find(std::string(code));
        if (it == codes_.end()) {
            return std::unexpected(OAuthError::invalid_grant("unknown or already-used code"));
        }
        // Taken out and erased before any check, under the lock: a concurrent second redemption
        // finds nothing, and a wrong verifier still uses up the code.
        stored = std::move(it->second);
        codes_.erase(it);
    }
    const CodeGrant& grant = stored.grant;
    // Needed although issue_at purges, because an expired code stays in the map until the next
    // issue.
    if (age(now, stored.issued_at) > kLifetimeSecs) {
        return std::unexpected(OAuthError::invalid_grant("code expired"));
    }
    if (client_id != grant.client_id) return std::unexpected(OAuthError::unauthorized_client());
    if (redirect_uri != grant.redirect_uri) {
        return std::unexpected(OAuthError::invalid_grant("redirect_uri mismatch"));
    }
    if (!oauth::verify_pkce(grant.code_challenge, code_verifier)) {
        return std::unexpected(OAuthError::invalid_grant("PKCE verification failed"));
    }
    // Moves through `stored`, since `grant` is a const reference and moving from it would copy.
    return std::move(stored.grant.username);
}

std::expected<std::string, OAuthError> AuthCodeStore::consume(std::string_view code,
                                                              std::string_view code_verifier,
                                                              std::string_view redirect_uri,
                                                              std::string_view client_id) {
    return consume_at(code, code_verifier, redirect_uri, client_id, clock_());
}

namespace oauth {

bool constant_time_equal(std::string_view a, std::string_view b) {
    // The early return reveals only the length, and in verify_pkce the expected text always has
    // the same length.
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool verify_pkce(std::string_view code_challenge, std::string_view code_verifier) {
    if (code_verifier.empty()) return false;
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest;
    SHA256(reinterpret_cast<const unsigned char*>(code_verifier.data()), code_verifier.size(),
           digest.data());
    // The 32 digest bytes encode to 43 characters without padding, so a challenge of any other
    // length is refused by the length test.
    const std::string expected = common::crypto::base64url_encode(
        {reinterpret_cast<const char*>(digest.data()), digest.size()});
    return constant_time_equal(code_challenge, expected);
}

bool validate_redirect_uri(std::string_view uri) {
    constexpr std::string_view kLoopback = "http://127.0.0.1";
    for (char c : uri) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7e || c == '#') return false;
    }
    if (!uri.starts_with(kLoopback)) return false;
    const std::string_view rest = uri.substr(kLoopback.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view port = rest.substr(0, slash);
    if (port.empty()) return true;
    // The size includes the colon, so 2 to 6 means one to five digits; ":8080" has size 5.
    if (port.front() != ':' || port.size() < 2 || port.size() > 6) return false;
    for (char c : port.substr(1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace oauth

}  // namespace tw::server::auth
