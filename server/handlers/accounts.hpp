// GET "/.accounts": the accounts the server knows, with the caller's entry
// marked "me". Works without a sign-in server.
#pragma once

#include <memory>

#include "server/http/message.hpp"

namespace tw::server {
struct ServerState;
}

namespace tw::server::handlers::accounts {

// A JSON array of {"username": text or null, "fullName"?: text, "me"?: true}.
// Without an account list: the caller alone. With a list and an anonymous
// caller: []. With a list: every account in order, the caller's marked, and
// the caller appended when the list does not hold them. E-mail addresses are
// never sent.
http::Task<http::Response> handle_accounts(std::shared_ptr<const ServerState> state,
                                           http::Request& request);

}  // namespace tw::server::handlers::accounts
