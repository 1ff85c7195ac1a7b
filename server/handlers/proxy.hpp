// The URL proxy endpoint: any request to "/.proxy/{*path}" is sent by the
// server to the URL written in the path, and the remote answer comes back as
// a 200 whose headers carry the remote status ("x-proxy-status-code") and
// the remote headers (each renamed "x-proxy-header-{name}").
//
// Only headers the caller wraps as "x-proxy-header-{name}" reach the remote
// side (renamed to {name}); the caller's cookies, authorisation, host and
// origin never do. Headers that frame the message or the connection
// (Content-Length, Transfer-Encoding, Connection, Keep-Alive, TE, Trailer,
// Upgrade, Host, Proxy-*) are never taken from the caller: the client frames
// the body it actually sends, so no caller can smuggle a second request onto
// a shared upstream connection. Redirects are followed (at most 10 in a row, http and
// https only) and only the final response's headers are reported.
//
// Bodies stream in both directions without being held whole in memory. A
// client that goes away (while the remote side is awaited or while the answer
// streams) ends the transfer at once, with its upstream connection. All
// transfers of the process run on one shared HTTP client (one thread driving
// libcurl's multi interface, with its connection reuse); request tasks only
// await it and never block a thread of the runtime or of the blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/message.hpp"

namespace tw::server {
struct ServerState;
}

namespace tw::server::handlers::proxy {

// Header prefix of forwarded request headers and of reported response
// headers.
inline constexpr std::string_view kHeaderPrefix = "x-proxy-header-";
// Sent when the caller forwards no user agent.
inline constexpr std::string_view kDefaultUserAgent = "Tarnwick";
// The host name by which software inside a container reaches the host
// machine; reached over plain HTTP like localhost.
inline constexpr std::string_view kContainerHostAlias = "host.docker.internal";

// "http://" for a path that begins with "localhost", "127.0.0.1", any dotted
// quad of digit runs or the container host alias (prefix match only), else
// "https://"; then the path, then "?" and the query when a query is present
// (also when it is empty). The path is used as it is; never fails.
std::string proxy_target_url(std::string_view path, const std::optional<std::string>& query);

// 405 "Read only mode, no proxy allowed" for a read-only space, 400 "No URI
// provided" for an empty path, 400 "Invalid URI: NUL byte in path" for a path
// holding a NUL, 500 with the client's error description when
// no response head arrives, and otherwise 200 with the remote body.
http::Task<http::Response> handle_proxy(std::shared_ptr<const ServerState> state,
                                        http::Request& request);

}  // namespace tw::server::handlers::proxy
