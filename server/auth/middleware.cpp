#include "server/auth/middleware.hpp"

#include <algorithm>

#include "server-common/ascii.hpp"
#include "server/auth/cookie.hpp"
#include "server/state.hpp"

namespace tw::server::auth {

namespace {

constexpr std::string_view kRevisions = "/.revisions";

// The first value of the header when it is valid header text.
std::optional<std::string_view> valid_header(const http::Headers& headers, std::string_view name) {
    auto value = headers.get(name);
    if (!value || !http::is_safe_header_value(*value)) return std::nullopt;
    return value;
}

bool is_read_method(std::string_view method) { return method == "GET" || method == "HEAD"; }

// "/.revisions/_conflicts/{id}/{side}" with side "local" or "remote".
bool is_readable_conflict_side(std::string_view path) {
    constexpr std::string_view kPrefix = "/.revisions/_conflicts/";
    if (!path.starts_with(kPrefix)) return false;
    std::string_view rest = path.substr(kPrefix.size());
    if (std::ranges::count(rest, '/') != 1) return false;
    std::string_view side = rest.substr(rest.find('/') + 1);
    return side == "local" || side == "remote";
}

bool bearer_header(const http::Headers& headers) {
    auto value = valid_header(headers, "authorization");
    if (!value) return false;
    std::string_view v = *value;
    v.remove_prefix(std::min(v.find_first_not_of(" \t\n\v\f\r"), v.size()));
    return v.size() >= 7 && common::ascii::iequals(v.substr(0, 7), "bearer ");
}

// A cookie whose name begins with "auth_".
bool has_auth_cookie(const http::Headers& headers) {
    auto value = valid_header(headers, "cookie");
    if (!value) return false;
    std::string_view rest = *value;
    for (;;) {
        auto semi = rest.find(';');
        std::string_view piece = common::ascii::trim(rest.substr(0, semi));
        auto eq = piece.find('=');
        if (eq != std::string_view::npos && eq >= 5 && piece.starts_with("auth_")) return true;
        if (semi == std::string_view::npos) return false;
        rest.remove_prefix(semi + 1);
    }
}

}  // namespace

AccessLevel required_level(std::string_view method, std::string_view path) {
    bool read = is_read_method(method);
    if (read) {
        if (path == "/.revisions/_sync" || path == "/.revisions/_conflicts") return kReadAccess;
        if (is_readable_conflict_side(path)) return kReadAccess;
    }
    if (path.starts_with("/.shell") || path.starts_with("/.proxy/") ||
        path.starts_with("/.runtime/")) {
        return kWriteAccess;
    }
    if (path.starts_with(kRevisions)) return kWriteAccess;
    return read ? kReadAccess : kWriteAccess;
}

std::string own_origin(const http::Headers& headers) {
    std::string origin = cookie::is_secure_request(headers) ? "https://" : "http://";
    if (auto host = valid_header(headers, "host")) origin.append(*host);
    return origin;
}

bool cross_origin_refused(const http::Headers& headers, std::string_view method,
                          std::string_view path) {
    if (required_level(method, path) < kWriteAccess) return false;
    if (bearer_header(headers)) return false;
    if (!has_auth_cookie(headers)) return false;
    if (auto site = valid_header(headers, "sec-fetch-site")) {
        auto lowered = common::ascii::to_lower(common::ascii::trim(*site));
        return lowered == "same-site" || lowered == "cross-site";
    }
    auto origin = valid_header(headers, "origin");
    if (!origin) return false;
    return !common::ascii::iequals(*origin, own_origin(headers));
}

http::Response refuse(std::string_view host_prefix, bool identified) {
    if (identified) return http::Response::text(403, "Insufficient access to this space");
    http::Response response = http::Response::text(401, "Unauthorized");
    response.headers.set("Location", std::string(host_prefix) + "/.auth");
    return response;
}

std::optional<http::Response> admit(const AccessComponents& components, http::Request& request) {
    const std::string_view path = request.raw_path;

    AuthGrant grant;
    AccessLevel level = kWriteAccess;
    bool identified = true;
    if (components.authorizer != nullptr) {
        AuthOutcome outcome = components.authorizer->authorize(AuthRequest::from(request));
        if (outcome.is_denied()) return refuse(components.host_prefix, false);
        grant = outcome.grant();
        if (grant.level) {
            level = *grant.level;
        } else {
            // A state without a policy admits no more than reading.
            level = components.access_policy ? components.access_policy->level_for(grant.user)
                                             : kReadAccess;
        }
        identified = grant.user.has_value() || grant.level.has_value();
    }

    if (path.starts_with(kRevisions) && !identified) return refuse(components.host_prefix, false);
    if (level < required_level(request.method, path))
        return refuse(components.host_prefix, identified);
    if (cross_origin_refused(request.headers, request.method, path)) {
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

http::Task<http::Response> require_authorization(std::shared_ptr<const ServerState> state,
                                                 http::Request& request,
                                                 const http::Handler& next) {
    AccessComponents components{
        .authorizer = state->authorizer.get(),
        .access_policy = state->access_policy.get(),
        .identity = state->identity.get(),
        .host_prefix = state->host_prefix,
    };
    if (auto refusal = admit(components, request)) co_return std::move(*refusal);
    co_return co_await next(request);
}

}  // namespace tw::server::auth
