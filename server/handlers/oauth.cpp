#include "server/handlers/oauth.hpp"

#include <spdlog/spdlog.h>

#include <array>

#include "server-common/strict_json.hpp"
#include "server-common/unicode.hpp"
#include "server/async/blocking.hpp"
#include "server/auth/codes.hpp"
#include "server/auth/form.hpp"
#include "server/handlers/auth.hpp"
#include "server/state.hpp"

namespace tw::server::handlers::oauth {

namespace form = server::auth::form;

namespace {

constexpr std::array<std::string_view, 7> kAuthorizeParams{
    "client_id",      "response_type",         "redirect_uri", "state",
    "code_challenge", "code_challenge_method", "device_name"};
constexpr std::array<std::string_view, 7> kAuthorizeDecision{
    "client_id",   "redirect_uri", "state",   "code_challenge",
    "device_name", "csrf_token",   "decision"};
constexpr std::array<std::string_view, 7> kTokenRequest{
    "grant_type",   "device_code",   "code",     "code_verifier",
    "redirect_uri", "refresh_token", "client_id"};

constexpr std::string_view kConsentTemplate = ".client/authorize.html";

}  // namespace

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::optional<std::string> check_params(const AuthorizeParams& params) {
    if (params.client_id != "tarnwick-app") return "unknown client_id";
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
    auto job = [bundle = state->bundle]() -> std::optional<common::Bytes> {
        if (!bundle) return std::nullopt;
        auto file = bundle->read_file(kConsentTemplate);
        if (!file) return std::nullopt;
        return std::move(file->data);
    };
    auto read = co_await async::run_blocking(std::move(job));
    if (!read || !*read) co_return http::Response::text(404, "Consent page not found");

    const std::string source = common::unicode::to_valid_utf8_lossy(**read);
    auto page = Template::parse(source);
    auto rendered = page ? page->render(variables) : std::unexpected(page.error());
    if (!rendered) {
        spdlog::error("authorize.html template render failed: {}", rendered.error().message);
        co_return http::Response::text(500, "Consent page failed to render");
    }
    http::Response response =
        http::Response::text(200, std::move(*rendered), "text/html; charset=utf-8");
    response.headers.set("cache-control", "no-store");
    response.headers.set("referrer-policy", "no-referrer");
    co_return response;
}

http::Task<http::Response> handle_authorize_get(std::shared_ptr<const ServerState>,
                                                http::Request& request) {
    auto fields = form::read_query(request, kAuthorizeParams);
    if (!fields) co_return std::move(fields.error());
    co_return auth::authentication_not_enabled();
}

http::Task<http::Response> handle_authorize_post(std::shared_ptr<const ServerState>,
                                                 http::Request& request) {
    auto fields = co_await form::read_form(request, kAuthorizeDecision);
    if (!fields) co_return std::move(fields.error());
    co_return auth::authentication_not_enabled();
}

http::Task<http::Response> handle_token(std::shared_ptr<const ServerState>,
                                        http::Request& request) {
    auto fields = co_await form::read_form(request, kTokenRequest);
    if (!fields) co_return std::move(fields.error());
    co_return auth::authentication_not_enabled();
}

}  // namespace tw::server::handlers::oauth
