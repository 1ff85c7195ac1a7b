// Who is calling: the request view handed to an authorizer, its answer, and
// the caller record that the access-control middleware attaches to every API
// request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/message.hpp"

namespace tw::server::auth {

// Access level of a caller: 1 reads, 2 writes. A caller passes a route when
// its level is at least the level the route needs.
using AccessLevel = std::uint8_t;
inline constexpr AccessLevel kReadAccess = 1;
inline constexpr AccessLevel kWriteAccess = 2;

// The view of one request that an authorizer decides on, built before the
// body is read. It refers to the request's own data and is valid only for the
// duration of the call it is passed to.
struct AuthRequest {
    std::string_view method;
    // The path of the request URI as sent, without the query.
    std::string_view path;
    const http::Headers& headers;
    // The text after '?': present and empty for "x?", absent without '?'.
    std::optional<std::string_view> query;
    // The request's bearer token was already matched (Request::bearer_checked).
    bool bearer_checked = false;

    static AuthRequest from(const http::Request& request);
};

// How the scheme word of a bearer credential is compared.
enum class SchemeCase {
    exact,  // "Bearer", this letter case
    any,    // "bearer" in any ASCII letter case
};

// The credentials of an "Authorization" value of the bearer scheme: what
// follows the scheme word and its one blank ("Bearer {token}" gives
// "{token}", blanks kept). Nothing when the value is not safe header text or
// does not begin with the scheme word and a blank. Callers that compare a
// token compare what this returns whole, so a second blank after the scheme
// word or a blank at the end never matches.
std::optional<std::string_view> bearer_credentials(std::string_view value,
                                                   SchemeCase scheme_case = SchemeCase::exact);

// The parts of an admission; each may be absent.
struct AuthGrant {
    std::optional<std::string> user;    // the authenticated user name
    std::optional<std::string> detail;  // copied into the Actor unchanged
    // Absent: the access policy decides the level.
    std::optional<AccessLevel> level;

    bool operator==(const AuthGrant&) const = default;
};

// The answer of RequestAuthorizer::authorize: Denied, or a grant.
class AuthOutcome {
  public:
    static AuthOutcome denied() { return AuthOutcome(std::nullopt); }
    static AuthOutcome granted(AuthGrant grant = {}) { return AuthOutcome(std::move(grant)); }

    bool is_denied() const { return !grant_.has_value(); }
    // The grant; only valid when !is_denied().
    const AuthGrant& grant() const { return *grant_; }

    bool operator==(const AuthOutcome&) const = default;

  private:
    explicit AuthOutcome(std::optional<AuthGrant> grant) : grant_(std::move(grant)) {}
    std::optional<AuthGrant> grant_;
};

// Per-request authentication of a space server. Implementations are shared
// between all requests of a server and must be safe for concurrent use from
// many threads; authorize never fails and has no side effects.
class RequestAuthorizer {
  public:
    virtual ~RequestAuthorizer() = default;

    virtual AuthOutcome authorize(const AuthRequest& request) const = 0;
    // True exactly when authorize does not answer Denied.
    virtual bool is_authorized(const AuthRequest& request) const {
        return !authorize(request).is_denied();
    }
};

// The caller of one API request, attached as a request extension by the
// access-control middleware; handlers that record who wrote a file copy it.
struct Actor {
    std::optional<std::string> user{};       // the resolved profile's user name
    std::optional<std::string> detail{};     // the authorizer's detail
    std::optional<std::string> full_name{};  // from the identity resolver
    std::optional<std::string> email{};      // from the identity resolver
    AccessLevel level = kReadAccess;

    bool operator==(const Actor&) const = default;
};

}  // namespace tw::server::auth
