/*
 * Decides whether a request may go on to its handler, and attaches what the handler needs to know
 * of the caller. require_authorization borrows the components from the server state and passes
 * them to admit, which settles the caller's level and identity, compares them with what the route
 * needs, and last looks for a cross-site write. The two extensions are added only after the last
 * check, so a refused request does not get them here. The functions keep no state of their own
 * between calls.
 */
#include "server/auth/middleware.hpp"

#include <algorithm>

#include "server-common/ascii.hpp"
#include "server/auth/cookie.hpp"
#include "server/state.hpp"

namespace tw::server::auth {

namespace {

using http::text_header;

// An "Authorization" header of the bearer scheme, in any letter case and
// after any leading white space.
bool bearer_header(const http::Headers& headers) {
    auto value = text_header(headers, "authorization");
    if (!value) return false;
    // A value of nothing but blanks makes the search answer npos; clamping it to the size leaves
    // an empty view, where remove_prefix with npos would be undefined.
    value->remove_prefix(std::min(value->find_first_not_of(" \t"), value->size()));
    return bearer_credentials(*value, SchemeCase::any).has_value();
}

// A cookie whose name begins with "auth_".
bool has_auth_cookie(const http::Headers& headers) {
    return cookie::find_cookie(headers,
                               [](std::string_view name) { return name.starts_with("auth_"); })
        .has_value();
}

}  // namespace

AccessLevel required_level(RouteAccess access, std::string_view path) {
    switch (access) {
        case RouteAccess::open:
            return 0;
        case RouteAccess::read:
        case RouteAccess::history_read:
            return kReadAccess;
        case RouteAccess::write:
        case RouteAccess::history_write:
            return kWriteAccess;
        case RouteAccess::conflict_side: {
            // Without a slash, npos + 1 wraps to 0 and the whole path is the side. The match is
            // exact: "/x/local" gives "local" and level 1, while "/x/local/" gives an empty side
            // and needs level 2.
            std::string_view side = path.substr(path.rfind('/') + 1);
            return side == "local" || side == "remote" ? kReadAccess : kWriteAccess;
        }
    }
    // Reached only by a value outside the enum, which then needs the strictest level.
    return kWriteAccess;
}

bool needs_identified(RouteAccess access) {
    return access == RouteAccess::history_read || access == RouteAccess::history_write ||
           access == RouteAccess::conflict_side;
}

std::string own_origin(const http::Headers& headers) {
    std::string origin = cookie::is_secure_request(headers) ? "https://" : "http://";
    // Without a usable Host the result is a bare scheme, which matches no Origin that names a
    // host.
    if (auto host = text_header(headers, "host")) origin.append(*host);
    return origin;
}

bool cross_origin_refused(const http::Headers& headers, AccessLevel required) {
    if (required < kWriteAccess) return false;
    // Browsers do not attach a bearer header to a cross-site request by themselves, as they may a
    // cookie, so such a request is not held to the origin rules.
    if (bearer_header(headers)) return false;
    if (!has_auth_cookie(headers)) return false;
    // When present, this header decides alone: "same-origin", "none" or an unknown value passes
    // without a look at Origin.
    if (auto site = text_header(headers, "sec-fetch-site")) {
        auto lowered = common::ascii::to_lower(common::ascii::trim(*site));
        return lowered == "same-site" || lowered == "cross-site";
    }
    auto origin = text_header(headers, "origin");
    if (!origin) return false;
    // Scheme and host ignore letter case. A port counts, so an Origin on port 8080 matches only a
    // Host that carries 8080 too.
    return !common::ascii::iequals(*origin, own_origin(headers));
}

http::Response refuse(std::string_view host_prefix, bool identified) {
    if (identified) return http::Response::text(403, "Insufficient access to this space");
    http::Response response = http::Response::text(401, "Unauthorized");
    response.headers.set("Location", std::string(host_prefix) + "/.auth");
    return response;
}

std::optional<http::Response> admit(const AccessComponents& components, RouteAccess access,
                                    http::Request& request) {
    // These values stand when there is no authorizer; the grant then stays empty, so the identity
    // step below starts from no user.
    AuthGrant grant;
    AccessLevel level = kWriteAccess;
    bool identified = true;
    if (components.authorizer != nullptr) {
        AuthOutcome outcome = components.authorizer->authorize(AuthRequest::from(request));
        if (outcome.is_denied()) return refuse(components.host_prefix, false);
        grant = outcome.grant();
        // A level in the grant wins over the policy: a grant of 1 stays 1 even where the policy
        // would give that user 2.
        if (grant.level) {
            level = *grant.level;
        } else {
            // A state without a policy admits no more than reading.
            level = components.access_policy ? components.access_policy->level_for(grant.user)
                                             : kReadAccess;
        }
        identified = grant.user.has_value() || grant.level.has_value();
    }

    // Comes before the level check, so an anonymous caller gets a 401 here even if the policy
    // gives a high enough level.
    if (needs_identified(access) && !identified) return refuse(components.host_prefix, false);
    const AccessLevel required = required_level(access, request.raw_path);
    if (level < required) return refuse(components.host_prefix, identified);
    if (cross_origin_refused(request.headers, required)) {
        return http::Response::text(403, "Cross-origin request refused");
    }

    request.extensions.insert(RevisionAccess{identified});
    UserProfile profile = components.identity ? components.identity->resolve(grant.user)
                                              : UserProfile{grant.user, {}, {}};
    request.extensions.insert(Actor{
        .user = std::move(profile.username),
        .detail = std::move(grant.detail),
        .full_name = std::move(profile.full_name),
        .email = std::move(profile.email),
        .level = level,
    });
    return std::nullopt;
}

http::Response refuse(const ServerState& state, bool identified) {
    return refuse(state.host_prefix, identified);
}

// Decided when called, not when awaited: an admitted request goes on to the
// rest of the chain with no coroutine of this layer around it.
http::Task<http::Response> require_authorization(const std::shared_ptr<const ServerState>& state,
                                                 RouteAccess access, http::Request& request,
                                                 const http::Handler& next) {
    // Raw pointers and a view into the state, without ownership. That is enough because admit has
    // finished with them before this function returns.
    AccessComponents components{
        .authorizer = state->authorizer.get(),
        .access_policy = state->access_policy.get(),
        .identity = state->identity.get(),
        .host_prefix = state->host_prefix,
    };
    if (auto refusal = admit(components, access, request)) return ready(std::move(*refusal));
    return next(request);
}

}  // namespace tw::server::auth
