// How to plug in a handler: every route below names its handler through a
// StateHandler function (see router.hpp). A handler that does not exist yet
// is `not_implemented` (501 "Not implemented"). To add one, declare it in its
// module header with the StateHandler shape, e.g.
//     http::Task<http::Response> handle_ping(std::shared_ptr<const ServerState>, http::Request&);
// in server/handlers/control.hpp, include that header here, and replace
// `not_implemented` on the route's line with it. Nothing else changes.
#include "server/router.hpp"

#include <utility>
#include <vector>

#include "server/auth/middleware.hpp"
#include "server/handlers/accounts.hpp"
#include "server/handlers/auth.hpp"
#include "server/handlers/bundle.hpp"
#include "server/handlers/control.hpp"
#include "server/handlers/device.hpp"
#include "server/handlers/events.hpp"
#include "server/handlers/fs.hpp"
#include "server/handlers/oauth.hpp"
#include "server/handlers/proxy.hpp"
#include "server/handlers/revisions.hpp"
#include "server/handlers/runtime.hpp"
#include "server/handlers/shell.hpp"
#include "server/http/compression.hpp"
#include "server/http/router.hpp"

namespace tw::server {

namespace {

// Handlers of the route table, one per route.
// Open routes.
constexpr StateHandler handle_ping = handlers::control::handle_ping;
constexpr StateHandler handle_logout = handlers::auth::handle_logout;
// Sign-in routes.
constexpr StateHandler handle_auth_get = handlers::auth::handle_auth_get;
constexpr StateHandler handle_auth_post = handlers::auth::handle_auth_post;
constexpr StateHandler handle_authorize_get = handlers::oauth::handle_authorize_get;
constexpr StateHandler handle_authorize_post = handlers::oauth::handle_authorize_post;
constexpr StateHandler device_issue = handlers::device::issue;
constexpr StateHandler device_verify = handlers::device::verify;
constexpr StateHandler device_decide = handlers::device::decide;
constexpr StateHandler handle_token = handlers::oauth::handle_token;
// API routes.
constexpr StateHandler handle_config = handlers::control::handle_config;
constexpr StateHandler handle_manifest = handlers::control::handle_manifest;
constexpr StateHandler handle_accounts = handlers::accounts::handle_accounts;
constexpr StateHandler handle_fs_list = handlers::fs::handle_fs_list;            // handlers::fs
constexpr StateHandler handle_fs_get = handlers::fs::handle_fs_get;              // handlers::fs
constexpr StateHandler handle_fs_head = handlers::fs::handle_fs_head;            // handlers::fs
constexpr StateHandler handle_fs_put = handlers::fs::handle_fs_put;              // handlers::fs
constexpr StateHandler handle_fs_delete = handlers::fs::handle_fs_delete;        // handlers::fs
constexpr StateHandler handle_fs_reconcile = handlers::fs::handle_fs_reconcile;  // handlers::fs
constexpr StateHandler handle_events = handlers::events::handle_events;          // handlers::events
constexpr StateHandler handle_sync_status = handlers::revisions::handle_sync_status;
constexpr StateHandler handle_sync_now = handlers::revisions::handle_sync_now;
constexpr StateHandler handle_conflicts = handlers::revisions::handle_conflicts;
constexpr StateHandler handle_resolve_conflict = handlers::revisions::handle_resolve_conflict;
constexpr StateHandler handle_conflict_side = handlers::revisions::handle_conflict_side;
constexpr StateHandler handle_space_log = handlers::revisions::handle_space_log;
constexpr StateHandler handle_snapshot = handlers::revisions::handle_snapshot;
constexpr StateHandler handle_file_revisions = handlers::revisions::handle_file_revisions;
constexpr StateHandler handle_shell = handlers::shell::handle_shell;
constexpr StateHandler handle_proxy = handlers::proxy::handle_proxy;
constexpr StateHandler handle_runtime_lua = handlers::runtime::handle_runtime_lua;
constexpr StateHandler handle_runtime_lua_script = handlers::runtime::handle_runtime_lua_script;
constexpr StateHandler handle_runtime_logs = handlers::runtime::handle_runtime_logs;
// Fallback.
constexpr StateHandler handle_client_bundle = handlers::bundle::handle_client_bundle;

}  // namespace

http::Handler bind_state(std::shared_ptr<const ServerState> state, StateHandler handler) {
    // The handler's coroutine takes its own copy of the state handle, so no
    // frame of ours needs to stay around it.
    return [state = std::move(state), handler](http::Request& request) {
        return handler(state, request);
    };
}

http::Task<http::Response> count_requests(std::shared_ptr<const ServerState> state,
                                          http::Request& request, const http::Handler& next) {
    if (state->metrics) state->metrics->requests.fetch_add(1, std::memory_order_relaxed);
    co_return co_await next(request);
}

http::Middleware body_limit_layer(std::uint64_t limit) {
    return [limit](http::Request& request, const http::Handler& next) {
        request.body_limit = limit;
        return next(request);
    };
}

http::Handler build_router(std::shared_ptr<const ServerState> state) {
    auto h = [&](StateHandler handler) { return bind_state(state, handler); };
    auto compressed = [] { return std::vector<http::Middleware>{http::compression_layer()}; };
    auto compressed_file = [] {
        return std::vector<http::Middleware>{http::compression_layer(http::not_partial_content)};
    };

    // 1. API routes, then access control on exactly these routes.
    http::Router api;
    api.route("/.config", "GET", h(handle_config))
        .route("/.client/manifest.json", "GET", h(handle_manifest))
        .route("/.accounts", "GET", h(handle_accounts))
        .route("/.fs", "GET", h(handle_fs_list), compressed())
        .route("/.fs/", "GET", h(handle_fs_list), compressed())
        .route("/.fs/{*path}", "GET", h(handle_fs_get), compressed_file())
        .route("/.fs/{*path}", "HEAD", h(handle_fs_head), compressed_file())
        .route("/.fs/{*path}", "PUT", h(handle_fs_put))
        .route("/.fs/{*path}", "DELETE", h(handle_fs_delete))
        .route("/.fs/{*path}", "POST", h(handle_fs_reconcile),
               {body_limit_layer(kReconcileBodyLimit)})
        .route("/.events", "GET", h(handle_events))
        .route("/.revisions/_sync", "GET", h(handle_sync_status))
        .route("/.revisions/_sync", "POST", h(handle_sync_now))
        .route("/.revisions/_conflicts", "GET", h(handle_conflicts))
        .route("/.revisions/_conflicts/{id}", "POST", h(handle_resolve_conflict),
               {body_limit_layer(kResolveConflictBodyLimit)})
        .route("/.revisions/_conflicts/{id}/{side}", "GET", h(handle_conflict_side))
        .route("/.revisions/", "GET", h(handle_space_log), compressed())
        .route("/.revisions/", "POST", h(handle_snapshot), compressed())
        .route("/.revisions/{*path}", "GET", h(handle_file_revisions), compressed())
        .route("/.shell", "POST", h(handle_shell))
        .route_any("/.proxy/{*path}", h(handle_proxy))
        .route("/.runtime/lua", "POST", h(handle_runtime_lua))
        .route("/.runtime/lua_script", "POST", h(handle_runtime_lua_script))
        .route("/.runtime/logs", "GET", h(handle_runtime_logs));
    api.route_layer([state](http::Request& request, const http::Handler& next) {
        return auth::require_authorization(state, request, next);
    });

    // 2. Sign-in routes with their body limit.
    http::Router sign_in;
    sign_in.route("/.auth", "GET", h(handle_auth_get))
        .route("/.auth", "POST", h(handle_auth_post))
        .route("/.auth/authorize", "GET", h(handle_authorize_get))
        .route("/.auth/authorize", "POST", h(handle_authorize_post))
        .route("/.auth/device/code", "POST", h(device_issue))
        .route("/.auth/device", "GET", h(device_verify))
        .route("/.auth/device", "POST", h(device_decide))
        .route("/.auth/token", "POST", h(handle_token));
    sign_in.route_layer(body_limit_layer(kSignInBodyLimit));

    // 3. Open routes, merged with the other two.
    http::Router router;
    router.route("/.ping", "GET", h(handle_ping)).route("/.logout", "GET", h(handle_logout));
    router.merge(std::move(sign_in)).merge(std::move(api));

    // 4. Fallback: the client bundle, GET and HEAD only, fonts uncompressed.
    router.fallback(h(handle_client_bundle), {http::compression_layer(http::not_font)});

    // 5. Every request is counted, matched or not.
    router.layer([state](http::Request& request, const http::Handler& next) {
        // Nothing to count without metrics: no layer of its own on the way.
        if (!state->metrics) return next(request);
        return count_requests(state, request, next);
    });
    return std::move(router).into_handler();
}

}  // namespace tw::server
