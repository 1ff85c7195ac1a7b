// The device authorisation endpoints of the command-line client
// "tarnwick-cli": the device asks for its codes, the user approves or denies
// on the verification page in a signed-in browser, and the device polls the
// token endpoint meanwhile.
//
// Every handler reads its form or query first (415, 413 or 422 for a form,
// 400 for a query). Without a sign-in server, issue and verify then answer
// 403 "Authentication not enabled" and decide 403 with an empty body.
// Refusals of the grant are 400 {"error": code} with "cache-control"
// "no-store"; nothing is logged.
#pragma once

#include <memory>
#include <string_view>

#include "server/http/message.hpp"

namespace tw::server {
struct ServerState;
}

namespace tw::server::handlers::device {

// POST "/.auth/device/code": {"device_code", "user_code", "verification_uri",
// "verification_uri_complete", "expires_in": 300, "interval": 5}.
http::Task<http::Response> issue(std::shared_ptr<const ServerState> state, http::Request& request);
// GET "/.auth/device": the verification page (the consent template with
// "device_flow" true) for a signed-in browser, else 302 to the sign-in page.
http::Task<http::Response> verify(std::shared_ptr<const ServerState> state, http::Request& request);
// POST "/.auth/device": records "approve" or "deny" for the user code; 401
// with an empty body when the browser is not signed in.
http::Task<http::Response> decide(std::shared_ptr<const ServerState> state, http::Request& request);

// 400 {"error": code} with "cache-control" "no-store"; also the token
// endpoint's answer to a refused device-code poll.
http::Response error(std::string_view code);

}  // namespace tw::server::handlers::device
