#include "server/handlers/oauth.hpp"

#include <array>

#include "server/auth/form.hpp"
#include "server/handlers/auth.hpp"

namespace tw::server::handlers::oauth {

namespace form = server::auth::form;

constexpr std::array<std::string_view, 7> kAuthorizeParams{
    "client_id",      "response_type",         "redirect_uri", "state",
    "code_challenge", "code_challenge_method", "device_name"};
constexpr std::array<std::string_view, 7> kAuthorizeDecision{
    "client_id",   "redirect_uri", "state",   "code_challenge",
    "device_name", "csrf_token",   "decision"};
constexpr std::array<std::string_view, 7> kTokenRequest{
    "grant_type",   "device_code",   "code",     "code_verifier",
    "redirect_uri", "refresh_token", "client_id"};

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
