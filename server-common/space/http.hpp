// The remote space client: ConditionalSpacePrimitives over the file API of a
// remote space server of this same system, and the form sign-in that renews
// its credential.
//
// Every operation is one blocking HTTP exchange on the caller's thread
// (callers use worker threads or the blocking pool, never an HTTP request
// task), with a total limit of 30 seconds, redirects not followed, and
// "X-Sync-Mode: true" on every request. Nothing is retried, except that after
// a 401 the client signs in once with its ReAuthInfo (when it has one) and, if
// that succeeds, sends the same request once more with the new credential.
//
// Error texts carry the status as its code and standard reason phrase
// ("500 Internal Server Error"), never the server's own phrase or body; a
// transport failure gives WriteError with the HTTP client's text. Passwords
// and tokens never appear in logs or error texts.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "server-common/space/conditional.hpp"

namespace tw::common::space {

namespace http {
class Client;
struct ClientAnswer;
}  // namespace http

// Safe for concurrent access from multiple threads. Connections are reused
// between requests of one object. Status mapping of every operation except
// reconcile: 2xx success; 401 Unauthorized; 403 ReadOnly "{op} refused:
// {status}"; 404 NotFound; 412 PreconditionFailed; any other WriteError
// "{op} failed: {status}", where {op} is the name of the operation that sent
// the request.
class HttpSpacePrimitives final : public ConditionalSpacePrimitives,
                                  public std::enable_shared_from_this<HttpSpacePrimitives> {
    struct PassKey {};

  public:
    // `base_url` is the remote server's URL followed by "/.fs"; trailing '/'
    // are removed. Throws std::runtime_error "failed to build HTTP client"
    // when the HTTP library cannot be set up (no input leads there).
    static std::shared_ptr<HttpSpacePrimitives> create(std::string base_url,
                                                       std::optional<AuthCredential> credential);
    // As create, and signs in again at `server_url` (trailing '/' removed)
    // with the user name and password after a 401.
    static std::shared_ptr<HttpSpacePrimitives> create_with_reauth(
        std::string base_url, std::optional<AuthCredential> credential, std::string server_url,
        std::string username, std::string password);

    HttpSpacePrimitives(PassKey, std::string base_url, std::optional<AuthCredential> credential,
                        std::optional<ReAuthInfo> reauth);
    ~HttpSpacePrimitives() override;
    HttpSpacePrimitives(const HttpSpacePrimitives&) = delete;
    HttpSpacePrimitives& operator=(const HttpSpacePrimitives&) = delete;

    // Sets "X-Client-Id" and "X-Source", sent with writes, deletes and
    // reconciles when present (also when empty); absent clears them. Returns
    // this object. Call before the object is shared with other threads.
    std::shared_ptr<HttpSpacePrimitives> with_client_headers(std::optional<std::string> client_id,
                                                             std::optional<std::string> source);

    const std::string& base_url() const { return base_url_; }

    // GET {base}/: the JSON array of FileMeta; an unreadable answer gives WriteError.
    SpaceResult<std::vector<FileMeta>> fetch_file_list() override;
    // GET with "X-Get-Meta: true"; the metadata comes from the answer's headers.
    SpaceResult<FileMeta> get_file_meta(std::string_view name) override;
    SpaceResult<FileData> read_file(std::string_view name) override;
    // GET with "Range: bytes={offset}-{offset+length-1}". Only a 206 answer
    // with a valid "X-Content-Length" (the whole file's size, reported as the
    // metadata's size) and exactly `length` bytes succeeds; an empty range at
    // offset 0 fails with range_read_error before anything is sent.
    SpaceResult<FileData> read_file_range(std::string_view name, std::uint64_t offset,
                                          std::uint64_t length) override;
    SpaceResult<FileMeta> write_file(std::string_view name, std::string_view data,
                                     const std::optional<FileMeta>& meta) override;
    SpaceResult<void> delete_file(std::string_view name) override;

    // PUT of the bytes as "application/octet-stream"; the metadata's created,
    // lastModified and perm are sent as "X-Created", "X-Last-Modified" and
    // "X-Perm"; the precondition as "If-None-Match: *" or "If-Match" with the
    // hash's strong entity tag.
    SpaceResult<WrittenFile> write_file_conditional(
        std::string_view name, std::string_view data, const std::optional<FileMeta>& meta,
        const std::optional<WritePrecondition>& precondition) override;
    SpaceResult<void> delete_file_conditional(
        std::string_view name, const std::optional<std::string>& expected_hash) override;
    SpaceResult<HashedFile> read_file_with_hash(std::string_view name) override;
    // POST of the request as JSON. 200: the answer; 404 and 405: absent (the
    // server has no reconcile); 409 and 413: ReconcileIneligible; 403
    // ReadOnly "reconcile refused: {status}"; 412 PreconditionFailed; other
    // 2xx WriteError "reconcile returned unexpected status: {status}"; any
    // other WriteError "reconcile failed: {status}".
    SpaceResult<std::optional<ReconcileResponse>> reconcile(
        std::string_view name, const ReconcileRequest& request) override;

    // Signs in with the ReAuthInfo and, on success, replaces the credential
    // by the Cookie credential of the new token. False without ReAuthInfo
    // (nothing sent) or when the sign-in fails (credential unchanged). No lock
    // is held during the exchange; concurrent callers each sign in, and the
    // credential stored last wins.
    bool try_reauth();

  private:
    struct Outgoing;

    // Sends the request built from `outgoing` and, after a 401 and a
    // successful re-login, builds and sends it once more.
    std::expected<http::ClientAnswer, SpaceError> exchange(const Outgoing& outgoing);
    std::expected<http::ClientAnswer, SpaceError> send_once(const Outgoing& outgoing);

    const std::string base_url_;
    const std::optional<ReAuthInfo> reauth_;
    std::optional<std::string> client_id_;
    std::optional<std::string> source_;
    std::unique_ptr<http::Client> client_;
    mutable std::shared_mutex credential_mutex_;
    std::optional<AuthCredential> credential_;
};

namespace http {

// Percent-encoding of a name for a URL path or a form value: every byte that
// is not an ASCII letter or digit becomes '%' and two uppercase hexadecimal
// digits (a space is %20, never '+').
std::string percent_encode(std::string_view bytes);

// A space name as a URL path: each '/'-separated segment percent-encoded,
// empty segments kept ("notes/My page.md" → "notes/My%20page%2Emd").
std::string encode_page_uri(std::string_view name);

// "{code} {standard reason phrase}", or "{code} <unknown status code>" for a
// code without one.
std::string status_text(long status);

// The text with every character other than a Unicode letter or digit or '_'
// replaced by one '_' (invalid UTF-8 counts as one character per bad sequence).
std::string slug(std::string_view text);

// The Cookie header value that carries `token` as the authentication cookie
// of the server at `server_url`: "auth_{host slug}{path slug}={token}; auth_{host
// slug}={token}" (the scoped name first), or only "auth_{host slug}={token}"
// when the URL has no path beyond "/". The host is lower-cased and a default
// port dropped before the slug is made; an unparsable URL gives "auth_={token}".
std::string auth_cookie_header(std::string_view server_url, std::string_view token);

// Signs in at "{server_url}/.auth" with the form fields username and password
// (10-second limit) and answers the token of the first "auth_" cookie the
// server sets, or an error text: "Auth request failed: {}" (no answer), "Auth
// failed: {status}" (not 2xx), the server's JSON "error" text or
// "Authentication failed" (2xx with "status": "error"), "No auth cookie in
// response". Redirects are followed (at most 10) only within the same origin
// (scheme, host and port), so the password never reaches another server and
// never leaves https for http; a redirect elsewhere ends the sign-in with its
// 3xx status. 301, 302 and 303 turn the POST into a GET without the form.
std::expected<std::string, std::string> authenticate_blocking(std::string_view server_url,
                                                              std::string_view username,
                                                              std::string_view password);

}  // namespace http

}  // namespace tw::common::space
