// The accounts proxy of a synced space: GET "/.accounts" is answered with
// the remote server's list of accounts (the signed-in user marked "me"
// there), fetched with the space's stored credential. When the remote has no
// usable list (it answers 404, or a success that is not JSON), the request
// goes on to the space's own "/.accounts", and keeps going there for as long
// as the space is open; a remote that cannot be reached, or whose answer
// breaks off, outlasts 30 s or grows past 1 MiB, is asked again by the next
// request. Only the credential goes to the remote (not the request's query
// or headers); only the status, the content type ("application/json" when
// the remote gives none that is header text) and the body come back. Every
// other request, and every request of a space without sync, passes on
// unchanged.
#pragma once

#include <memory>
#include <string_view>

#include "desktop-services/http_server/remote_client.hpp"
#include "server/http/message.hpp"

namespace tw::desktop {
struct SpaceAppState;
}

namespace tw::desktop::http_server::accounts_proxy {

// The module's client: 30 s per request, 10 redirects, 1 MiB per answer.
const RemoteClient& client();

// Whether a content type names JSON: its part before ';', trimmed and in
// lower case, is "application/json" or ends with "+json".
bool is_json(std::string_view content_type);

// The middleware; an unauthorised GET "/.accounts" is answered 401 while the
// remote is still asked. `remote` is the client that reaches the remote
// server (tests pass one with short limits).
server::http::Task<server::http::Response> middleware(std::shared_ptr<const SpaceAppState> app,
                                                      server::http::Request& request,
                                                      const server::http::Handler& next,
                                                      const RemoteClient& remote = client());

}  // namespace tw::desktop::http_server::accounts_proxy
