#include "server/router.hpp"

#include <array>
#include <atomic>
#include <cstddef>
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

namespace h = handlers;
using auth::RouteAccess;

constexpr std::uint64_t kSignInBodyLimit = 65536;
constexpr std::uint64_t kReconcileBodyLimit = 8388608;
constexpr std::uint64_t kResolveConflictBodyLimit = 16384;

// clang-format off
constexpr Route kRoutes[] = {
    // Open routes.
    {"GET", "/.ping", h::control::handle_ping, RouteAccess::open},
    {"GET", "/.logout", h::auth::handle_logout, RouteAccess::open},
    // Sign-in routes.
    {"GET", "/.auth", h::auth::handle_auth_get, RouteAccess::open, kSignInBodyLimit},
    {"POST", "/.auth", h::auth::handle_auth_post, RouteAccess::open, kSignInBodyLimit},
    {"GET", "/.auth/authorize", h::oauth::handle_authorize_get, RouteAccess::open, kSignInBodyLimit},
    {"POST", "/.auth/authorize", h::oauth::handle_authorize_post, RouteAccess::open, kSignInBodyLimit},
    {"POST", "/.auth/device/code", h::device::issue, RouteAccess::open, kSignInBodyLimit},
    {"GET", "/.auth/device", h::device::verify, RouteAccess::open, kSignInBodyLimit},
    {"POST", "/.auth/device", h::device::decide, RouteAccess::open, kSignInBodyLimit},
    {"POST", "/.auth/token", h::oauth::handle_token, RouteAccess::open, kSignInBodyLimit},
    // API routes.
    {"GET", "/.config", h::control::handle_config, RouteAccess::read},
    {"GET", "/.client/manifest.json", h::control::handle_manifest, RouteAccess::read},
    {"GET", "/.accounts", h::accounts::handle_accounts, RouteAccess::read},
    {"GET", "/.fs", h::fs::handle_fs_list, RouteAccess::read, {}, Compression::all},
    {"GET", "/.fs/", h::fs::handle_fs_list, RouteAccess::read, {}, Compression::all},
    {"GET", "/.fs/{*path}", h::fs::handle_fs_get, RouteAccess::read, {}, Compression::not_partial},
    {"HEAD", "/.fs/{*path}", h::fs::handle_fs_head, RouteAccess::read, {}, Compression::not_partial},
    {"PUT", "/.fs/{*path}", h::fs::handle_fs_put, RouteAccess::write},
    {"DELETE", "/.fs/{*path}", h::fs::handle_fs_delete, RouteAccess::write},
    {"POST", "/.fs/{*path}", h::fs::handle_fs_reconcile, RouteAccess::write, kReconcileBodyLimit},
    {"GET", "/.events", h::events::handle_events, RouteAccess::read},
    {"GET", "/.revisions/_sync", h::revisions::handle_sync_status, RouteAccess::history_read},
    {"POST", "/.revisions/_sync", h::revisions::handle_sync_now, RouteAccess::history_write},
    {"GET", "/.revisions/_conflicts", h::revisions::handle_conflicts, RouteAccess::history_read},
    {"POST", "/.revisions/_conflicts/{id}", h::revisions::handle_resolve_conflict, RouteAccess::history_write, kResolveConflictBodyLimit},
    {"GET", "/.revisions/_conflicts/{id}/{side}", h::revisions::handle_conflict_side, RouteAccess::conflict_side},
    {"GET", "/.revisions/", h::revisions::handle_space_log, RouteAccess::history_write, {}, Compression::all},
    {"POST", "/.revisions/", h::revisions::handle_snapshot, RouteAccess::history_write, {}, Compression::all},
    {"GET", "/.revisions/{*path}", h::revisions::handle_file_revisions, RouteAccess::history_write, {}, Compression::all},
    {"POST", "/.shell", h::shell::handle_shell, RouteAccess::write},
    // The proxy handler answers an empty target itself ("No URI provided").
    {kEveryMethod, "/.proxy/", h::proxy::handle_proxy, RouteAccess::write},
    {kEveryMethod, "/.proxy/{*path}", h::proxy::handle_proxy, RouteAccess::write},
    {"POST", "/.runtime/lua", h::runtime::handle_runtime_lua, RouteAccess::write},
    {"POST", "/.runtime/lua_script", h::runtime::handle_runtime_lua_script, RouteAccess::write},
    {"GET", "/.runtime/logs", h::runtime::handle_runtime_logs, RouteAccess::write},
};
// clang-format on

// The layers of one row, outermost first.
std::vector<http::Middleware> row_layers(const std::shared_ptr<const ServerState>& state,
                                         const Route& row) {
    std::vector<http::Middleware> layers;
    if (row.access != RouteAccess::open) {
        layers.push_back(
            [state, access = row.access](http::Request& request, const http::Handler& next) {
                return auth::require_authorization(state, access, request, next);
            });
    }
    if (row.body_limit) layers.push_back(body_limit_layer(*row.body_limit));
    switch (row.compression) {
        case Compression::none:
            break;
        case Compression::all:
            layers.push_back(http::compression_layer());
            break;
        case Compression::not_partial:
            layers.push_back(http::compression_layer(http::not_partial_content));
            break;
    }
    return layers;
}

}  // namespace

std::span<const Route> route_table() { return kRoutes; }

namespace {

// Handles to one state for the requests of every I/O thread. Each request's
// handler takes a handle of its own; were they all copies of one handle,
// every request on every thread would write the one counter they share. The
// handles here share the state's ownership through a counter each, and a
// thread copies only the handle of its slot.
class StateHandles {
  public:
    explicit StateHandles(const std::shared_ptr<const ServerState>& state) {
        for (Slot& slot : slots_)
            slot.handle =
                std::shared_ptr<const ServerState>(std::make_shared<Owner>(state), state.get());
    }

    const std::shared_ptr<const ServerState>& for_this_thread() const {
        static std::atomic<std::size_t> next_slot{0};
        thread_local const std::size_t slot = next_slot.fetch_add(1, std::memory_order_relaxed);
        return slots_[slot % kSlots].handle;
    }

  private:
    // More threads than slots share slots, which costs only speed.
    static constexpr std::size_t kSlots = 16;
    // Each counter and each handle on a cache line of its own.
    struct alignas(64) Owner {
        std::shared_ptr<const ServerState> state;
    };
    struct alignas(64) Slot {
        std::shared_ptr<const ServerState> handle;
    };
    std::array<Slot, kSlots> slots_;
};

// The handler's coroutine takes its own copy of the state handle, so no
// frame of ours needs to stay around it.
http::Handler bind_handles(std::shared_ptr<const StateHandles> handles, StateHandler handler) {
    return [handles = std::move(handles), handler](http::Request& request) {
        return handler(handles->for_this_thread(), request);
    };
}

}  // namespace

http::Handler bind_state(std::shared_ptr<const ServerState> state, StateHandler handler) {
    return bind_handles(std::make_shared<const StateHandles>(state), handler);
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

http::Router build_routes(std::shared_ptr<const ServerState> state, std::span<const Route> rows) {
    http::Router router;
    auto handles = std::make_shared<const StateHandles>(state);
    for (const Route& row : rows) {
        http::Handler handler = bind_handles(handles, row.handler);
        if (row.method == kEveryMethod) {
            router.route_any(row.pattern, std::move(handler), row_layers(state, row));
        } else {
            router.route(row.pattern, row.method, std::move(handler), row_layers(state, row));
        }
    }

    // The client bundle for every other path: GET and HEAD only, fonts
    // uncompressed, no access control.
    router.fallback(bind_handles(handles, handlers::bundle::handle_client_bundle),
                    {http::compression_layer(http::not_font)});

    // Every request is counted, matched or not.
    router.layer([state](http::Request& request, const http::Handler& next) {
        // Nothing to count without metrics: no layer of its own on the way.
        if (!state->metrics) return next(request);
        return count_requests(state, request, next);
    });
    return router;
}

http::Handler build_router(std::shared_ptr<const ServerState> state) {
    return build_routes(std::move(state)).into_handler();
}

}  // namespace tw::server
