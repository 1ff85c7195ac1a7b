/*
 * Builds the view of a request that authorizers read and extracts the credentials from a bearer
 * header value. Both results point into the caller's data and copy no text.
 */
#include "server/auth/authorizer.hpp"

#include "server-common/ascii.hpp"

namespace tw::server::auth {

AuthRequest AuthRequest::from(const http::Request& request) {
    std::optional<std::string_view> query;
    if (request.query) query = *request.query;
    return AuthRequest{
        .method = request.method,
        .path = request.raw_path,
        .headers = request.headers,
        .query = query,
        .bearer_checked = request.bearer_checked,
    };
}

std::optional<std::string_view> bearer_credentials(std::string_view value, SchemeCase scheme_case) {
    constexpr std::string_view kScheme = "Bearer ";
    // The length check comes first so that the scheme slice is full-sized. "Bearer " alone passes
    // and yields empty credentials, not nullopt.
    if (!http::is_safe_header_value(value) || value.size() < kScheme.size()) return std::nullopt;
    std::string_view scheme = value.substr(0, kScheme.size());
    bool matches = scheme_case == SchemeCase::exact ? scheme == kScheme
                                                    : common::ascii::iequals(scheme, kScheme);
    if (!matches) return std::nullopt;
    return value.substr(kScheme.size());
}

}  // namespace tw::server::auth
