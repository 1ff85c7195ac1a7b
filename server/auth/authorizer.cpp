#include "server/auth/authorizer.hpp"

namespace tw::server::auth {

AuthRequest AuthRequest::from(const http::Request& request) {
    std::optional<std::string_view> query;
    if (request.query) query = *request.query;
    return AuthRequest{
        .method = request.method,
        .path = request.raw_path,
        .headers = request.headers,
        .query = query,
    };
}

}  // namespace tw::server::auth
