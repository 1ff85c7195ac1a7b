// The OAuth authorisation and token endpoints. This build's space server
// runs without a sign-in server, so both answer 403 "Authentication not
// enabled" once the request's query or form has been read.
#pragma once

#include <memory>

#include "server/http/message.hpp"

namespace tw::server {
struct ServerState;
}

namespace tw::server::handlers::oauth {

// GET "/.auth/authorize".
http::Task<http::Response> handle_authorize_get(std::shared_ptr<const ServerState> state,
                                                http::Request& request);
// POST "/.auth/authorize".
http::Task<http::Response> handle_authorize_post(std::shared_ptr<const ServerState> state,
                                                 http::Request& request);
// POST "/.auth/token".
http::Task<http::Response> handle_token(std::shared_ptr<const ServerState> state,
                                        http::Request& request);

}  // namespace tw::server::handlers::oauth
