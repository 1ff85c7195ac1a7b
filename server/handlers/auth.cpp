/*
 * Serves the sign-in page, handles its submitted form and ends browser sessions. Page reads,
 * password checks and revocations are passed to run_blocking and awaited, so the coroutines do not
 * do that work themselves. A sign-in turns the form fields into one job whose variant result
 * selects a JSON error, a 500 or the session cookie. Sign-in and logout derive the cookie name and
 * path from the same host and prefix, which is how logout finds and clears what sign-in set.
 */
#include "server/handlers/auth.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <variant>

#include "server-common/strict_json.hpp"
#include "server-common/unicode.hpp"
#include "server/async/blocking.hpp"
#include "server/auth/browser_sessions.hpp"
#include "server/auth/form.hpp"
#include "server/auth/login.hpp"
#include "server/state.hpp"
#include "server/template.hpp"

namespace tw::server::handlers::auth {

namespace cookie = server::auth::cookie;
namespace form = server::auth::form;
using server::auth::LoginManager;

namespace {

constexpr std::array<std::string_view, 4> kLoginForm{"username", "password", "rememberMe", "from"};

constexpr std::string_view kLocked = "Too many failed attempts \u2014 please wait and try again";

// What the credential check of one sign-in came to.
enum class Refusal { Locked, Invalid };
using SignInOutcome =
    std::variant<Refusal, server::auth::BrowserSessionToken, server::auth::TokenError>;

// The lockout, the password check and the session, in one blocking job: the
// session store writes its file. The attempt is counted before the password
// is checked and given back when it was right.
SignInOutcome check_and_sign_in(LoginManager& login, const std::string& username,
                                const std::string& password, bool remember) {
    auto attempt = login.lockout().try_attempt();
    if (!attempt) return Refusal::Locked;
    // Returning here leaves the attempt counted, so wrong credentials use up the allowance. A
    // session that fails to issue further down does not, as the attempt has been given back by
    // then.
    if (!login.credentials().verify(username, password)) return Refusal::Invalid;
    login.lockout().give_back(*attempt);
    auto issued = login.issue_session_with_provider(username, remember, std::nullopt);
    if (!issued) return issued.error();
    return std::move(*issued);
}

// Used for both setting and clearing, because a browser replaces a cookie only when name, domain
// and path agree. A prefix of "/notes" gives the path "/notes/".
cookie::CookieSettings cookie_settings(const http::Request& request, std::string_view prefix,
                                       std::int64_t max_age) {
    return cookie::CookieSettings{
        .max_age = max_age,
        .path = std::string(prefix) + "/",
        .same_site = "Lax",
        .http_only = true,
        .secure = cookie::is_secure_request(request.headers),
    };
}

}  // namespace

http::Response authentication_not_enabled() {
    return http::Response::text(403, "Authentication not enabled");
}

// Sent with status 200, so the client has to read the `status` field to notice the failure.
http::Response json_error(std::string_view message) {
    common::json::Json body;
    body["status"] = "error";
    body["error"] = message;
    return http::Response::text(200, common::json::to_compact(body), "application/json");
}

void append_cookie(http::Headers& headers, std::string_view name, std::string_view value,
                   const cookie::CookieSettings& settings) {
    std::string text = cookie::set_cookie_value(name, value, settings);
    // A cookie whose text cannot be written as a header is left out, and the response goes out
    // without it.
    if (http::is_writable_header_value(text)) headers.add("Set-Cookie", text);
}

std::string redirect_target(std::string_view from, std::string_view host_prefix) {
    // Accepts only a path on this host: "/page" passes, while "//host" and "/\host" do not, since
    // browsers take both as the start of another host. The size test comes first so that from[1]
    // is not read for a lone "/".
    const bool local =
        from.starts_with('/') && (from.size() == 1 || (from[1] != '/' && from[1] != '\\'));
    const bool printable = std::ranges::all_of(from, [](char c) {
        // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would be negative
        // and fail the comparison.
        const auto byte = static_cast<unsigned char>(c);
        // Refuses control characters, spaces and DEL. Browsers drop tabs and line breaks from
        // URLs, so a slash, a tab and another slash would otherwise turn into "//" after the check
        // above.
        return byte >= 0x21 && byte != 0x7F;
    });
    if (local && printable) return std::string(from);
    return std::string(host_prefix) + "/";
}

std::string render_auth_page(std::string_view template_bytes, const AuthPageValues& values) {
    std::string source = common::unicode::to_valid_utf8_lossy(template_bytes);
    // The day count is capped before the cast, since a larger unsigned value would come out
    // negative.
    TemplateContext context{
        {"host_prefix", TemplateValue(values.host_prefix)},
        {"space_name", TemplateValue(values.space_name)},
        {"encryption_salt", TemplateValue(values.encryption_salt)},
        {"remember_me_days", TemplateValue(static_cast<std::int64_t>(
                                 std::min<std::uint64_t>(values.remember_me_days, INT64_MAX)))},
        {"account_managed", TemplateValue(values.account_managed ? "true" : "false")},
    };
    // A parse error is carried over into the render result, so the one branch below handles both
    // kinds of failure.
    auto parsed = Template::parse(source);
    auto rendered =
        parsed ? parsed->render(context)
               : std::expected<std::string, TemplateError>(std::unexpected(parsed.error()));
    if (!rendered) {
        spdlog::error("auth.html template render failed: {}", rendered.error().message);
        // The page is still delivered, but as the converted source with its placeholders unfilled.
        return source;
    }
    return std::move(*rendered);
}

http::Task<http::Response> handle_auth_get(std::shared_ptr<const ServerState> state,
                                           http::Request&) {
    if (!state->login) co_return authentication_not_enabled();
    common::SpaceHandle bundle = state->bundle;
    if (!bundle) co_return http::Response::text(404, "Auth page not found");
    auto job = [bundle] { return bundle->read_file(".client/auth.html"); };
    auto read = co_await async::run_blocking(std::move(job));
    // Two layers can fail, the job itself and the read inside it; both end as the same 404.
    if (!read || !*read) co_return http::Response::text(404, "Auth page not found");

    const LoginManager& login = *state->login;
    // The division yields whole days and rounds down: 36 hours become 1 day, and anything under 24
    // hours becomes 0.
    AuthPageValues values{
        .host_prefix = login.host_prefix(),
        .space_name = state->boot_config.space_name,
        .encryption_salt = login.authenticator().encryption_salt(),
        .remember_me_days = login.settings().remember_me_hours / 24,
        .account_managed = state->boot_config.account_managed,
    };
    co_return http::Response::text(200, render_auth_page((*read)->data, values), "text/html");
}

http::Task<http::Response> handle_auth_post(std::shared_ptr<const ServerState> state,
                                            http::Request& request) {
    // The form is read before the login check, so a form error is returned ahead of the 403 for
    // disabled authentication.
    auto fields = co_await form::read_form(request, kLoginForm);
    if (!fields) co_return std::move(fields.error());
    if (!state->login) co_return authentication_not_enabled();
    std::shared_ptr<LoginManager> login = state->login;

    std::string username = fields->value_or_empty("username");
    std::string password = fields->value_or_empty("password");
    if (username.empty() || password.empty())
        co_return json_error("Please enter a username and password");
    // Any non-empty value counts as ticked, even "false" or "0".
    const bool remember = !fields->value_or_empty("rememberMe").empty();

    // The job owns its strings and shares ownership of the login manager, so it does not depend on
    // this coroutine's locals.
    auto job = [login, username, password = std::move(password), remember] {
        return check_and_sign_in(*login, username, password, remember);
    };
    auto outcome = co_await async::run_blocking(std::move(job));
    // This is a failure of the job itself, as opposed to a Refusal or TokenError that it returned.
    if (!outcome) co_return http::Response::text(500, "Internal server error");
    if (const auto* refusal = std::get_if<Refusal>(&*outcome)) {
        // An unknown user name and a wrong password get the same text, so the reply does not tell
        // which one was wrong.
        co_return json_error(*refusal == Refusal::Locked ? kLocked
                                                         : "Invalid username and/or password");
    }
    if (const auto* error = std::get_if<server::auth::TokenError>(&*outcome)) {
        spdlog::error("failed to mint session JWT: {}", error->message());
        co_return http::Response::text(500, "Internal server error");
    }
    // The other two alternatives have returned by now, so std::get cannot throw.
    const auto& session = std::get<server::auth::BrowserSessionToken>(*outcome);

    common::json::Json body;
    body["status"] = "ok";
    body["redirect"] = redirect_target(fields->value_or_empty("from"), login->host_prefix());
    http::Response response =
        http::Response::text(200, common::json::to_compact(body), "application/json");
    const std::string& prefix = login->cookie_prefix();
    // Capped because the cookie's age is signed: a lifetime above INT64_MAX would turn negative,
    // and a browser expires such a cookie at once.
    const auto max_age = static_cast<std::int64_t>(
        std::min<std::uint64_t>(session.lifetime, static_cast<std::uint64_t>(INT64_MAX)));
    const auto settings = cookie_settings(request, prefix, max_age);
    const std::string host = cookie::request_host(request.headers);
    append_cookie(response.headers, cookie::scoped_auth_cookie_name(host, prefix), session.token,
                  settings);
    if (remember) append_cookie(response.headers, "refreshLogin", "true", settings);
    co_return response;
}

http::Task<http::Response> handle_logout(std::shared_ptr<const ServerState> state,
                                         http::Request& request) {
    // Checked before anything is revoked or cleared, so a refused request changes no session.
    if (!server::auth::browser_sessions::logout_allowed(request.headers)) {
        co_return http::Response::text(403, "Cross-origin logout refused");
    }
    std::shared_ptr<LoginManager> login = state->login;
    // Without a login manager the state's prefix stands in for both values, and logout still
    // clears the cookies and redirects.
    const std::string host_prefix = login ? login->host_prefix() : state->host_prefix;
    const std::string cookie_prefix = login ? login->cookie_prefix() : state->host_prefix;
    const std::string host = cookie::request_host(request.headers);
    const std::string name = cookie::scoped_auth_cookie_name(host, cookie_prefix);

    if (login) {
        // A request without the session cookie has nothing to revoke and goes straight on to
        // clearing.
        if (auto token = cookie::cookie_value(request.headers, name)) {
            auto job = [login, token = std::move(*token)] {
                return login->authenticator().revoke_browser_jwt(token);
            };
            auto revoked = co_await async::run_blocking(std::move(job));
            // Covers a failed job as well as a failed revocation. Returning before the cookies are
            // cleared leaves the token with the browser, so the sign-out can be tried again
            // instead of seeming done while the session lives on.
            if (!revoked || !*revoked) {
                spdlog::error("could not revoke browser session: {}",
                              revoked ? revoked->error().text : revoked.error().message());
                co_return http::Response::text(500, "Could not sign out");
            }
        }
    }

    // An age of 0 makes the browser delete the cookie.
    const auto clear = cookie_settings(request, cookie_prefix, 0);
    http::Response response = http::Response::empty(302);
    response.headers.set("Location", host_prefix + "/.auth");
    append_cookie(response.headers, name, "", clear);
    append_cookie(response.headers, "refreshLogin", "", clear);
    co_return response;
}

}  // namespace tw::server::handlers::auth
