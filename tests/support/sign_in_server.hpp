// A space server state with a sign-in server, for tests of the sign-in
// endpoints without a socket: the user "alice" (password "pw"), stateless
// browser tokens, a one-line consent template that prints its variables, and
// a request authoriser that admits a request by its browser cookie alone.
#pragma once

#include <memory>
#include <string>

#include "server/auth/login.hpp"
#include "server/http/message.hpp"
#include "server/state.hpp"

namespace tw::test {

struct SignInServer {
    // The Host header every request of the test carries.
    static constexpr std::string_view kHost = "127.0.0.1:3000";

    explicit SignInServer(std::string host_prefix = "");

    std::shared_ptr<server::auth::LoginManager> login;
    std::shared_ptr<const server::ServerState> state;
    // "auth_127_0_0_1_3000=<browser token of alice>"
    std::string cookie;

    // A request with the Host header; with the cookie when `signed_in`, and
    // for a POST, the form content type.
    server::http::Request request(std::string method, std::string target, bool signed_in,
                                  std::string form_body = {}) const;
    // The CSRF token of the signed-in browser.
    std::string csrf() const;
};

}  // namespace tw::test
