// The sign-in server of tw-serve-space --login DIR: its users, its signing
// secret and its browser sessions live in DIR.
//
//   DIR/users.json     {"user name": "password", ...}, read once at start
//   DIR/secret         the token signing key: 32 random bytes made at mode
//                      0600 on the first start, kept for later starts
//   DIR/sessions.json  the browser sessions, rewritten at every sign-in and
//                      sign-out
//
// API requests pass with a valid access token as "Authorization: Bearer" or
// with the browser token of a live session in the auth cookie; the accounts
// list is the users of users.json.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "server/auth/authorizer.hpp"
#include "server/auth/identity.hpp"
#include "server/auth/login.hpp"

namespace tw::tools {

// Failed sign-ins allowed in one lockout window, and the window's length.
inline constexpr std::uint32_t kLockoutLimit = 10;
inline constexpr std::int64_t kLockoutPeriodMs = 300'000;

struct LoginServer {
    std::shared_ptr<server::auth::LoginManager> login;
    std::shared_ptr<const server::auth::RequestAuthorizer> authorizer;
    std::shared_ptr<const server::auth::IdentityResolver> identity;
};

// The sign-in server kept in `dir`; the text names the file that could not
// be read or made.
std::expected<LoginServer, std::string> open_login_server(const std::filesystem::path& dir);

}  // namespace tw::tools
