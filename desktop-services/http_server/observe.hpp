// Observed files: tells desktop sync which files a client window is looking
// at, so that they are brought up to date first.
#pragma once

#include <memory>

#include "server/http/message.hpp"

namespace tw::desktop {
struct SpaceAppState;
}

namespace tw::desktop::http_server {

// Middleware. A GET of "/.fs/{name}" that carries both "X-Get-Meta" and
// "X-Observing" (any values) and that the space's authoriser does not deny
// puts the name (percent-decoded, invalid UTF-8 replaced by U+FFFD; nothing
// for an empty name) into the space's sync dirty queue with the origin
// Observed, before the request goes on. A space without sync reports
// nothing. The request and its answer are never changed, and nothing of the
// reporting reaches the client.
server::http::Task<server::http::Response> observe_fs_middleware(
    std::shared_ptr<const SpaceAppState> app, server::http::Request& request,
    const server::http::Handler& next);

}  // namespace tw::desktop::http_server
