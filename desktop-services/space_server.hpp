// What the assembly of one open space hands to the side that serves it.
#pragma once

#include <memory>
#include <optional>

#include "desktop-services/http_server/authorizer.hpp"
#include "server/async/channels.hpp"
#include "server/state.hpp"
#include "server/watcher.hpp"

namespace tw::desktop {

struct SpaceAppState;

// One assembled space, ready to be served. Its handles are shared: the
// serving side keeps them for as long as the space is served and releases
// them in its teardown order.
struct SpaceServer {
    // The space server's state; its `shutdown` receiver listens on `shutdown`.
    std::shared_ptr<const server::ServerState> state;
    // The desktop authoriser of the space, told the bound port when serving starts.
    std::shared_ptr<http_server::AppAuthorizer> authorizer;
    // The server's own shutdown signal: the space's long-lived answers (event
    // streams) end when it fires or goes.
    std::shared_ptr<server::async::ShutdownSignal> shutdown;
    // The space's file watcher, when one runs. Its thread ends when the
    // watcher is stopped or dropped, or once the state (the last sender of
    // its events) is gone.
    std::optional<server::StartedWatcher> watcher;
    // The desktop routes' state of the space (absent for a bare folder server).
    std::shared_ptr<const SpaceAppState> app;
};

}  // namespace tw::desktop
