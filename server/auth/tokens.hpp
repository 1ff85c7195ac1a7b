// Signed tokens of the sign-in server: JSON Web Tokens (compact form) signed
// with HMAC-SHA256 under one shared secret. Browser tokens ride in the auth
// cookie and, with a session store, are each bound to one browser session;
// access and refresh tokens are issued to the OAuth clients. The
// Authenticator is the only component that signs or checks them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server-common/types.hpp"
#include "server/auth/clock.hpp"

namespace tw::server::auth {

class BrowserSessions;

// The payload of every token. Written compact with the keys in this order,
// absent optional keys left out.
struct Claims {
    std::string username;
    std::optional<std::string> session_id{};
    std::optional<std::string> credential_version{};
    // "refresh" or "refresh:tarnwick-cli" on refresh tokens, else absent.
    std::optional<std::string> token_use{};
    std::optional<std::string> space{};
    std::uint64_t exp = 0;  // expiry, seconds since the Unix epoch

    bool operator==(const Claims&) const = default;
};

// The payload's JSON text.
std::string write_claims(const Claims& claims);
// Reads a payload: "username" (string) and "exp" (non-negative integer) are
// required, the optional keys may be missing or null, unknown keys are
// ignored, and a key given twice is refused. The error names the problem
// ("missing field `exp`", "duplicate field `username`").
std::expected<Claims, std::string> read_claims(std::string_view json);

// Why a token was not issued or not accepted. Callers treat every kind alike
// and only ever log the text.
class TokenError {
  public:
    enum class Kind {
        InvalidToken,      // refused by a rule of the sign-in server (sessions, token shape)
        Malformed,         // not three parts, or a header that does not decode
        InvalidAlgorithm,  // a header naming another algorithm than HS256
        InvalidSignature,
        InvalidClaims,  // a payload that does not decode as Claims
        Expired,        // "exp" more than the leeway in the past
        Signing,        // the signature could not be computed
    };

    static TokenError invalid_token() { return TokenError(Kind::InvalidToken, {}); }
    TokenError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind() const { return kind_; }
    // "InvalidToken", "Malformed token: {}", "InvalidAlgorithm",
    // "InvalidSignature", "JSON error: {}", "ExpiredSignature", "signing failed: {}".
    std::string message() const;

    bool operator==(const TokenError&) const = default;

  private:
    Kind kind_;
    std::string detail_;
};

// The signer and checker of every token. Immutable after construction and
// safe for concurrent use; only the session-store calls take a lock (the
// store's own).
class Authenticator {
  public:
    // A token stays valid up to this many seconds after its "exp".
    static constexpr std::uint64_t kLeewaySeconds = 60;

    // `secret` is the HS256 key, used as given (any length). `sessions`
    // absent: browser tokens are stateless.
    Authenticator(std::string secret, std::string encryption_salt,
                  std::shared_ptr<BrowserSessions> sessions = nullptr,
                  SecondsClock clock = unix_seconds);
    Authenticator(const Authenticator&) = delete;
    Authenticator& operator=(const Authenticator&) = delete;

    // Handed unchanged to the sign-in page; nothing here reads it.
    const std::string& encryption_salt() const { return encryption_salt_; }
    const std::shared_ptr<BrowserSessions>& sessions() const { return sessions_; }
    std::uint64_t now() const { return clock_(); }

    // The CSRF token of a text: lowercase hexadecimal SHA-256 of the text,
    // one zero byte and the secret. Verified by computing it again.
    std::string csrf_token(std::string_view text) const;

    // Checks signature (HS256 only; the signature compared in constant
    // time), payload and expiry (60 s leeway; "nbf" ignored). A token bound
    // to a session passes only while that session is live for its user.
    std::expected<Claims, TokenError> verify_jwt(std::string_view token) const;

    // verify_jwt, then refuses tokens with "token_use" or "space" (client
    // tokens), and, with a session store, tokens bound to no session.
    std::expected<Claims, TokenError> verify_browser_jwt(std::string_view token) const;

    // A token without session id, "exp" = now + lifetime (saturating).
    std::expected<std::string, TokenError> issue_token(
        std::string_view username, std::optional<std::string> credential_version,
        std::optional<std::string> token_use, std::optional<std::string> space,
        std::uint64_t lifetime) const;

    // A browser token for now + lifetime. With a session store it first
    // creates the session (provider recorded there) and binds the token to
    // it; a store failure is logged as "could not persist browser session:
    // {}" and refused as InvalidToken. Without a store the token is stateless.
    std::expected<std::string, TokenError> issue_browser_jwt(
        std::string_view username, std::optional<std::string> credential_version,
        std::optional<std::string> provider, std::uint64_t lifetime) const;

    // A token bound to the existing, live session `session_id` of
    // `username`, expiring at the earlier of now + lifetime and the session's
    // end; InvalidToken without a store or such a session.
    std::expected<std::string, TokenError> issue_browser_jwt_for_session(
        std::string_view username, std::optional<std::string> credential_version,
        std::string_view session_id, std::uint64_t lifetime) const;

    // A token holding only "username", the optional "credential_version"
    // and `exp`, signed with `secret`.
    static std::expected<std::string, TokenError> issue_jwt_with_version_and_exp(
        std::string_view secret, std::string_view username,
        std::optional<std::string> credential_version, std::uint64_t exp);

    // Ends the session behind a valid browser token. Tokens that do not
    // verify (signature, expiry, payload) or are no session-bound browser
    // tokens are ignored, as is everything without a store; only the
    // store's write failure is reported.
    std::expected<void, common::IoError> revoke_browser_jwt(std::string_view token) const;

  private:
    // Signature, header, payload and expiry checks, without the session check.
    std::expected<Claims, TokenError> decode(std::string_view token) const;

    const std::string secret_;
    const std::string encryption_salt_;
    const std::shared_ptr<BrowserSessions> sessions_;
    const SecondsClock clock_;
};

// Signs `claims` with `secret`: header {"typ":"JWT","alg":"HS256"}, payload
// and signature, each URL-safe Base64 without padding, joined by '.'.
std::expected<std::string, TokenError> sign_token(std::string_view secret, const Claims& claims);

}  // namespace tw::server::auth
