#include "desktop-services/http_server/router.hpp"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "desktop-services/app_builder.hpp"
#include "desktop-services/http_server/accounts_proxy.hpp"
#include "desktop-services/http_server/assets.hpp"
#include "desktop-services/http_server/control.hpp"
#include "desktop-services/http_server/observe.hpp"
#include "desktop-services/http_server/revalidation.hpp"
#include "desktop-services/http_server/revisions_proxy.hpp"
#include "desktop-services/http_server/search.hpp"
#include "desktop-services/http_server/sync.hpp"
#include "server/auth/authorizer.hpp"
#include "server/http/router.hpp"
#include "server/router.hpp"

namespace tw::desktop::http_server {

namespace http = server::http;

namespace {

// Request body limit of "/.app-search/query".
constexpr std::uint64_t kSearchQueryBodyLimit = 16384;

// clang-format off
constexpr DesktopRoute kRoutes[] = {
    {"GET", "/.brisel/assets/{filename}", assets::get},
    {"GET", "/.app-search/status", search::status},
    {"POST", "/.app-search/query", search::query, kSearchQueryBodyLimit},
    {"GET", "/.sync-status", sync::handle_sync_status},
    {"POST", "/.new-window", control::handle_new_window},
    {"POST", "/.notify-location-changed", control::handle_notify_location_changed},
    {"GET", "/.runtime/ready", control::handle_runtime_ready},
};
// clang-format on

http::Task<http::Response> call_route(std::shared_ptr<const SpaceAppState> app, DesktopRoute route,
                                      http::Request& request) {
    if (route.body_limit) request.body_limit = route.body_limit;
    co_return co_await route.handler(std::move(app), request);
}

// The handler of one desktop path for every method: the row's method reaches
// the row's handler, any other (HEAD of a GET row included, so a probe never
// runs a GET's work) is answered 405 with an empty body. Registered for every
// method, it sits inside the path's authorisation layer, 405 answers included.
http::Handler path_handler(std::shared_ptr<const SpaceAppState> app, DesktopRoute route) {
    return [app = std::move(app), route](http::Request& request) -> http::Task<http::Response> {
        if (request.method == route.method) return call_route(app, route, request);
        http::Response refused = http::Response::empty(405);
        refused.headers.set("Allow", route.method);
        return ready(std::move(refused));
    };
}

// The desktop rows behind their authorisation layer.
http::Router desktop_routes(const std::shared_ptr<const SpaceAppState>& app,
                            std::span<const DesktopRoute> rows) {
    http::Router router;
    for (const DesktopRoute& row : rows) router.route_any(row.pattern, path_handler(app, row));
    router.route_layer([app](http::Request& request, const http::Handler& next) {
        return app_require_auth(app, request, next);
    });
    return router;
}

// The proxies to a synced space's remote server (accounts and revision
// history); for a space without sync they pass every request on.
http::Middleware accounts_proxy_layer(std::shared_ptr<const SpaceAppState> app) {
    return [app = std::move(app)](http::Request& request, const http::Handler& next) {
        return accounts_proxy::middleware(app, request, next);
    };
}

http::Middleware revisions_proxy_layer(std::shared_ptr<const SpaceAppState> app) {
    return [app = std::move(app)](http::Request& request, const http::Handler& next) {
        return revisions_proxy::middleware(app, request, next);
    };
}

}  // namespace

http::Task<http::Response> app_require_auth(std::shared_ptr<const SpaceAppState> app,
                                            http::Request& request, const http::Handler& next) {
    server::auth::AuthRequest view = server::auth::AuthRequest::from(request);
    if (view.path.empty()) view.path = "/";
    if (!app->authorizer || app->authorizer->authorize(view).is_denied()) {
        co_return http::Response::empty(401);
    }
    co_return co_await next(request);
}

http::Task<http::Response> body_limit_off(http::Request& request, const http::Handler& next) {
    request.body_limit.reset();
    co_return co_await next(request);
}

std::span<const DesktopRoute> route_table() { return kRoutes; }

http::Handler build_router(std::shared_ptr<const server::ServerState> state,
                           std::shared_ptr<const SpaceAppState> app,
                           std::span<const DesktopRoute> rows) {
    if (!app) return server::build_router(std::move(state));

    http::Router router = server::build_routes(std::move(state));
    router.merge(desktop_routes(app, rows));
    return http::compose(
        {
            body_limit_off,
            accounts_proxy_layer(app),
            revisions_proxy_layer(app),
            [app](http::Request& request, const http::Handler& next) {
                return observe_fs_middleware(app, request, next);
            },
            revalidate_client_assets,
        },
        std::move(router).into_handler());
}

}  // namespace tw::desktop::http_server
