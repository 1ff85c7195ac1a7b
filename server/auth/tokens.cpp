/*
 * Signs, checks and revokes tokens. Issuing goes from a Claims value through write_claims to
 * sign_token, which signs the encoded header and payload. Checking builds up in layers: decode
 * proves signature and expiry, verify_jwt adds the session behind the token, and
 * verify_browser_jwt adds the shape a browser token must have. A signed token cannot be withdrawn
 * by itself, so ending one early depends on the optional session store, and a session must exist
 * there before a token can be bound to it.
 */
#include "server/auth/tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <spdlog/spdlog.h>

#include <array>

#include "server-common/crypto.hpp"
#include "server-common/strict_json.hpp"
#include "server/auth/browser_sessions.hpp"

namespace tw::server::auth {

namespace {

using Json = common::json::Json;
namespace json = common::json;

// Fixed text, so the first part is the same in every token signed here. The algorithm it names
// must stay the one decode accepts.
constexpr std::string_view kHeader = R"({"typ":"JWT","alg":"HS256"})";

// Answers the raw digest, 32 bytes for SHA-256, not text; sign_token encodes it and decode
// compares it as it is.
std::expected<std::string, TokenError> hmac_sha256(std::string_view key, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // A zero-length key still needs a valid pointer.
    static const unsigned char kEmpty = 0;
    const void* key_bytes = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
    if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(),
             &length) == nullptr) {
        return std::unexpected(TokenError(TokenError::Kind::Signing, "HMAC-SHA256 failed"));
    }
    // The explicit length matters because a digest may contain zero bytes.
    return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

// Only the header's algorithm matters; it must be a JSON object naming one.
std::expected<std::string, TokenError> header_algorithm(std::string_view encoded) {
    // This runs before the signature is checked, so nothing about the text may be assumed; each
    // step that fails ends as Malformed. Other header keys, "typ" among them, are not looked at.
    auto bytes = common::crypto::base64url_decode(encoded);
    if (!bytes) return std::unexpected(TokenError(TokenError::Kind::Malformed, bytes.error()));
    auto header = json::parse_strict(*bytes);
    if (!header) return std::unexpected(TokenError(TokenError::Kind::Malformed, header.error()));
    if (!header->is_object())
        return std::unexpected(TokenError(TokenError::Kind::Malformed, "header is not an object"));
    auto alg = json::get_string(*header, "alg");
    if (!alg) return std::unexpected(TokenError(TokenError::Kind::Malformed, alg.error()));
    return *alg;
}

}  // namespace

// The layout matters only at signing: decode computes the signature over the encoded text it
// received and never writes the claims again.
std::string write_claims(const Claims& claims) {
    Json out;
    out["username"] = claims.username;
    if (claims.session_id) out["session_id"] = *claims.session_id;
    if (claims.credential_version) out["credential_version"] = *claims.credential_version;
    if (claims.token_use) out["token_use"] = *claims.token_use;
    if (claims.space) out["space"] = *claims.space;
    out["exp"] = claims.exp;
    return json::to_compact(out);
}

std::expected<Claims, std::string> read_claims(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_object())
        return std::unexpected("invalid type: " + json::describe_value(*parsed) +
                               ", expected struct Claims");
    Claims claims;
    auto username = json::get_string(*parsed, "username");
    if (!username) return std::unexpected(username.error());
    claims.username = std::move(*username);
    // Each key is paired with the field it fills, so one loop treats them alike. A new optional
    // claim needs a row here and a line in write_claims, or it is lost between signing and
    // reading.
    const std::pair<std::string_view, std::optional<std::string>*> optional_keys[] = {
        {"session_id", &claims.session_id},
        {"credential_version", &claims.credential_version},
        {"token_use", &claims.token_use},
        {"space", &claims.space},
    };
    for (const auto& [key, slot] : optional_keys) {
        auto value = json::optional_string(*parsed, key);
        if (!value) return std::unexpected(value.error());
        *slot = std::move(*value);
    }
    auto exp = json::get_u64(*parsed, "exp");
    if (!exp) return std::unexpected(exp.error());
    claims.exp = *exp;
    return claims;
}

std::string TokenError::message() const {
    switch (kind_) {
        case Kind::InvalidToken:
            return "InvalidToken";
        case Kind::Malformed:
            return "Malformed token: " + detail_;
        case Kind::InvalidAlgorithm:
            return "InvalidAlgorithm";
        case Kind::InvalidSignature:
            return "InvalidSignature";
        case Kind::InvalidClaims:
            return "JSON error: " + detail_;
        case Kind::Expired:
            return "ExpiredSignature";
        case Kind::Signing:
            return "signing failed: " + detail_;
    }
    // Each kind has returned above; this serves only a value outside the enum.
    return {};
}

std::expected<std::string, TokenError> sign_token(std::string_view secret, const Claims& claims) {
    std::string message = common::crypto::base64url_encode(kHeader);
    message += '.';
    message += common::crypto::base64url_encode(write_claims(claims));
    // The signature covers the encoded header, the dot and the encoded payload, not the JSON
    // beneath. decode must cut out exactly this stretch, or no token would verify.
    auto signature = hmac_sha256(secret, message);
    if (!signature) return std::unexpected(signature.error());
    message += '.';
    message += common::crypto::base64url_encode(*signature);
    return message;
}

Authenticator::Authenticator(std::string secret, std::string encryption_salt,
                             std::shared_ptr<BrowserSessions> sessions, SecondsClock clock)
    : secret_(std::move(secret)),
      encryption_salt_(std::move(encryption_salt)),
      sessions_(std::move(sessions)),
      clock_(std::move(clock)) {}

std::string Authenticator::csrf_token(std::string_view text) const {
    std::string input(text);
    // The zero byte marks where the text ends. Without it, text "ab" with secret "c" and text "a"
    // with secret "bc" would hash the same input.
    input += '\0';
    input += secret_;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

std::expected<Claims, TokenError> Authenticator::decode(std::string_view token) const {
    // The token is cut from the right: "a.b.c" gives signature "c", then payload "b" and header
    // "a". A surplus dot therefore lands in the header part, where it is outside the Base64
    // alphabet.
    const std::size_t last = token.rfind('.');
    if (last == std::string_view::npos)
        return std::unexpected(TokenError(TokenError::Kind::Malformed, "not three parts"));
    const std::string_view message = token.substr(0, last);
    const std::size_t middle = message.rfind('.');
    if (middle == std::string_view::npos)
        return std::unexpected(TokenError(TokenError::Kind::Malformed, "not three parts"));
    auto algorithm = header_algorithm(message.substr(0, middle));
    if (!algorithm) return std::unexpected(algorithm.error());
    // The token names its own algorithm, so this refuses "none" or any other before a signature is
    // compared. The match is exact, and "hs256" fails too.
    if (*algorithm != "HS256")
        return std::unexpected(TokenError(TokenError::Kind::InvalidAlgorithm, {}));

    auto presented = common::crypto::base64url_decode(token.substr(last + 1));
    auto expected = hmac_sha256(secret_, message);
    if (!expected) return std::unexpected(expected.error());
    // The order matters: a signature that did not decode must not be dereferenced, and
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must agree first.
    // All three cases give the same error, which does not tell them apart.
    if (!presented || presented->size() != expected->size() ||
        CRYPTO_memcmp(presented->data(), expected->data(), expected->size()) != 0) {
        return std::unexpected(TokenError(TokenError::Kind::InvalidSignature, {}));
    }

    // Read only after the signature has matched, so the claims below are ones signed with this
    // secret.
    auto payload = common::crypto::base64url_decode(message.substr(middle + 1));
    if (!payload)
        return std::unexpected(TokenError(TokenError::Kind::InvalidClaims, payload.error()));
    auto claims = read_claims(*payload);
    if (!claims)
        return std::unexpected(TokenError(TokenError::Kind::InvalidClaims, claims.error()));
    const std::uint64_t now = clock_();
    // The first test keeps the unsigned subtraction from wrapping: at a clock of 30, 30 - 60 would
    // become huge and nearly every token would count as expired. At 1000, an "exp" of 940 still
    // passes and 939 does not.
    if (now > kLeewaySeconds && claims->exp < now - kLeewaySeconds)
        return std::unexpected(TokenError(TokenError::Kind::Expired, {}));
    return std::move(*claims);
}

std::expected<Claims, TokenError> Authenticator::verify_jwt(std::string_view token) const {
    auto claims = decode(token);
    // Passes on both a decode error and a token without a session; neither needs the store.
    if (!claims || !claims->session_id) return claims;
    // A session-bound token is refused when there is no store, since nothing can vouch for its
    // session. The lookup takes the user name too, so a session id alone is not enough.
    if (!sessions_ || !sessions_->expires_at(*claims->session_id, claims->username))
        return std::unexpected(TokenError::invalid_token());
    return claims;
}

std::expected<Claims, TokenError> Authenticator::verify_browser_jwt(std::string_view token) const {
    auto claims = verify_jwt(token);
    if (!claims) return claims;
    // Presence counts, not content: an empty "token_use" is refused as well. With a store, a token
    // without a session is turned away because revoke_browser_jwt could not end it.
    if (claims->token_use || claims->space || (sessions_ && !claims->session_id))
        return std::unexpected(TokenError::invalid_token());
    return claims;
}

std::expected<std::string, TokenError> Authenticator::issue_token(
    std::string_view username, std::optional<std::string> credential_version,
    std::optional<std::string> token_use, std::optional<std::string> space,
    std::uint64_t lifetime) const {
    // With no session id, the token is outside the store's reach: verify_jwt accepts it until
    // "exp" plus the leeway, and revoke_browser_jwt ignores it.
    Claims claims{.username = std::string(username),
                  .credential_version = std::move(credential_version),
                  .token_use = std::move(token_use),
                  .space = std::move(space),
                  .exp = saturating_add(clock_(), lifetime)};
    return sign_token(secret_, claims);
}

std::expected<std::string, TokenError> Authenticator::issue_browser_jwt(
    std::string_view username, std::optional<std::string> credential_version,
    std::optional<std::string> provider, std::uint64_t lifetime) const {
    // Saturating, so a huge lifetime ends at the largest value instead of wrapping round to a time
    // in the past.
    const std::uint64_t target = saturating_add(clock_(), lifetime);
    if (!sessions_)
        return issue_jwt_with_version_and_exp(secret_, username, std::move(credential_version),
                                              target);
    // The session has to come first, because issue_browser_jwt_for_session asks the store for it
    // before signing.
    auto session = sessions_->issue(username, std::move(provider), target);
    if (!session) {
        // The cause is kept only in the log; the caller gets the same error as for a missing
        // session.
        spdlog::error("could not persist browser session: {}", session.error().text);
        return std::unexpected(TokenError::invalid_token());
    }
    return issue_browser_jwt_for_session(username, std::move(credential_version), *session,
                                         lifetime);
}

std::expected<std::string, TokenError> Authenticator::issue_browser_jwt_for_session(
    std::string_view username, std::optional<std::string> credential_version,
    std::string_view session_id, std::uint64_t lifetime) const {
    if (!sessions_) return std::unexpected(TokenError::invalid_token());
    auto session_end = sessions_->expires_at(session_id, username);
    if (!session_end) return std::unexpected(TokenError::invalid_token());
    // The token must not promise more than its session: at 1000 with a lifetime of 600 and a
    // session ending at 1300, "exp" is 1300. This also absorbs a clock that ticked on since
    // issue_browser_jwt set the session's end.
    Claims claims{.username = std::string(username),
                  .session_id = std::string(session_id),
                  .credential_version = std::move(credential_version),
                  .exp = std::min(saturating_add(clock_(), lifetime), *session_end)};
    return sign_token(secret_, claims);
}

std::expected<std::string, TokenError> Authenticator::issue_jwt_with_version_and_exp(
    std::string_view secret, std::string_view username,
    std::optional<std::string> credential_version, std::uint64_t exp) {
    // The expiry is an absolute time and no clock is read, so a past value is signed all the same
    // and fails only in decode.
    Claims claims{.username = std::string(username),
                  .credential_version = std::move(credential_version),
                  .exp = exp};
    return sign_token(secret, claims);
}

std::expected<void, common::IoError> Authenticator::revoke_browser_jwt(
    std::string_view token) const {
    if (!sessions_) return {};
    // decode rather than verify_jwt, so a session that is already over does not matter here and
    // the store is simply asked to revoke it.
    auto claims = decode(token);
    // The empty result means success, so a caller cannot tell an ignored token from an ended
    // session.
    if (!claims || claims->token_use || claims->space || !claims->session_id) return {};
    return sessions_->revoke(*claims->session_id);
}

}  // namespace tw::server::auth
