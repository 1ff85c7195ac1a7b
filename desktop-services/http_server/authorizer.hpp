// The desktop's request authorizer: one per open space, shared by the space
// server state and the desktop front. Admits a request under "/." by the
// space's bearer token, a signed file URL or the space's cookie.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/auth/authorizer.hpp"

namespace tw::server {
struct ServerState;
}

namespace tw::desktop::http_server {

class AppAuthorizer final : public server::auth::RequestAuthorizer {
  public:
    // Signing key of signed file URLs; kept in memory only.
    using Key = std::array<unsigned char, 32>;
    // Current Unix time in whole seconds; nullopt for a clock before 1970.
    using UnixClock = std::function<std::optional<std::uint64_t>()>;

    // An authorizer for `token` with a fresh key from the operating system's
    // random source; fails only when the random source does.
    static std::expected<std::shared_ptr<AppAuthorizer>, std::string> create(std::string token);

    AppAuthorizer(std::string token, const Key& key, UnixClock clock = system_unix_time);
    AppAuthorizer(const AppAuthorizer&) = delete;
    AppAuthorizer& operator=(const AppAuthorizer&) = delete;

    static std::optional<std::uint64_t> system_unix_time();

    // Sets the cookie name to "tw-auth-{port}" the first time; later calls
    // change nothing.
    void set_port(std::uint16_t port);
    // The cookie name, once set_port was called.
    std::optional<std::string> cookie_name() const;

    // A path that does not begin with "/." gets a grant with neither user nor
    // level (the access policy decides). Under "/.": Denied when the token is
    // empty; else a grant at level 2 for a GET of "/.fs…" with a fresh valid
    // signature ("sig=" and "exp=" in the query), for "Authorization: Bearer
    // {token}", or for the space's cookie carrying the percent-encoded token;
    // Denied otherwise. Tokens and signatures are compared in constant time.
    // A request whose bearer token the listener has already matched
    // (AuthRequest::bearer_checked) counts as carrying "Bearer {token}".
    server::auth::AuthOutcome authorize(const server::auth::AuthRequest& request) const override;

    // Whether `token` is this authorizer's token (compared in constant time).
    bool holds_token(std::string_view token) const { return equals_token(token); }

  private:
    bool signature_grants(const server::auth::AuthRequest& request) const;
    bool bearer_grants(const server::auth::AuthRequest& request) const;
    bool cookie_grants(const server::auth::AuthRequest& request) const;
    bool equals_token(std::string_view candidate) const;

    const std::string token_;
    const Key key_;
    const UnixClock clock_;

    std::once_flag cookie_once_;
    std::atomic<bool> cookie_set_{false};
    std::string cookie_name_;  // written once, before cookie_set_ is raised
};

// The shared state of a desktop space server: `fields` with the desktop's
// access control installed. A desktop space is never served without an
// authorizer (a server without one would admit every caller at write level),
// so `authorizer` is required and a null one is refused; the access policy
// becomes AuthorizedPolicy.
std::expected<std::shared_ptr<const server::ServerState>, std::string> make_desktop_server_state(
    server::ServerState fields, std::shared_ptr<const server::auth::RequestAuthorizer> authorizer);

}  // namespace tw::desktop::http_server
