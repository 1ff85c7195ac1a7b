// The serving half of opening a space: one assembled space (SpaceServer)
// served on its bound listener, and its teardown.
//
// Serving starts in this order: the authoriser learns the bound port, the
// space's router is built and wrapped in the listener guard (server.hpp) with
// the space's token and origin "http://127.0.0.1:{port}", and the HTTP server
// starts accepting on the runtime's workers.
//
// Teardown runs in the opposite order: the server's own shutdown signal fires
// (event streams end), the server stops accepting and lets requests in flight
// finish, connections still open after the grace period are cut, the HTTP
// server is gone, the file watcher's thread is stopped and joined (waiting at
// most StartedWatcher::kStopWait), and last the space's handles are released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "desktop-services/space_server.hpp"
#include "server/async/runtime.hpp"
#include "server/http/server.hpp"

namespace tw::backend {

// The complete router of one assembled space, the handler that the listener
// guard wraps: the desktop router over the space server's own router (the
// space server's router alone for a space assembled without desktop state).
tw::server::http::Handler make_space_router(const desktop::SpaceServer& space);

class ServedSpace {
  public:
    // How long stop() lets connections finish before cutting them.
    static constexpr std::chrono::milliseconds kGrace = tw::server::http::kShutdownGrace;
    // How long stop() waits for the cuts of abort() to take effect. Handlers
    // still at work on cut connections are not waited for (they finish on
    // their own), so a stop never takes longer than its grace, this and the
    // watcher's bounded stop.
    static constexpr std::chrono::milliseconds kAbortWait{1000};

    // Serves `space` on `listener` with `runtime`'s workers; see the file
    // comment. Every request must pass the listener guard with `token`; no
    // token serves without the guard (test peers only: a desktop space always
    // has its token). Fails with the cause when the space is incomplete (no
    // state or no shutdown signal).
    static std::expected<std::unique_ptr<ServedSpace>, std::string> start(
        tw::server::async::Runtime& runtime, tw::server::http::Listener listener,
        desktop::SpaceServer space, std::optional<std::string> token,
        tw::server::http::ServerOptions options = {});

    // Stops as stop(kGrace) would.
    ~ServedSpace();
    ServedSpace(const ServedSpace&) = delete;
    ServedSpace& operator=(const ServedSpace&) = delete;

    std::uint16_t port() const { return port_; }

    // Begins the graceful shutdown: fires the server's own shutdown signal,
    // then stops accepting. Safe from any thread; idempotent.
    void shutdown();
    // After shutdown: waits at most `timeout` for the open connections to end.
    bool wait_for(std::chrono::milliseconds timeout);
    // Cuts every connection still open, at once; stop() then waits only for
    // the cuts. Safe from any thread; idempotent.
    void abort();
    // The whole teardown of the file comment: shutdown, at most `grace` for
    // the connections (none when abort() has run), abort, at most kAbortWait
    // for the cuts, the watcher's stop, release. Idempotent. Never call it on one of the
    // runtime's threads: it waits for them.
    void stop(std::chrono::milliseconds grace = kGrace);

  private:
    ServedSpace(desktop::SpaceServer space, std::uint16_t port)
        : space_(std::move(space)), port_(port) {}

    desktop::SpaceServer space_;
    std::uint16_t port_;
    std::unique_ptr<tw::server::http::HttpServer> http_;
    std::atomic<bool> aborted_{false};
    bool stopped_ = false;
};

}  // namespace tw::backend
