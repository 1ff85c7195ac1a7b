// The listener guard of a space: the outermost layer around a space's whole
// router. The space's port on 127.0.0.1 is open to every program of the
// machine, so no request reaches any other layer unless it carries the
// space's bearer token, does not come from a foreign page origin and is not
// marked cross-site by the browser. Cookies and signed URLs, which inner
// layers accept, therefore never admit a request on their own.
#pragma once

#include <memory>
#include <string>

#include "server/http/message.hpp"

namespace tw::backend::guard {

// Fixed when the space is opened; shared read-only by all its connections.
struct GuardState {
    std::string token;   // the shell's bearer token of the space
    std::string origin;  // "http://127.0.0.1:{port}" with the bound port
    // Whether the space's authorizer holds the same token: requests passed on
    // are then marked (Request::bearer_checked), so the token is compared
    // once per request.
    bool marks_bearer = false;
};

// The state for `token` on `port`.
GuardState guard_state(std::string token, std::uint16_t port, bool marks_bearer = false);

// Checks, in this order (a request failing several gets the first answer):
//  1. "authorization" is text (visible ASCII or tab) and exactly
//     "Bearer {token}", compared byte for byte in constant time; else 401;
//  2. "origin", when present, is text and exactly the space's origin; else 403;
//  3. "sec-fetch-site", when present, is not exactly "cross-site"; else 403;
// then passes the request on, marked as above when `marks_bearer`. Headers are matched without
// regard to case and the first of repeated ones counts. Its own answers have no body; nothing is
// logged.
tw::server::http::Task<tw::server::http::Response> authorize(const GuardState& state,
                                                             tw::server::http::Request& request,
                                                             const tw::server::http::Handler& next);

// `inner` behind the guard.
tw::server::http::Handler guarded(GuardState state, tw::server::http::Handler inner);

}  // namespace tw::backend::guard
