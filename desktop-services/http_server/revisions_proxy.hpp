// The revision-history proxy of a synced space: history requests under
// "/.revisions/" go to the space's remote server, with the space's stored
// credential, and its answer comes back. A remote that answers 404 to a
// history request keeps no history: from then on, for as long as the space
// is open, history requests are answered from a local history engine over
// the space folder, opened on first need. The conflict and sync requests
// ("_sync", "_conflicts", "_conflicts/...") always go to the remote.
//
// What crosses: to the remote only the credential and the first
// "Content-Type", "If-Match" and "If-None-Match" of the request; back only
// the status (a remote 401 becomes 502: the client's own token is fine, the
// space's stored credential is not), "Content-Type" ("application/octet-
// stream" when the remote gives none that is header text), "ETag",
// "Content-Disposition", "Cache-Control" and the body. An HTML document
// relayed or read from the local history carries "Content-Security-Policy:
// sandbox", as the file API's answers do, so an old revision of a page never
// runs its scripts with the space's origin; a file of a type that is not
// shown inline is sent as a download with "X-Content-Type-Options: nosniff".
//
// Refusals: 401 when the space's authoriser denies, 400 for a path whose
// decoding is not UTF-8 or that has an empty, "." or ".." segment ('/' and
// '\' both separate segments, after percent-decoding), 405 for a method
// other than GET (POST only for the snapshot, "_sync" and a conflict name),
// 413 for a forwarded POST body over 2 MiB, 502 "revisions proxy error: {}"
// when the remote cannot be reached, its answer breaks off or outlasts 30 s,
// grows past the client's size limit or redirects more than 10 times.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-services/http_server/remote_client.hpp"
#include "server/http/message.hpp"

namespace tw::desktop {
struct SpaceAppState;
struct RevisionsProxy;
}  // namespace tw::desktop

namespace tw::desktop::http_server::revisions_proxy {

// The module's client: 30 s per request, 10 redirects, 64 MiB per answer.
const RemoteClient& client();

// A forwarded POST body (to "_sync" or a conflict) is at most this long.
inline constexpr std::uint64_t kMaxForwardedBody = 2 * 1024 * 1024;

// The decoded history path of the raw text after "/.revisions/", or nothing
// when it is refused (see the file comment). An empty text is the space log.
std::optional<std::string> decode_and_validate(std::string_view raw);

// The middleware; passes every request on for a space without a proxy and
// for every path that does not begin with "/.revisions/". `remote` is the
// client that reaches the remote server (tests pass one with short limits).
server::http::Task<server::http::Response> middleware(std::shared_ptr<const SpaceAppState> app,
                                                      server::http::Request& request,
                                                      const server::http::Handler& next,
                                                      const RemoteClient& remote = client());

// The answer of the local history to a history request: `path` decoded,
// `query` the raw query text, `snapshot` for the POST of the empty path.
server::http::Task<server::http::Response> serve_from_fallback(
    std::shared_ptr<RevisionsProxy> proxy, std::string path, std::string query, bool snapshot);

}  // namespace tw::desktop::http_server::revisions_proxy
