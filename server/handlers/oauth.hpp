// The OAuth endpoints of the sign-in server: the authorisation endpoint with
// its consent page ("/.auth/authorize") and the token endpoint
// ("/.auth/token"), and the helpers the device verification page shares.
//
// Every handler reads its query or form first, so malformed input gets the
// reader's answer (400 for a query, 415, 413 or 422 for a form) even on a
// server without a sign-in server; such a server then answers 403
// "Authentication not enabled".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/message.hpp"
#include "server/template.hpp"

namespace tw::server {
struct ServerState;
namespace auth {
class LoginManager;
class OAuthError;
}  // namespace auth
}  // namespace tw::server

namespace tw::server::handlers::oauth {

// GET "/.auth/authorize": the consent page for a signed-in browser, 302 to
// the sign-in page (which comes back here) for any other, 400 with the
// first failed check of the request as plain text.
http::Task<http::Response> handle_authorize_get(std::shared_ptr<const ServerState> state,
                                                http::Request& request);
// POST "/.auth/authorize": the consent page's decision. 302 back to the
// client's redirect URI with a one-time code ("decision" "approve") or with
// "error=access_denied"; 401 "Not signed in"; 400 "Invalid CSRF token".
http::Task<http::Response> handle_authorize_post(std::shared_ptr<const ServerState> state,
                                                 http::Request& request);
// POST "/.auth/token": an authorisation code with its PKCE verifier, a
// refresh token or an approved device code in; a fresh access and refresh
// token out. Refusals are 400 JSON with "cache-control" "no-store".
http::Task<http::Response> handle_token(std::shared_ptr<const ServerState> state,
                                        http::Request& request);

// The authorisation request as the query carries it; absent keys are empty.
struct AuthorizeParams {
    std::string client_id;
    std::string response_type;
    std::string redirect_uri;
    std::string state;
    std::string code_challenge;
    std::string code_challenge_method;
    std::string device_name;
};

// Nothing when the request is acceptable, else the message of the first
// failed check: "unknown client_id", "response_type must be 'code'",
// "code_challenge_method must be 'S256'", "code_challenge is required",
// "redirect_uri must be http://127.0.0.1:<port>/<path>".
std::optional<std::string> check_params(const AuthorizeParams& params);

// The value of the browser's auth cookie (named after the request's Host
// header and the login manager's cookie prefix); empty without one.
std::string session_cookie(const http::Headers& headers, const server::auth::LoginManager& login);

// The signed-in user of a browser request: the auth cookie must hold a valid
// browser session, and the server's request authoriser, asked about a GET of
// `path` and `query` with every "authorization" header removed (so only the
// browser's cookies count), must name the user. Nothing without a login
// manager or an authoriser.
std::optional<std::string> session_username(const ServerState& state, const http::Headers& headers,
                                            std::string_view path,
                                            std::optional<std::string_view> query);

// The consent template ".client/authorize.html" of the client bundle
// rendered with `variables` (every printed value HTML-escaped): 200 with
// "cache-control" "no-store" and "referrer-policy" "no-referrer"; 404
// "Consent page not found" when it cannot be read; 500 "Consent page failed
// to render" (logged) when it does not render. The template is read on the
// blocking pool, anew for every request.
http::Task<http::Response> consent_page(std::shared_ptr<const ServerState> state,
                                        TemplateContext variables);

// The CSRF token of a browser request: the login manager's authenticator's
// token of the session cookie's value, so it is bound to the browser session.
std::string csrf_token(const http::Headers& headers, const server::auth::LoginManager& login);

// 302 to host_prefix + "/.auth?from=" and the percent-encoded `return_to`,
// where the sign-in page sends the browser back after sign-in.
http::Response sign_in_first(std::string_view host_prefix, std::string_view return_to);

// 400 JSON {"error":…,"error_description":…} with "cache-control" "no-store".
http::Response oauth_error(const server::auth::OAuthError& error);

// Every byte other than an ASCII letter or digit as "%" and two upper-case
// hexadecimal digits: the encoding of values in the sign-in server's
// redirects.
std::string percent_encode(std::string_view text);

}  // namespace tw::server::handlers::oauth
