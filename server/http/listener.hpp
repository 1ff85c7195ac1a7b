// The accept loop of the HTTP server. Internal to server/http.
#pragma once

#include <memory>

#include "server/http/server.hpp"

namespace tw::server::http::detail {

// Accepts connections on the server's acceptor and serves each in a session
// on the next worker of the runtime, until the acceptor is closed; the server
// then counts as no longer accepting.
Task<void> accept_loop(std::shared_ptr<HttpServer::Shared> shared);

}  // namespace tw::server::http::detail
