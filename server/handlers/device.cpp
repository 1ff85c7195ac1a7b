#include "server/handlers/device.hpp"

#include <array>

#include "server/auth/form.hpp"
#include "server/handlers/auth.hpp"

namespace tw::server::handlers::device {

namespace form = server::auth::form;

constexpr std::array<std::string_view, 2> kCodeRequest{"client_id", "device_name"};
constexpr std::array<std::string_view, 3> kVerification{"user_code", "csrf_token", "decision"};

http::Task<http::Response> issue(std::shared_ptr<const ServerState>, http::Request& request) {
    auto fields = co_await form::read_form(request, kCodeRequest);
    if (!fields) co_return std::move(fields.error());
    co_return auth::authentication_not_enabled();
}

http::Task<http::Response> verify(std::shared_ptr<const ServerState>, http::Request& request) {
    auto fields = form::read_query(request, kVerification);
    if (!fields) co_return std::move(fields.error());
    co_return auth::authentication_not_enabled();
}

http::Task<http::Response> decide(std::shared_ptr<const ServerState>, http::Request& request) {
    auto fields = co_await form::read_form(request, kVerification);
    if (!fields) co_return std::move(fields.error());
    co_return http::Response::empty(403);
}

}  // namespace tw::server::handlers::device
