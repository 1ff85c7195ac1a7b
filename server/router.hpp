// The route table of one space server and the request counter.
//
// Every route is one row of route_table(): method, path pattern, handler,
// access, body limit and compression. build_router(state) turns the rows into
// the complete request handler of a space server; nothing else names a route.
// The layers one request of a row passes, outermost first: count_requests →
// require_authorization with the row's access (not for open rows) → the row's
// body limit → the row's compression → handler. A request whose path no row
// takes passes count_requests and goes to the client-bundle fallback without
// access control.
//
// No default request body limit exists: only the rows that name one are
// bounded (the sign-in routes 65536, reconcile 8388608, conflict resolution
// 16384), and a longer body is refused when the handler reads it
// (body_error_response).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "server/auth/middleware.hpp"
#include "server/http/message.hpp"
#include "server/http/router.hpp"
#include "server/state.hpp"

namespace tw::server {

// The shape of every route handler: the shared state and the request.
using StateHandler = http::Task<http::Response> (*)(std::shared_ptr<const ServerState> state,
                                                    http::Request& request);

// The method of a row that takes every method.
inline constexpr std::string_view kEveryMethod = "*";

// Which answers of a route are compressed (http/compression.hpp).
enum class Compression : std::uint8_t {
    none,
    all,          // every answer that suits compression
    not_partial,  // the same, except answers with status 206
};

// One route of the space server.
struct Route {
    std::string_view method;  // matched exactly; kEveryMethod for all
    std::string_view pattern;
    StateHandler handler;
    auth::RouteAccess access;
    std::optional<std::uint64_t> body_limit = std::nullopt;
    Compression compression = Compression::none;
};

// Every route of the space server, in registration order. A pattern that has
// a GET row and no HEAD row also answers HEAD through the GET row; a known
// pattern asked with a method it has no row for is answered 405 with `Allow`,
// without access control.
std::span<const Route> route_table();

// The routes of `rows` with `state` bound, the client-bundle fallback and the
// request counter, before it is turned into a handler: the desktop merges its
// own routes into it.
http::Router build_routes(std::shared_ptr<const ServerState> state,
                          std::span<const Route> rows = route_table());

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
