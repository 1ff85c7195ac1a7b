#include "desktop-backend/listener_guard.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <string_view>
#include <utility>

#include "server/auth/authorizer.hpp"

namespace tw::backend::guard {

namespace http = tw::server::http;

namespace {

// Exactly "Bearer {token}", without revealing through timing how much of the
// token matched.
bool bearer_matches(std::string_view value, const std::string& token) {
    auto sent = tw::server::auth::bearer_credentials(value);
    if (!sent || sent->size() != token.size()) return false;
    return CRYPTO_memcmp(sent->data(), token.data(), token.size()) == 0;
}

// The status refusing `request`, or 0 when it passes.
int refusal(const GuardState& state, const http::Request& request) {
    auto authorization = request.headers.get("authorization");
    if (!authorization || !bearer_matches(*authorization, state.token)) return 401;
    if (auto origin = request.headers.get("origin");
        origin && (!http::is_safe_header_value(*origin) || *origin != state.origin)) {
        return 403;
    }
    if (auto site = request.headers.get("sec-fetch-site"); site && *site == "cross-site")
        return 403;
    return 0;
}

}  // namespace

GuardState guard_state(std::string token, std::uint16_t port, bool marks_bearer) {
    return GuardState{std::move(token), fmt::format("http://127.0.0.1:{}", port), marks_bearer};
}

// A passed request goes on to `next` directly, without a frame of its own.
http::Task<http::Response> authorize(const GuardState& state, http::Request& request,
                                     const http::Handler& next) {
    if (const int status = refusal(state, request))
        return http::ready(http::Response::empty(status));
    if (state.marks_bearer) request.bearer_checked = true;
    return next(request);
}

http::Handler guarded(GuardState state, http::Handler inner) {
    return [state = std::make_shared<const GuardState>(std::move(state)), inner = std::move(inner)](
               http::Request& request) { return authorize(*state, request, inner); };
}

}  // namespace tw::backend::guard
