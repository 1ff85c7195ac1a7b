// The route table of one space server and the request counter.
//
// build_router(state) returns the complete request handler of a space server:
// open routes (/.ping, /.logout), sign-in routes (/.auth…, body limit 65536
// bytes), API routes behind the access-control middleware (file API, events,
// control, revisions, shell, proxy, runtime) and the client-bundle fallback,
// all wrapped in count_requests. The layers one API request passes, outermost
// first: count_requests → require_authorization → the route's body limit and
// compression → handler. A request whose path no route takes passes
// count_requests and goes to the fallback without access control.
//
// No default request body limit exists: only the sign-in routes (65536),
// reconcile (8388608) and conflict resolution (16384) are bounded, and a
// longer body is refused when the handler reads it (body_error_response).
#pragma once

#include <cstdint>
#include <memory>

#include "server/http/message.hpp"
#include "server/state.hpp"

namespace tw::server {

// The shape of every route handler: the shared state and the request.
using StateHandler = http::Task<http::Response> (*)(std::shared_ptr<const ServerState> state,
                                                    http::Request& request);

// Request body limits of the bounded routes.
inline constexpr std::uint64_t kSignInBodyLimit = 65536;
inline constexpr std::uint64_t kReconcileBodyLimit = 8388608;
inline constexpr std::uint64_t kResolveConflictBodyLimit = 16384;

// The request handler of the space server with `state` bound.
http::Handler build_router(std::shared_ptr<const ServerState> state);

// Adds 1 to the request counter of `metrics` when present, then passes the
// request on; the answer is returned unchanged.
http::Task<http::Response> count_requests(std::shared_ptr<const ServerState> state,
                                          http::Request& request, const http::Handler& next);

// A layer that bounds the request body of a route to `limit` bytes.
http::Middleware body_limit_layer(std::uint64_t limit);

// Binds the state to a route handler.
http::Handler bind_state(std::shared_ptr<const ServerState> state, StateHandler handler);

}  // namespace tw::server
