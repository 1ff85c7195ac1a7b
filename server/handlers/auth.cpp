#include "server/handlers/auth.hpp"

#include <array>

#include "server/auth/browser_sessions.hpp"
#include "server/auth/form.hpp"
#include "server/state.hpp"

namespace tw::server::handlers::auth {

namespace cookie = server::auth::cookie;
namespace form = server::auth::form;

constexpr std::array<std::string_view, 4> kLoginForm{"username", "password", "rememberMe", "from"};

http::Response authentication_not_enabled() {
    return http::Response::text(403, "Authentication not enabled");
}

void append_cookie(http::Headers& headers, std::string_view name, std::string_view value,
                   const cookie::CookieSettings& settings) {
    std::string text = cookie::set_cookie_value(name, value, settings);
    if (http::is_writable_header_value(text)) headers.add("Set-Cookie", text);
}

http::Task<http::Response> handle_auth_get(std::shared_ptr<const ServerState>, http::Request&) {
    co_return authentication_not_enabled();
}

http::Task<http::Response> handle_auth_post(std::shared_ptr<const ServerState>,
                                            http::Request& request) {
    auto fields = co_await form::read_form(request, kLoginForm);
    if (!fields) co_return std::move(fields.error());
    co_return authentication_not_enabled();
}

http::Task<http::Response> handle_logout(std::shared_ptr<const ServerState> state,
                                         http::Request& request) {
    if (!server::auth::browser_sessions::logout_allowed(request.headers)) {
        co_return http::Response::text(403, "Cross-origin logout refused");
    }
    // Without a sign-in server there is no session to revoke; the cookies
    // are named after the server's own host prefix.
    const std::string& prefix = state->host_prefix;
    std::string host = cookie::request_host(request.headers);
    cookie::CookieSettings clear{
        .max_age = 0,
        .path = prefix + "/",
        .same_site = "Lax",
        .http_only = true,
        .secure = cookie::is_secure_request(request.headers),
    };
    http::Response response = http::Response::empty(302);
    response.headers.set("Location", prefix + "/.auth");
    append_cookie(response.headers, cookie::scoped_auth_cookie_name(host, prefix), "", clear);
    append_cookie(response.headers, "refreshLogin", "", clear);
    co_return response;
}

}  // namespace tw::server::handlers::auth
