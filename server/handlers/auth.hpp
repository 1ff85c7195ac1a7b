// The sign-in page, form sign-in and sign-out routes. A server without a
// sign-in server (no login manager) answers "/.auth" with 403
// "Authentication not enabled" (after the form has been read), while
// "/.logout" still clears the authentication cookies and sends the browser
// to "/.auth".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/auth/cookie.hpp"
#include "server/http/message.hpp"

namespace tw::server {
struct ServerState;
}

namespace tw::server::handlers::auth {

// GET "/.auth": the page rendered from the bundle's ".client/auth.html"; 404
// "Auth page not found" when it cannot be read.
http::Task<http::Response> handle_auth_get(std::shared_ptr<const ServerState> state,
                                           http::Request& request);
// POST "/.auth": the sign-in form ("username", "password", "rememberMe",
// "from"). Every outcome of the check is a 200 JSON answer: {"status":"ok",
// "redirect":...} with the auth cookie (and "refreshLogin" with
// remember-me), or {"status":"error","error":...}. 500 "Internal server
// error" when no token could be issued (the session store could not be
// written among others).
http::Task<http::Response> handle_auth_post(std::shared_ptr<const ServerState> state,
                                            http::Request& request);
// GET "/.logout": 403 "Cross-origin logout refused" when the request comes
// from another site; 500 "Could not sign out" when the session behind the
// auth cookie cannot be revoked; else 302 to host prefix + "/.auth" with
// Set-Cookie headers that clear the auth cookie and "refreshLogin".
http::Task<http::Response> handle_logout(std::shared_ptr<const ServerState> state,
                                         http::Request& request);

// The values the sign-in page is rendered with.
struct AuthPageValues {
    std::string host_prefix;
    std::string space_name;
    std::string encryption_salt;
    std::uint64_t remember_me_days = 0;
    bool account_managed = false;  // handed to the page as "true" or "false"
};

// The sign-in page: the template (invalid UTF-8 replaced) rendered with the
// five values, every one HTML-escaped. A template that does not render is
// logged ("auth.html template render failed: {}") and returned unrendered.
std::string render_auth_page(std::string_view template_bytes, const AuthPageValues& values);

// Where a successful sign-in leads: `from` when it is a local path of this
// server ("/" alone, or "/" followed by anything but a second '/' or '\'),
// holding no byte below 0x21 and no 0x7F (browsers drop tabs and line breaks
// from URLs, which would turn "/\t/host" into "//host"); else
// host_prefix + "/".
std::string redirect_target(std::string_view from, std::string_view host_prefix);

// 200 {"status":"error","error":message}.
http::Response json_error(std::string_view message);

// Appends one Set-Cookie header; a value holding a control character other
// than tab is not appended at all.
void append_cookie(http::Headers& headers, std::string_view name, std::string_view value,
                   const server::auth::cookie::CookieSettings& settings);

// 403 "Authentication not enabled": the answer of every sign-in endpoint of
// a server without a sign-in server.
http::Response authentication_not_enabled();

}  // namespace tw::server::handlers::auth
