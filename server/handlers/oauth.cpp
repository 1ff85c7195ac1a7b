/*
 * Carries out the authorisation-code sign-in with PKCE, and serves refresh and device-code grants
 * at the same token endpoint. The GET handler checks the parameters, identifies the signed-in user
 * and renders the consent page; the POST handler repeats those checks on the submitted form,
 * compares the CSRF token and redirects with a code or a refusal. The client then redeems the code
 * in the token handler. Nothing is kept here between these requests: the parameters travel through
 * the browser, while codes, devices and tokens belong to the login manager reached through the
 * server state.
 */
#include "server/handlers/oauth.hpp"

#include <spdlog/spdlog.h>

#include <array>

#include "server-common/strict_json.hpp"
#include "server-common/unicode.hpp"
#include "server/async/blocking.hpp"
#include "server/auth/authorizer.hpp"
#include "server/auth/codes.hpp"
#include "server/auth/cookie.hpp"
#include "server/auth/device_store.hpp"
#include "server/auth/form.hpp"
#include "server/auth/login.hpp"
#include "server/auth/tokens.hpp"
#include "server/handlers/auth.hpp"
#include "server/handlers/device.hpp"
#include "server/state.hpp"

namespace tw::server::handlers::oauth {

namespace cookie = server::auth::cookie;
namespace form = server::auth::form;

namespace {

// The keys read from the GET query. The POST list below has no response_type or
// code_challenge_method, because that handler fills in both as constants.
constexpr std::array<std::string_view, 7> kAuthorizeParams{
    "client_id",      "response_type",         "redirect_uri", "state",
    "code_challenge", "code_challenge_method", "device_name"};
constexpr std::array<std::string_view, 7> kAuthorizeDecision{
    "client_id",   "redirect_uri", "state",   "code_challenge",
    "device_name", "csrf_token",   "decision"};
// One list serves all three grants, so a request normally carries only some of these keys; the
// missing ones are read as empty strings.
constexpr std::array<std::string_view, 7> kTokenRequest{
    "grant_type",   "device_code",   "code",     "code_verifier",
    "redirect_uri", "refresh_token", "client_id"};

constexpr std::string_view kConsentTemplate = ".client/authorize.html";
constexpr std::string_view kAnApplication = "An application";
// check_params accepts only this client, so only it can reach the consent page or obtain a code.
// The token endpoint also takes kCliClient, for the refresh and device grants.
constexpr std::string_view kAppClient = "tarnwick-app";
constexpr std::string_view kCliClient = "tarnwick-cli";
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

}  // namespace

http::Response sign_in_first(std::string_view host_prefix, std::string_view return_to) {
    http::Response response = http::Response::empty(302);
    // return_to is encoded as a whole, since an '&' in its query would otherwise end the "from"
    // value. For example, "/.auth/authorize?state=a" becomes "%2F%2Eauth%2Fauthorize%3Fstate%3Da".
    response.headers.set("location",
                         std::string(host_prefix) + "/.auth?from=" + percent_encode(return_to));
    return response;
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Only a lower bound: each encoded byte takes three characters, so the string may still have
    // to grow.
    out.reserve(text.size());
    for (char ch : text) {
        // char may be signed. Without the cast, a byte from 0x80 up could be negative and c >> 4
        // would index before the start of kHex.
        const auto c = static_cast<unsigned char>(ch);
        const bool keep =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (keep) {
            out += ch;
        } else {
            // The high four bits pick the first digit and the low four the second: '/' is 0x2F, so
            // the indexes are 2 and 15 and the result is "%2F". A multi-byte UTF-8 character
            // yields one such group per byte.
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// Both handlers call this before any redirect, so a failed check is answered as plain text and
// never sent to a redirect_uri that has not passed.
std::optional<std::string> check_params(const AuthorizeParams& params) {
    if (params.client_id != kAppClient) return "unknown client_id";
    if (params.response_type != "code") return "response_type must be 'code'";
    if (params.code_challenge_method != "S256") return "code_challenge_method must be 'S256'";
    if (params.code_challenge.empty()) return "code_challenge is required";
    if (!server::auth::oauth::validate_redirect_uri(params.redirect_uri)) {
        return "redirect_uri must be http://127.0.0.1:<port>/<path>";
    }
    return std::nullopt;
}

http::Response oauth_error(const server::auth::OAuthError& error) {
    common::json::Json body;
    body["error"] = error.error();
    body["error_description"] = error.description();
    http::Response response =
        http::Response::text(400, common::json::to_compact(body), "application/json");
    response.headers.set("cache-control", "no-store");
    return response;
}

http::Task<http::Response> consent_page(std::shared_ptr<const ServerState> state,
                                        TemplateContext variables) {
    // Runs on the blocking pool with its own copy of the bundle handle. A server without a bundle
    // and a file that cannot be read both give nullopt.
    auto job = [bundle = state->bundle]() -> std::optional<common::Bytes> {
        if (!bundle) return std::nullopt;
        auto file = bundle->read_file(kConsentTemplate);
        if (!file) return std::nullopt;
        return std::move(file->data);
    };
    auto read = co_await async::run_blocking(std::move(job));
    // The outer value is the outcome of run_blocking, the inner one that of the job; both must be
    // present before the double dereference below.
    if (!read || !*read) co_return http::Response::text(404, "Consent page not found");

    const std::string source = common::unicode::to_valid_utf8_lossy(**read);
    auto page = Template::parse(source);
    // A parse error is carried over into rendered, so parsing and rendering failures share the log
    // line and the 500 below.
    auto rendered = page ? page->render(variables) : std::unexpected(page.error());
    if (!rendered) {
        spdlog::error("authorize.html template render failed: {}", rendered.error().message);
        co_return http::Response::text(500, "Consent page failed to render");
    }
    http::Response response =
        http::Response::text(200, std::move(*rendered), "text/html; charset=utf-8");
    // The page can hold a CSRF token, so it must not be cached. Its address can carry the client's
    // state and challenge, which no-referrer keeps out of Referer headers.
    response.headers.set("cache-control", "no-store");
    response.headers.set("referrer-policy", "no-referrer");
    co_return response;
}

// Both session_username and csrf_token read the cookie through this function, so the CSRF token is
// derived from the same value that was verified as the session.
std::string session_cookie(const http::Headers& headers, const server::auth::LoginManager& login) {
    const std::string host = cookie::request_host(headers);
    auto value =
        cookie::cookie_value(headers, cookie::scoped_auth_cookie_name(host, login.cookie_prefix()));
    return value ? std::move(*value) : std::string();
}

std::optional<std::string> session_username(const ServerState& state, const http::Headers& headers,
                                            std::string_view path,
                                            std::optional<std::string_view> query) {
    if (!state.login) return std::nullopt;
    if (!state.login->verify_browser_session(session_cookie(headers, *state.login))) {
        return std::nullopt;
    }
    // The session check only answers yes or no. The user's name comes from the authoriser's grant,
    // so both must be present.
    if (!state.authorizer) return std::nullopt;
    // Only the browser's cookies may identify the user here: a bearer token
    // sent along must not turn into a consent.
    http::Headers cookies_only = headers;
    cookies_only.remove("authorization");
    // The question is about a GET even when the POST handler asks; that handler passes no query,
    // because its parameters are in the form.
    const server::auth::AuthRequest asked{
        .method = "GET", .path = path, .headers = cookies_only, .query = query};
    server::auth::AuthOutcome outcome = state.authorizer->authorize(asked);
    if (outcome.is_denied()) return std::nullopt;
    return outcome.grant().user;
}

// Computed anew when the page is rendered and again when the decision arrives, with nothing stored
// here. If the session cookie changes in between, the submitted token is compared with one derived
// from the new cookie.
std::string csrf_token(const http::Headers& headers, const server::auth::LoginManager& login) {
    return login.authenticator().csrf_token(session_cookie(headers, login));
}

http::Task<http::Response> handle_authorize_get(std::shared_ptr<const ServerState> state,
                                                http::Request& request) {
    auto fields = form::read_query(request, kAuthorizeParams);
    if (!fields) co_return std::move(fields.error());
    if (!state->login) co_return auth::authentication_not_enabled();
    server::auth::LoginManager& login = *state->login;

    AuthorizeParams params{
        .client_id = fields->value_or_empty("client_id"),
        .response_type = fields->value_or_empty("response_type"),
        .redirect_uri = fields->value_or_empty("redirect_uri"),
        .state = fields->value_or_empty("state"),
        .code_challenge = fields->value_or_empty("code_challenge"),
        .code_challenge_method = fields->value_or_empty("code_challenge_method"),
        .device_name = fields->value_or_empty("device_name"),
    };
    if (auto message = check_params(params)) co_return http::Response::text(400, *message);

    // The query is passed on as received, not rebuilt from params, so the browser comes back from
    // sign-in with the same request.
    const std::string raw_query = request.query.value_or("");
    auto username = session_username(*state, request.headers, "/.auth/authorize", raw_query);
    if (!username) {
        co_return sign_in_first(login.host_prefix(),
                                login.host_prefix() + "/.auth/authorize?" + raw_query);
    }

    // The request values are handed to the template so that the form can send them back.
    // response_type and code_challenge_method are left out, as check_params lets only one value of
    // each through.
    TemplateContext variables{
        {"host_prefix", login.host_prefix()},
        {"space_name", state->boot_config.space_name},
        {"username", *username},
        {"device_name",
         params.device_name.empty() ? std::string(kAnApplication) : params.device_name},
        {"client_id", params.client_id},
        {"redirect_uri", params.redirect_uri},
        {"state", params.state},
        {"code_challenge", params.code_challenge},
        {"csrf_token", csrf_token(request.headers, login)},
        {"device_flow", false},
    };
    co_return co_await consent_page(state, std::move(variables));
}

http::Task<http::Response> handle_authorize_post(std::shared_ptr<const ServerState> state,
                                                 http::Request& request) {
    auto fields = co_await form::read_form(request, kAuthorizeDecision);
    if (!fields) co_return std::move(fields.error());
    if (!state->login) co_return auth::authentication_not_enabled();
    server::auth::LoginManager& login = *state->login;

    // These values come back from the browser and could differ from what the GET checked, so they
    // are checked again. The two constants are the only values check_params accepts for those
    // fields.
    AuthorizeParams params{
        .client_id = fields->value_or_empty("client_id"),
        .response_type = "code",
        .redirect_uri = fields->value_or_empty("redirect_uri"),
        .state = fields->value_or_empty("state"),
        .code_challenge = fields->value_or_empty("code_challenge"),
        .code_challenge_method = "S256",
        .device_name = {},
    };
    if (auto message = check_params(params)) co_return http::Response::text(400, *message);

    auto username = session_username(*state, request.headers, "/.auth/authorize", std::nullopt);
    // No detour through sign-in as in the GET: the return address could carry only a query, and
    // this request's fields are in its body.
    if (!username) co_return http::Response::text(401, "Not signed in");
    // Comes after the session check, so the expected token is derived from a verified cookie. The
    // constant-time comparison keeps the duration from showing how much of a token matched.
    if (!server::auth::oauth::constant_time_equal(fields->value_or_empty("csrf_token"),
                                                  csrf_token(request.headers, login))) {
        co_return http::Response::text(400, "Invalid CSRF token");
    }

    // The redirect URI passed the loopback rule: printable ASCII without '#'.
    std::string location = params.redirect_uri;
    // The client's URI may already have a query: one ending in "/cb" continues with '?', one
    // ending in "/cb?x=1" with '&'. A '#' would have put the added parameters into the fragment,
    // where the client's server does not receive them.
    location += params.redirect_uri.find('?') == std::string::npos ? '?' : '&';
    // Anything but exactly "approve", including a missing decision, counts as a refusal.
    if (fields->value_or_empty("decision") == "approve") {
        // Records what the code was issued for; grant_user later passes the client, redirect URI
        // and verifier to consume() when the code is redeemed.
        const std::string code = login.codes().issue(server::auth::CodeGrant{
            .client_id = params.client_id,
            .redirect_uri = params.redirect_uri,
            .code_challenge = params.code_challenge,
            .username = *username,
        });
        // Encoding keeps each value whole: a state of "a&b" is sent as "a%26b" instead of starting
        // another parameter.
        location += "code=" + percent_encode(code) + "&state=" + percent_encode(params.state);
    } else {
        location += "error=access_denied&state=" + percent_encode(params.state);
    }
    http::Response response = http::Response::empty(302);
    response.headers.set("location", location);
    co_return response;
}

namespace {

// The user a token request proves, or its refusal as a complete answer.
std::expected<std::string, http::Response> grant_user(server::auth::LoginManager& login,
                                                      const form::Fields& fields) {
    using server::auth::OAuthError;
    const std::string client_id = fields.value_or_empty("client_id");
    // Checked before any grant is looked at, so an unknown client neither consumes a code nor
    // polls a device.
    if (client_id != kAppClient && client_id != kCliClient) {
        return std::unexpected(oauth_error(OAuthError::unauthorized_client()));
    }
    const std::string grant_type = fields.value_or_empty("grant_type");
    if (grant_type == "refresh_token") {
        auto user =
            login.verify_client_refresh_token(fields.value_or_empty("refresh_token"), client_id);
        if (!user) {
            return std::unexpected(oauth_error(OAuthError::invalid_grant(
                "refresh token is expired, revoked, or not a refresh token")));
        }
        return std::move(*user);
    }
    // A code request from kCliClient skips this branch and ends at unsupported_grant_type below.
    if (grant_type == "authorization_code" && client_id == kAppClient) {
        auto user = login.codes().consume(fields.value_or_empty("code"),
                                          fields.value_or_empty("code_verifier"),
                                          fields.value_or_empty("redirect_uri"), client_id);
        if (!user) return std::unexpected(oauth_error(user.error()));
        return std::move(*user);
    }
    if (grant_type == kDeviceGrant) {
        auto user = login.devices().poll(fields.value_or_empty("device_code"), client_id,
                                         server::auth::device::now());
        // The poll has its own error type, so its refusal goes through device_error_code and
        // device::error instead of oauth_error.
        if (!user) {
            return std::unexpected(device::error(server::auth::device_error_code(user.error())));
        }
        return std::move(*user);
    }
    return std::unexpected(oauth_error(OAuthError::unsupported_grant_type()));
}

}  // namespace

http::Task<http::Response> handle_token(std::shared_ptr<const ServerState> state,
                                        http::Request& request) {
    auto fields = co_await form::read_form(request, kTokenRequest);
    if (!fields) co_return std::move(fields.error());
    if (!state->login) co_return auth::authentication_not_enabled();
    server::auth::LoginManager& login = *state->login;

    auto username = grant_user(login, *fields);
    if (!username) co_return std::move(username.error());
    // All three grants meet here. grant_user has already limited client_id to the two known
    // clients.
    auto tokens = login.issue_client_tokens(*username, fields->value_or_empty("client_id"));
    if (!tokens) {
        // The cause goes only to the log; the client gets a general message.
        spdlog::error("failed to mint device tokens: {}", tokens.error().message());
        co_return http::Response::text(500, "Internal server error");
    }
    common::json::Json body;
    body["access_token"] = tokens->access_token;
    body["token_type"] = "Bearer";
    body["expires_in"] = tokens->expires_in;
    body["refresh_token"] = tokens->refresh_token;
    body["username"] = *username;
    http::Response response =
        http::Response::text(200, common::json::to_compact(body), "application/json");
    // The body holds usable credentials, so no cache may keep it.
    response.headers.set("cache-control", "no-store");
    co_return response;
}

}  // namespace tw::server::handlers::oauth
