// The file API of one space server: the listing of a space, metadata, content
// and header-only answers for one file, whole-file writes and deletes with
// content-hash preconditions, and the server-side three-way reconcile.
//
// Storage access that may wait runs on the blocking pool through
// async::run_blocking. Only the storage's no-wait reads (read_file_now,
// get_file_meta_now) run on the request's I/O thread: a file of at most
// 256 KiB whose content is in memory and whose hash is cached, and the
// metadata of a conditional, HEAD or metadata GET; anything else, or any
// doubt, goes to the pool, so a slow disk never stalls an I/O thread.
// Writes, deletes and reconciles do all their storage work inside FsGuard's
// space-wide gate (shared) and the file's path lock, so no other file-API
// write of the same path can come between a precondition test and the write
// it guards. Reads take neither lock and use only the guard's hash cache.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "server-common/reconcile.hpp"
#include "server-common/types.hpp"
#include "server/auth/authorizer.hpp"
#include "server/http/message.hpp"
#include "server/state.hpp"

namespace tw::server {
class FsGuard;
}

namespace tw::server::handlers::fs {

using StateHandle = std::shared_ptr<const ServerState>;

// ---- Routes ------------------------------------------------------------------
// Each takes the shared state and the request; the file routes read the
// decoded path from the route parameter "path", and the write routes the
// caller's Actor from the request extensions.

// GET /.fs and /.fs/: the JSON array of every file's metadata, in the
// storage's order, with X-Space-Path. A storage error answers 500 with its
// text.
http::Task<http::Response> handle_fs_list(StateHandle state, http::Request& request);
// GET /.fs/{*path}: metadata only (X-Get-Meta), 304 on the exact
// If-Modified-Since text, a byte range (Range), or the whole file.
http::Task<http::Response> handle_fs_get(StateHandle state, http::Request& request);
// HEAD /.fs/{*path}: the whole-file headers without reading the file; an ETag
// only when the hash cache already holds a valid hash.
http::Task<http::Response> handle_fs_head(StateHandle state, http::Request& request);
// PUT /.fs/{*path}: stores the body, unless If-None-Match or If-Match fails.
// The body is not capped. On a folder space a large body is streamed into the
// write's temporary file while it arrives (and hashed on the way), so memory
// stays small whatever its size; the precondition test, the rename, the
// hash-cache and expected-write records and the history notice then happen in
// one blocking job under the gate and the path lock.
http::Task<http::Response> handle_fs_put(StateHandle state, http::Request& request);
// DELETE /.fs/{*path}: removes the file, unless If-Match fails.
http::Task<http::Response> handle_fs_delete(StateHandle state, http::Request& request);

// POST /.fs/{*path}: the three-way reconcile of a client's proposal, made
// from a known base, with what the file holds now (body: a ReconcileRequest,
// at most 8 MiB by the route's limit). Answers 200 with a ReconcileResponse
// ("applied", "merged", "conflicted" or "retry"), 400 for a malformed or
// inconsistent request, 413 for a text over 1 MiB, 409 when the file cannot
// be merged, or the storage error's answer.
http::Task<http::Response> handle_fs_reconcile(StateHandle state, http::Request& request);

// The storage's metadata of `name`, read on the blocking pool.
http::Task<common::SpaceResult<common::FileMeta>> get_file_meta(StateHandle state,
                                                                std::string name);

// ---- Read side -------------------------------------------------------------

// The octet-stream choice: the Accept header's first value contains the exact
// text "application/octet-stream". The answer's Content-Type then becomes
// "application/octet-stream" and the file is never marked as a download.
bool wants_octet_stream(const http::Headers& headers);

// Whether a content type is shown inline rather than as a download: its
// essence (trimmed, lower-cased, cut at ';') is an image other than
// "image/svg+xml", a video or audio type, "application/pdf", "text/css",
// "text/html", "text/javascript" or "application/javascript".
bool is_inline_type(std::string_view content_type);

// Whether a content type is an HTML document ("text/html" or
// "application/xhtml+xml"), whose scripts would run with the space's origin
// when shown inline.
bool is_html_document(std::string_view content_type);

// Adds Content-Type, X-Created, X-Last-Modified, X-Content-Length and
// X-Permission, in this order. A text value that cannot travel as a header
// value (a control character, a non-ASCII byte) is left out, so the answer
// stays well formed.
void set_file_meta_headers(http::Response& response, const common::FileMeta& meta);

// A file answer with status and headers and no body yet: the metadata
// headers, X-Content-Type, Accept-Ranges "bytes", Cache-Control "no-cache",
// Vary "Accept", Content-Type "application/octet-stream" with the choice, the
// ETag of a known hash, Last-Modified when the date can be written, and for a
// type not shown inline Content-Disposition "attachment" with
// X-Content-Type-Options "nosniff". An inline HTML document also carries
// Content-Security-Policy "sandbox": a page from a synced or shared space is
// viewable, but its scripts never run with the space's origin and rights.
http::Response file_response_builder(int status, const common::FileMeta& meta,
                                     std::string_view content_type, bool octet_stream,
                                     const std::optional<std::string>& hash);

// ---- Write side ------------------------------------------------------------

// The metadata a PUT hands to the storage, from X-Created, X-Last-Modified,
// Content-Type, X-Content-Length (else Content-Length) and X-Permission
// (default "ro"). Integers are signed decimals with an optional sign; anything
// else gives 0. Never fails.
// Answers of up to this many bytes are read whole (and may be compressed
// whole); larger ones stream from the storage piece by piece.
inline constexpr std::uint64_t kServeInMemory = 1024 * 1024;

// Makes `response` send bytes [first, end) of `reader`, read piece by piece on
// the blocking pool as the connection takes them. A read that fails or comes
// up short ends the body early (logged), which the client sees as a broken
// transfer, never as a complete wrong one.
void stream_file(http::Response& response, std::shared_ptr<common::FileReader> reader,
                 std::uint64_t first, std::uint64_t end);

common::FileMeta file_meta_from_headers(const http::Headers& headers, std::string_view name);

// X-Client-Id when it is header text, not empty and at most 64 characters.
std::optional<std::string> client_id_header(const http::Headers& headers);
// X-Source when it is exactly "sync", "external" or "editor".
std::optional<std::string> source_header(const http::Headers& headers);

// The file's state reported with a failed precondition: its metadata and,
// when it could be computed, its content hash.
struct CurrentState {
    common::FileMeta meta;
    std::optional<std::string> hash;
};

struct PreconditionPass {};
struct PreconditionFailed {
    std::optional<CurrentState> current;  // absent: 412 without state
};
using PreconditionOutcome = std::variant<PreconditionPass, PreconditionFailed, common::SpaceError>;

// Evaluates If-None-Match first, then If-Match, against the current content
// hash. Reads and may hash the file: call it only on the blocking pool and
// only while holding the path's lock.
PreconditionOutcome evaluate_preconditions(common::SpacePrimitives& space, FsGuard& guard,
                                           std::string_view path,
                                           const std::optional<std::string>& if_match,
                                           const std::optional<std::string>& if_none_match);

// 412 "Precondition Failed" with Cache-Control "no-store"; with a current
// state also its metadata headers and ETag.
http::Response precondition_failed_response(const std::optional<CurrentState>& current);

// ---- Reconcile ---------------------------------------------------------------

// Who made a change, as recorded for the file watcher.
struct Attribution {
    server::auth::Actor actor;
    std::optional<std::string> client_id;
    std::optional<std::string> source;
};

// Limits of a reconcile: each text, and the file's current content, at most
// 1 MiB; a merge with more conflict blocks than kMaxConflictHunks is refused;
// at most kReconcilePasses rounds of read, merge and re-read.
inline constexpr std::size_t kReconcileTextLimit = 1048576;
inline constexpr std::size_t kMaxConflictHunks = 100;
inline constexpr int kReconcilePasses = 3;

// A refusal found while reconciling: answered 409 with the message.
struct ReconcileConflict {
    std::string message;
};

// Reads, merges and writes under the caller's locks: stores the proposal when
// the file is missing or still equals the base, writes nothing when it already
// equals the proposal, else stores the three-way merge (base, proposal,
// current) when the file did not change while merging. A file that changes
// during each of the passes gives "retry". Blocking; call it only while
// holding write_gate shared and the path's lock.
std::variant<common::ReconcileResponse, ReconcileConflict, common::SpaceError> reconcile_locked(
    const ServerState& state, const std::string& path, const common::ReconcileRequest& request,
    const Attribution& who);

// Writes `bytes` (whose content hash is `hash`) without metadata, records the
// hash and the attributed expected write, and returns the stored metadata
// with its revision. Blocking; called under the same locks.
common::SpaceResult<std::pair<common::FileMeta, common::ReconcileRevision>> write_and_record(
    const ServerState& state, const std::string& path, std::string_view bytes,
    const std::string& hash, const Attribution& who);

// 200 with the response's JSON, Content-Type "application/json", the ETag of
// its revision and Cache-Control "no-store".
http::Response reconcile_response(const common::ReconcileResponse& response);
// 400, 413 and 409 plain-text refusals with Cache-Control "no-store".
http::Response bad_request(std::string message);
http::Response too_large(std::string message);
http::Response reconcile_conflict(std::string message);

}  // namespace tw::server::handlers::fs
