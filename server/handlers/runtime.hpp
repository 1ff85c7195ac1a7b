// The client runtime endpoints: POST "/.runtime/lua" evaluates one Lua
// expression and POST "/.runtime/lua_script" runs one Lua script in the
// space's client window (through the server's RuntimeBackend); GET
// "/.runtime/logs" reads the runtime's log entries.
//
// Evaluations run as jobs on the long-wait pool and log queries on the
// blocking pool, both separate from the HTTP workers, so an evaluation
// waiting up to its time limit never holds up other requests of the server
// or file reads. A request body is taken up to kMaxBodySize (413 past it),
// and an evaluation whose caller goes away is told to stop at once.
#pragma once

#include <chrono>
#include <memory>

#include "server/http/message.hpp"
#include "server/runtime/backend.hpp"

namespace tw::server {
struct ServerState;
}

namespace tw::server::handlers::runtime {

// The largest script taken by the two POST endpoints.
inline constexpr std::uint64_t kMaxBodySize = 8 * 1024 * 1024;
// The longest time limit an evaluation may ask for.
inline constexpr std::chrono::seconds kMaxTimeout{600};

// Global functions of the client runtime called by the two POST endpoints.
inline constexpr std::string_view kEvalLua = "twRuntime.evalLua";
inline constexpr std::string_view kEvalLuaScript = "twRuntime.evalLuaScript";

// Answers {"result": value}, or a runtime error. The body (invalid UTF-8
// replaced, Unicode white space trimmed) is the one argument; an empty one
// is answered 400 {"error":"Request body is required"}.
http::Task<http::Response> handle_runtime_lua(std::shared_ptr<const ServerState> state,
                                              http::Request& request);
http::Task<http::Response> handle_runtime_lua_script(std::shared_ptr<const ServerState> state,
                                                     http::Request& request);
// Answers {"logs":[…]} for the query "limit" (default 100) and "since"; a
// malformed query is answered 400 "Failed to deserialize query string: …".
http::Task<http::Response> handle_runtime_logs(std::shared_ptr<const ServerState> state,
                                               http::Request& request);

// 503 {"error":"Runtime API is not enabled"}.
http::Response not_enabled();

// The time limit of an evaluation from "X-Timeout": whole seconds as an
// unsigned decimal with an optional "+", 30 seconds when absent, invalid or
// 0, and at most kMaxTimeout (a larger value asks for kMaxTimeout).
std::chrono::milliseconds parse_timeout(const http::Headers& headers);

// {"error": message, "code": …} with Forbidden 403 "forbidden", NotReady and
// Transport 503 "bridge_unavailable", Timeout 504 "timeout", Script 500
// "script_error".
http::Response runtime_error_response(const server::runtime::RuntimeError& error);

}  // namespace tw::server::handlers::runtime
