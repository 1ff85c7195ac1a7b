// The sign-in page, form sign-in and sign-out routes. This build's space
// server runs without a sign-in server, so "/.auth" answers 403
// "Authentication not enabled" (after the form has been read), while
// "/.logout" still clears the authentication cookies and sends the browser
// to "/.auth".
#pragma once

#include <memory>
#include <string_view>

#include "server/auth/cookie.hpp"
#include "server/http/message.hpp"

namespace tw::server {
struct ServerState;
}

namespace tw::server::handlers::auth {

// GET "/.auth".
http::Task<http::Response> handle_auth_get(std::shared_ptr<const ServerState> state,
                                           http::Request& request);
// POST "/.auth": the sign-in form ("username", "password", "rememberMe",
// "from").
http::Task<http::Response> handle_auth_post(std::shared_ptr<const ServerState> state,
                                            http::Request& request);
// GET "/.logout": 403 "Cross-origin logout refused" when the request comes
// from another site; else 302 to host prefix + "/.auth" with Set-Cookie
// headers that clear the auth cookie and "refreshLogin".
http::Task<http::Response> handle_logout(std::shared_ptr<const ServerState> state,
                                         http::Request& request);

// Appends one Set-Cookie header; a value holding a control character other
// than tab is not appended at all.
void append_cookie(http::Headers& headers, std::string_view name, std::string_view value,
                   const server::auth::cookie::CookieSettings& settings);

// 403 "Authentication not enabled": the answer of every sign-in endpoint of
// a server without a sign-in server.
http::Response authentication_not_enabled();

}  // namespace tw::server::handlers::auth
