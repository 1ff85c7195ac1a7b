#include "desktop-services/http_server/router.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop-services/app_builder.hpp"
#include "desktop-services/http_server/assets.hpp"
#include "desktop-services/http_server/control.hpp"
#include "desktop-services/http_server/observe.hpp"
#include "desktop-services/http_server/revalidation.hpp"
#include "desktop-services/http_server/search.hpp"
#include "desktop-services/http_server/sync.hpp"
#include "server/auth/authorizer.hpp"
#include "server/http/router.hpp"
#include "server/router.hpp"

namespace tw::desktop::http_server {

namespace http = server::http;

namespace {

// One desktop route: the only method of its path, its handler, and the
// path's request body limit, if any.
struct DesktopRoute {
    std::string_view pattern;
    std::string_view method;
    AppHandler handler;
    std::optional<std::uint64_t> body_limit;
};

constexpr std::string_view kAssetPrefix = "/.brisel/assets/";

const std::array<DesktopRoute, 7>& desktop_routes() {
    static const std::array<DesktopRoute, 7> routes{{
        {"/.brisel/assets/{filename}", "GET", assets::get, std::nullopt},
        {"/.app-search/status", "GET", search::status, std::nullopt},
        {"/.app-search/query", "POST", search::query, kSearchQueryBodyLimit},
        {"/.sync-status", "GET", sync::handle_sync_status, std::nullopt},
        {"/.new-window", "POST", control::handle_new_window, std::nullopt},
        {"/.notify-location-changed", "POST", control::handle_notify_location_changed,
         std::nullopt},
        {"/.runtime/ready", "GET", control::handle_runtime_ready, std::nullopt},
    }};
    return routes;
}

// Whether a path as sent is one of the desktop routes' paths: one of the
// fixed paths, or one non-empty segment below "/.brisel/assets/".
bool is_desktop_path(std::string_view path) {
    if (path.starts_with(kAssetPrefix)) {
        std::string_view name = path.substr(kAssetPrefix.size());
        return !name.empty() && name.find('/') == std::string_view::npos;
    }
    for (const DesktopRoute& route : desktop_routes()) {
        if (route.pattern == path) return true;
    }
    return false;
}

http::Task<http::Response> ready(http::Response response) { co_return response; }

http::Task<http::Response> call_route(std::shared_ptr<const SpaceAppState> app,
                                      const DesktopRoute& route, http::Request& request) {
    if (route.body_limit) request.body_limit = route.body_limit;
    co_return co_await route.handler(std::move(app), request);
}

// The handler of one desktop path for every method: the route's method (and
// HEAD for a GET route) reach the route, any other is answered 405 with an
// empty body. Registered for every method, it sits inside the path's
// authorisation layer, 405 answers included.
http::Handler path_handler(std::shared_ptr<const SpaceAppState> app, const DesktopRoute& route) {
    return [app = std::move(app), &route](http::Request& request) -> http::Task<http::Response> {
        if (request.method == route.method || (request.method == "HEAD" && route.method == "GET"))
            return call_route(app, route, request);
        http::Response refused = http::Response::empty(405);
        std::string allow(route.method);
        if (route.method == "GET") allow += ", HEAD";
        refused.headers.set("Allow", allow);
        return ready(std::move(refused));
    };
}

// The desktop routes with their authorisation layer, as one handler for the
// desktop paths.
http::Handler desktop_handler(std::shared_ptr<const SpaceAppState> app) {
    http::Router router;
    for (const DesktopRoute& route : desktop_routes()) {
        router.route_any(route.pattern, path_handler(app, route));
    }
    router.route_layer([app](http::Request& request, const http::Handler& next) {
        return app_require_auth(app, request, next);
    });
    return std::move(router).into_handler();
}

// The slots of the proxies to a synced space's remote server (accounts and
// revision history). The proxies are not part of this build: every request
// passes on to the local routes.
http::Middleware accounts_proxy_layer(std::shared_ptr<const SpaceAppState> app) {
    (void)app;
    return [](http::Request& request, const http::Handler& next) { return next(request); };
}

http::Middleware revisions_proxy_layer(std::shared_ptr<const SpaceAppState> app) {
    (void)app;
    return [](http::Request& request, const http::Handler& next) { return next(request); };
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

http::Handler build_router(std::shared_ptr<const server::ServerState> state,
                           std::shared_ptr<const SpaceAppState> app) {
    http::Handler space = server::build_router(std::move(state));
    if (!app) return space;

    http::Handler desktop = desktop_handler(app);
    http::Handler routes = [desktop = std::move(desktop),
                            space = std::move(space)](http::Request& request) {
        return is_desktop_path(request.raw_path) ? desktop(request) : space(request);
    };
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
        std::move(routes));
}

}  // namespace tw::desktop::http_server
