// The control endpoints the browser client calls while it boots and runs:
// its boot configuration (`/.config`), the web-app manifest
// (`/.client/manifest.json`) and the liveness probe (`/.ping`). All three
// answer from the server state alone, never touch storage, and carry
// Cache-Control "no-cache".
#pragma once

#include <memory>

#include "server/http/message.hpp"

namespace tw::server {
struct ServerState;
}

namespace tw::server::handlers::control {

// The boot configuration adjusted to the caller, then "spacePrefixes" and
// "shareOwnerId". A caller below level 2 sees "readOnly" true and
// "shellBackend" "noop"; RevisionAccess false turns "revisions" to
// "disabled". "shareOwnerId" is the SHA-256 of the space path, a NUL and the
// caller's user name (or "single-user").
http::Task<http::Response> handle_config(std::shared_ptr<const ServerState> state,
                                         http::Request& request);

// The web-app manifest of the space, with a share target only for a writer
// of a writable space without client encryption or disabled service worker.
http::Task<http::Response> handle_manifest(std::shared_ptr<const ServerState> state,
                                           http::Request& request);

// "OK" with X-Space-Path and X-Server-Version.
http::Task<http::Response> handle_ping(std::shared_ptr<const ServerState> state,
                                       http::Request& request);

}  // namespace tw::server::handlers::control
