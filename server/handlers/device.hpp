// The device authorisation endpoints of the command-line client. This
// build's space server runs without a sign-in server: once the form or query
// has been read, issue and verify answer 403 "Authentication not enabled" and
// decide answers 403 with an empty body.
#pragma once

#include <memory>

#include "server/http/message.hpp"

namespace tw::server {
struct ServerState;
}

namespace tw::server::handlers::device {

// POST "/.auth/device/code".
http::Task<http::Response> issue(std::shared_ptr<const ServerState> state, http::Request& request);
// GET "/.auth/device".
http::Task<http::Response> verify(std::shared_ptr<const ServerState> state, http::Request& request);
// POST "/.auth/device".
http::Task<http::Response> decide(std::shared_ptr<const ServerState> state, http::Request& request);

}  // namespace tw::server::handlers::device
