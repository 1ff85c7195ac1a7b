// The access-control middleware of the space server's API routes: who is
// calling, how much the caller may do, refusal of what the caller may not do
// and of cookie-authenticated writes from another site, and the two request
// extensions handlers read (Actor and RevisionAccess).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/auth/access.hpp"
#include "server/auth/authorizer.hpp"
#include "server/auth/identity.hpp"
#include "server/http/message.hpp"

namespace tw::server {
struct ServerState;
}

namespace tw::server::auth {

// Request extension: whether the caller is known to the authorizer (it named
// a user or a level of its own, or the server has no authorizer). Event
// streams send history sync states only to identified callers.
struct RevisionAccess {
    bool identified = false;
};

// The components the middleware decides with, as held by the server state.
struct AccessComponents {
    // Absent: every request passes at level 2 and counts as identified.
    const RequestAuthorizer* authorizer = nullptr;
    const AccessPolicy* access_policy = nullptr;
    const IdentityResolver* identity = nullptr;
    // Put in front of "/.auth" in the Location of a 401.
    std::string_view host_prefix;
};

// What a route of the space server asks of its caller: every row of the
// route table (server/router.hpp) names one, and the middleware of that row
// enforces it.
enum class RouteAccess : std::uint8_t {
    open,           // no access control at all
    read,           // level 1
    write,          // level 2
    history_read,   // an identified caller at level 1
    history_write,  // an identified caller at level 2
    // An identified caller; level 1 for the sides "local" and "remote" (the
    // last segment of the path as sent), level 2 for any other side.
    conflict_side,
};

// The level a request on a route of `access` needs; `path` is the path as
// sent and counts only for conflict_side. 0 for open routes.
AccessLevel required_level(RouteAccess access, std::string_view path);

// Whether only identified callers (RevisionAccess) pass: the history routes.
bool needs_identified(RouteAccess access);

// "https://" or "http://" (after is_secure_request) followed by the Host
// header when it is valid header text, else by nothing.
std::string own_origin(const http::Headers& headers);

// True for a write (a route needing level 2) that rides on an "auth_…"
// cookie without a bearer header and comes from another site: by
// "sec-fetch-site" "same-site" or "cross-site" when that header is present,
// else by an Origin other than own_origin.
bool cross_origin_refused(const http::Headers& headers, AccessLevel required);

// 403 "Insufficient access to this space" for an identified caller; 401
// "Unauthorized" with Location host_prefix + "/.auth" for any other.
http::Response refuse(std::string_view host_prefix, bool identified);
http::Response refuse(const ServerState& state, bool identified);

// Runs the checks for a route of `access` in order and, when the request
// may pass, inserts RevisionAccess and Actor into its extensions and answers
// nullopt; else answers the refusal. The request's body is never read.
std::optional<http::Response> admit(const AccessComponents& components, RouteAccess access,
                                    http::Request& request);

// The middleware of a route of `access`: admit with the components of the
// state, then the rest of the chain, whose answer is returned unchanged.
// The checks run at the call; the task returned is the refusal or the rest
// of the chain.
http::Task<http::Response> require_authorization(const std::shared_ptr<const ServerState>& state,
                                                 RouteAccess access, http::Request& request,
                                                 const http::Handler& next);

}  // namespace tw::server::auth
