// The helpers that the read, write and reconcile parts of the file API share.
// Internal to server/handlers: nothing outside the fs*.cpp files includes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/http/message.hpp"
#include "server/state.hpp"

namespace tw::server::handlers::fs::detail {

// Blocking jobs are always named before they are awaited
// (`auto job = [...]{...}; co_await async::run_blocking(std::move(job))`): g++ 12
// destroys a capturing lambda temporary twice when it is built inside the
// co_await expression itself.

// Adds the header only when its value can travel as a header value.
void add_if_safe(http::Response& response, std::string_view name, std::string_view value);
// The same for a value built for the header, which is moved in.
void add_if_safe(http::Response& response, std::string_view name, std::string&& value);

// The route's decoded {*path}; the router always supplies it. Nothing for a
// path into the repository folder, which the file API never reaches.
std::optional<std::string> path_param(const http::Request& request);

// 404 for a path the file API never reaches, 400 when the route gave none.
http::Response missing_path(const http::Request& request);

// 500: the caller record was not attached to the request.
http::Response missing_actor();

// Tells the history engine, when the space has one, that a file was saved.
void notify_saved(const ServerState& state);

}  // namespace tw::server::handlers::fs::detail
