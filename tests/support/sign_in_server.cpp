/*
 * Builds a server state whose one user is alice and makes requests that speak for her. The
 * constructor creates the login manager first, because the authorizer, the state and the session
 * all draw on it, then issues a session and keeps it as a name=value cookie pair. request()
 * attaches that pair and csrf() derives its token from the value part, so both belong to the same
 * session.
 */
#include "support/sign_in_server.hpp"

#include <stdexcept>

#include "server/auth/authorizer.hpp"
#include "server/auth/cookie.hpp"
#include "server/auth/tokens.hpp"
#include "support/memory_space.hpp"

namespace tw::test {

namespace {

namespace auth = server::auth;

class AliceOnly final : public auth::Credentials {
  public:
    bool verify(std::string_view username, std::string_view password) const override {
        return username == "alice" && password == "pw";
    }
    std::expected<void, std::string> record_login(std::string_view) const override { return {}; }
};

// Admits a request that carries a valid browser cookie of the login manager
// and no "authorization" header, naming its user.
class CookieAuthorizer final : public auth::RequestAuthorizer {
  public:
    explicit CookieAuthorizer(const auth::LoginManager& login) : login_(login) {}

    auth::AuthOutcome authorize(const auth::AuthRequest& request) const override {
        if (request.headers.contains("authorization")) return auth::AuthOutcome::denied();
        // The name comes from the request's Host header and the manager's prefix, the same inputs
        // the constructor uses when it builds `cookie`. A request therefore has to carry Host for
        // its cookie to be found.
        const std::string name = auth::cookie::scoped_auth_cookie_name(
            auth::cookie::request_host(request.headers), login_.cookie_prefix());
        auto token = auth::cookie::cookie_value(request.headers, name);
        if (!token) return auth::AuthOutcome::denied();
        auto claims = login_.verify_browser_session(*token);
        if (!claims) return auth::AuthOutcome::denied();
        return auth::AuthOutcome::granted(
            {.user = claims->username, .detail = std::nullopt, .level = std::nullopt});
    }

  private:
    // Borrowed, not owned. The server state that holds this authorizer also holds a shared pointer
    // to the manager, which keeps the reference valid.
    const auth::LoginManager& login_;
};

}  // namespace

SignInServer::SignInServer(std::string host_prefix) {
    auth::LoginManager::Parts parts;
    parts.settings.host_prefix = host_prefix;
    // Must equal the prefix used for the name of `cookie` below, or the authorizer would look for
    // a cookie that the requests do not carry.
    parts.settings.cookie_prefix = host_prefix;
    parts.authenticator = std::make_shared<auth::Authenticator>("test secret", "salt");
    parts.credentials = std::make_shared<AliceOnly>();
    auto made = auth::LoginManager::create(std::move(parts));
    if (!made) throw std::runtime_error(made.error());
    login = *made;

    auto bundle = std::make_shared<MemorySpace>();
    bundle->put(".client/authorize.html",
                "{% if device_flow %}device {{ user_code }} {{ device_name }}"
                "{% else %}app {{ device_name }} {{ state }}{% endif %}"
                " user={{ username }} csrf={{ csrf_token }}");
    server::ServerState fields;
    fields.bundle = bundle;
    fields.host_prefix = host_prefix;
    fields.login = login;
    fields.authorizer = std::make_shared<CookieAuthorizer>(*login);
    state = std::make_shared<const server::ServerState>(std::move(fields));

    // The manager issues the session without being given a password, so a test can send signed-in
    // requests before it has run any sign-in endpoint.
    auto token = login->issue_session_with_provider("alice", false, std::nullopt);
    if (!token) throw std::runtime_error(token.error().message());
    cookie = auth::cookie::scoped_auth_cookie_name(kHost, host_prefix) + "=" + token->token;
}

server::http::Request SignInServer::request(std::string method, std::string target, bool signed_in,
                                            std::string form_body) const {
    server::http::Request request =
        server::http::Request::make(std::move(method), std::move(target), form_body);
    request.body_limit = 65536;
    request.headers.set("Host", kHost);
    if (signed_in) request.headers.set("Cookie", cookie);
    if (request.method == "POST") {
        request.headers.set("Content-Type", "application/x-www-form-urlencoded");
    }
    return request;
}

std::string SignInServer::csrf() const {
    // Cuts at the first '=' only, so a token that contains '=' itself stays whole: "name=abc="
    // gives "abc=".
    return login->authenticator().csrf_token(cookie.substr(cookie.find('=') + 1));
}

}  // namespace tw::test
