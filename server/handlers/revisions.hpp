// The history endpoints under "/.revisions": the space log and range
// summaries, snapshots, a file's revisions, content and diffs, the history
// engine's sync status and sync request, and the merge-conflict list, side
// downloads and resolutions.
//
// A server whose space keeps no history engine answers every route with 404
// {"error":"revisions disabled"}; the two writing routes of the sync and
// conflict half refuse a read-only space first with an empty 403. A
// malformed query or resolution body is refused before that, as the request
// readers do for every endpoint, and input that fails a check (a malformed
// "rev" or "to", a missing generation, an unknown side) is answered without
// starting any git process.
//
// The handlers keep no state and take no lock. Every git operation runs on
// the blocking pool, and each job holds the engine (std::shared_ptr) until it
// ends, so an engine whose space closes meanwhile is released after its last
// job; a job runs to its end even when the client has gone.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "server/async/blocking.hpp"
#include "server/http/message.hpp"

namespace tw::server {
struct ServerState;
}

namespace tw::server::handlers::revisions {

// 404, {"error":"revisions disabled"}.
http::Response disabled();

// The error text as a plain-text body, with the status chosen by the first
// of these substrings it contains (case-sensitive): "invalid path" 400,
// "not managed" 409, "auto-commit" 409, "no repository" 404, "invalid" 404,
// "git is not installed" 404; otherwise 500.
http::Response revisions_error(std::string_view text);

// A file's bytes at a revision (200), typed by the path's extension, with
// the file API's safety headers: an old revision of an HTML page or an SVG
// image must not run its scripts with the space's origin any more than the
// current one may.
http::Response bytes_answer(std::string_view path, std::string bytes);

// Logs "blocking task failed: {}" for a failure the pool has not logged
// itself and answers "blocking task join error: {}".
std::string blocking_failure(const async::BlockingError& error);

// Runs `job` (returning std::expected<T, std::string>) on the blocking pool
// and awaits its value or error text; a failed task becomes the text of
// blocking_failure. Pass a named job (`co_await run_blocking(std::move(job))`,
// see CONTRIBUTING.md).
template <class F, class R = std::invoke_result_t<F&>>
http::Task<R> run_blocking(F job) {
    auto result = co_await async::run_blocking(std::move(job));
    if (!result) co_return std::unexpected(blocking_failure(result.error()));
    co_return std::move(*result);
}

// GET "/.revisions/_sync".
http::Task<http::Response> handle_sync_status(std::shared_ptr<const ServerState> state,
                                              http::Request& request);
// POST "/.revisions/_sync".
http::Task<http::Response> handle_sync_now(std::shared_ptr<const ServerState> state,
                                           http::Request& request);
// GET "/.revisions/_conflicts".
http::Task<http::Response> handle_conflicts(std::shared_ptr<const ServerState> state,
                                            http::Request& request);
// POST "/.revisions/_conflicts/{id}": a JSON body of at most the route's limit.
http::Task<http::Response> handle_resolve_conflict(std::shared_ptr<const ServerState> state,
                                                   http::Request& request);
// GET "/.revisions/_conflicts/{id}/{side}".
http::Task<http::Response> handle_conflict_side(std::shared_ptr<const ServerState> state,
                                                http::Request& request);
// GET "/.revisions/".
http::Task<http::Response> handle_space_log(std::shared_ptr<const ServerState> state,
                                            http::Request& request);
// POST "/.revisions/".
http::Task<http::Response> handle_snapshot(std::shared_ptr<const ServerState> state,
                                           http::Request& request);
// GET "/.revisions/{*path}".
http::Task<http::Response> handle_file_revisions(std::shared_ptr<const ServerState> state,
                                                 http::Request& request);

}  // namespace tw::server::handlers::revisions
