// The complete HTTP router of one open desktop space: the space server's own
// routes with the desktop routes merged in, wrapped in the desktop layers.
//
// Every desktop route is one row of route_table(): method, path pattern,
// handler and body limit. All of them run behind app_require_auth (which also
// covers the 405 answer of each of their paths, so an unadmitted caller
// learns nothing), and none is compressed. A desktop path called with another
// method than its row's, HEAD included, is answered 405 with an empty body
// and an Allow header once the caller is admitted. Every other path is
// answered by the space server's routes as they answer any path (their own
// access control, their client-bundle fallback): both tables are matched by
// one router, so a row added to either table is reachable.
//
// The layers a request passes, outermost first: body limit off (no request
// body limit unless a route sets one), accounts proxy, revision-history
// proxy, observed-file reporting (observe.hpp), client asset revalidation
// (revalidation.hpp), then routing. The proxies send a synced space's
// accounts and history requests to its remote server (accounts_proxy.hpp,
// revisions_proxy.hpp). The listener's bearer-token guard goes around all of
// this.
//
// Serving a space (the open command):
//     space.authorizer->set_port(listener.port());
//     http::Handler handler = desktop::http_server::build_router(space.state, space.app);
//     handler = guarded(guard_state(token, port), std::move(handler));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "server/http/message.hpp"
#include "server/state.hpp"

namespace tw::desktop {
struct SpaceAppState;
}

namespace tw::desktop::http_server {

// The shape of a desktop route handler: the space's desktop state and the
// request.
using AppHandler = server::http::Task<server::http::Response> (*)(
    std::shared_ptr<const SpaceAppState> app, server::http::Request& request);

// One desktop route.
struct DesktopRoute {
    std::string_view method;  // the only method of the path
    std::string_view pattern;
    AppHandler handler;
    std::optional<std::uint64_t> body_limit = std::nullopt;
};

// Every desktop route, in registration order.
std::span<const DesktopRoute> route_table();

// The router of a space served by the desktop; `state` is the space server's
// state and `app` the desktop state of the same space, both kept by the
// router. Without `app` (a bare folder server) it is the space server's
// router alone. Built once per open; immutable and safe for concurrent
// requests afterwards.
server::http::Handler build_router(std::shared_ptr<const server::ServerState> state,
                                   std::shared_ptr<const SpaceAppState> app,
                                   std::span<const DesktopRoute> rows = route_table());

// Middleware of the desktop routes: asks the state's authoriser about the
// request (method, path as sent, "/" when empty, query, headers); a denied
// request is answered 401 with an empty body and goes no further, any other
// passes on unchanged. Without an authoriser every request is denied.
server::http::Task<server::http::Response> app_require_auth(
    std::shared_ptr<const SpaceAppState> app, server::http::Request& request,
    const server::http::Handler& next);

// The outermost desktop layer: clears any request body limit set before it,
// so only a route's own limit applies.
server::http::Task<server::http::Response> body_limit_off(server::http::Request& request,
                                                          const server::http::Handler& next);

}  // namespace tw::desktop::http_server
