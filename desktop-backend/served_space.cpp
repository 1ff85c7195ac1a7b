#include "desktop-backend/served_space.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "desktop-backend/listener_guard.hpp"
#include "desktop-services/http_server/router.hpp"

namespace tw::backend {

tw::server::http::Handler make_space_router(const desktop::SpaceServer& space) {
    return desktop::http_server::build_router(space.state, space.app);
}

std::expected<std::unique_ptr<ServedSpace>, std::string> ServedSpace::start(
    tw::server::async::Runtime& runtime, tw::server::http::Listener listener,
    desktop::SpaceServer space, std::optional<std::string> token,
    tw::server::http::ServerOptions options) {
    if (!space.state) return std::unexpected(std::string("the space has no server state"));
    if (!space.shutdown) return std::unexpected(std::string("the space has no shutdown signal"));
    const std::uint16_t port = listener.port();
    if (space.authorizer) space.authorizer->set_port(port);

    tw::server::http::Handler handler = make_space_router(space);
    if (token) {
        const bool same_token = space.authorizer && space.authorizer->holds_token(*token);
        handler = guard::guarded(guard::guard_state(std::move(*token), port, same_token),
                                 std::move(handler));
    }

    std::unique_ptr<ServedSpace> served(new ServedSpace(std::move(space), port));
    served->http_ = std::make_unique<tw::server::http::HttpServer>(runtime, std::move(listener),
                                                                   std::move(handler), options);
    return served;
}

ServedSpace::~ServedSpace() { stop(); }

void ServedSpace::shutdown() {
    if (!http_) return;
    // Event streams end first, so they do not hold the graceful shutdown.
    space_.shutdown->send({});
    http_->shutdown();
}

bool ServedSpace::wait_for(std::chrono::milliseconds timeout) {
    return !http_ || http_->wait_for(timeout);
}

void ServedSpace::abort() {
    if (!http_ || aborted_.exchange(true)) return;
    spdlog::warn("[http] connections of port {} still open after the grace; closing them", port_);
    http_->abort();
}

void ServedSpace::stop(std::chrono::milliseconds grace) {
    if (stopped_) return;
    stopped_ = true;
    shutdown();
    if (http_ && !aborted_ && !http_->wait_for(grace)) abort();
    if (http_ && aborted_) http_->wait_for(kAbortWait);
    http_.reset();
    // Nothing is served any more: the watcher's thread ends (and lets go of
    // the folder) before stop returns rather than in its idle wait.
    if (space_.watcher) space_.watcher->stop();
    // The state goes last: it holds the event channel the watcher published
    // on and the shutdown receiver of the event streams.
    space_.state.reset();
    space_.authorizer.reset();
    space_.watcher.reset();
    space_.shutdown.reset();
}

}  // namespace tw::backend
