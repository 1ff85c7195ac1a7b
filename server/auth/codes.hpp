// Authorisation codes of the OAuth code grant, the PKCE S256 check and the
// rule for redirect URIs.
//
// The only client of the code grant is the desktop application, which takes
// the code on a loopback listener of the user's own machine; so only plain
// HTTP addresses of 127.0.0.1 are admitted as redirect URIs. Codes live 60
// seconds in memory and are used up by their first presentation, whether it
// succeeds or not; nothing is written to disk, so a restart forgets them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tw::server::auth {

// What one code stands for. Every field is compared byte for byte.
struct CodeGrant {
    std::string client_id;
    // Exactly as the client sent it to the authorisation endpoint.
    std::string redirect_uri;
    // The S256 challenge as sent.
    std::string code_challenge;
    // The user who approved the request.
    std::string username;
};

// The error of redeeming a code and of the token endpoint: its OAuth error
// code and description.
class OAuthError {
  public:
    enum class Kind { InvalidGrant, UnauthorizedClient, UnsupportedGrantType };

    static OAuthError invalid_grant(std::string description) {
        return OAuthError(Kind::InvalidGrant, std::move(description));
    }
    static OAuthError unauthorized_client() { return OAuthError(Kind::UnauthorizedClient, {}); }
    static OAuthError unsupported_grant_type() {
        return OAuthError(Kind::UnsupportedGrantType, {});
    }

    Kind kind() const { return kind_; }
    // "invalid_grant", "unauthorized_client" or "unsupported_grant_type".
    std::string_view error() const;
    // The carried text for InvalidGrant; "unknown client_id" and
    // "unsupported grant_type" for the others.
    std::string_view description() const;

    bool operator==(const OAuthError&) const = default;

  private:
    OAuthError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// The one-time codes issued at consent and redeemed at the token endpoint.
// Safe for concurrent use: issuing and the removal of a presented code run
// under one lock, so two redemptions of one code never both succeed.
class AuthCodeStore {
  public:
    // Whole seconds since the Unix epoch; 0 before the epoch.
    using Clock = std::function<std::uint64_t()>;

    // A code whose age is at most this many seconds is alive.
    static constexpr std::uint64_t kLifetimeSecs = 60;

    // `clock` is read by issue and consume; the default is device::now, the
    // clock of the token endpoint.
    explicit AuthCodeStore(Clock clock = {});
    AuthCodeStore(const AuthCodeStore&) = delete;
    AuthCodeStore& operator=(const AuthCodeStore&) = delete;

    // A new code (64 lowercase hexadecimal digits from the OS random source)
    // for `grant`, issued at `now`. Codes older than the lifetime at `now`
    // are purged first. Aborts the process when the random source fails.
    std::string issue_at(CodeGrant grant, std::uint64_t now);
    std::string issue(CodeGrant grant);

    // Redeems `code`: the approving user's name, or the first refusal of
    // "unknown or already-used code", "code expired", UnauthorizedClient,
    // "redirect_uri mismatch", "PKCE verification failed". The code is gone
    // afterwards whatever the outcome.
    std::expected<std::string, OAuthError> consume_at(std::string_view code,
                                                      std::string_view code_verifier,
                                                      std::string_view redirect_uri,
                                                      std::string_view client_id,
                                                      std::uint64_t now);
    std::expected<std::string, OAuthError> consume(std::string_view code,
                                                   std::string_view code_verifier,
                                                   std::string_view redirect_uri,
                                                   std::string_view client_id);

  private:
    struct StoredGrant {
        CodeGrant grant;
        std::uint64_t issued_at = 0;
    };

    Clock clock_;
    std::mutex mutex_;
    std::unordered_map<std::string, StoredGrant> codes_;
};

namespace oauth {

// True when the unpadded URL-safe Base64 of SHA-256(verifier) equals the
// challenge. An empty verifier fails; the comparison takes the same time
// wherever the first difference lies.
bool verify_pkce(std::string_view code_challenge, std::string_view code_verifier);

// True for "http://127.0.0.1" followed by an optional ":" and one to five
// digits, then "/" and anything, when every byte is printable ASCII
// (0x21-0x7E) and there is no "#".
bool validate_redirect_uri(std::string_view uri);

// Whether the texts have the same length and bytes, compared over the whole
// length without stopping at the first difference.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace oauth

}  // namespace tw::server::auth
