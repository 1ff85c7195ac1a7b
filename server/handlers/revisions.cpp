/*
 * Answers the HTTP routes for a space's sync state, its conflicts and its history by turning a
 * request into a job on the revision engine and the job's result into a response. A handler copies
 * the engine pointer out of the server state, answers 404 when it is null, and passes the slow
 * work to the blocking pool in a lambda that holds its own engine handle. The sync and conflict
 * handlers go through run_quietly and map failures to fixed statuses and names; the history
 * handlers turn error text into a status with revisions_error. Large files leave as a stream whose
 * remaining byte count is shared between successive reads.
 */
#include "server/handlers/revisions.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "server-common/space/disk.hpp"
#include "server-common/strict_json.hpp"
#include "server/async/blocking.hpp"
#include "server/auth/authorizer.hpp"
#include "server/auth/form.hpp"
#include "server/handlers/fs.hpp"
#include "server/revisions/conflicts.hpp"
#include "server/revisions/engine.hpp"
#include "server/revisions/git.hpp"
#include "server/revisions/read.hpp"
#include "server/revisions/store.hpp"
#include "server/state.hpp"

namespace tw::server::handlers::revisions {

namespace {

namespace form = server::auth::form;
namespace read = server::revisions::read;
namespace conflicts = server::revisions::conflicts;
namespace git = server::revisions::git;
using server::revisions::RevisionEngine;
using server::revisions::SyncState;
using EngineHandle = std::shared_ptr<RevisionEngine>;

// Both history routes read their query against this one list, so a doubled "q" is refused by the
// file route too, although that route makes no use of it. A new key has to be added here and
// copied in read_history_query before a handler can see it.
constexpr std::array<std::string_view, 7> kHistoryQuery{"rev",    "before", "limit", "format",
                                                        "parent", "q",      "to"};
constexpr std::array<std::string_view, 1> kConflictSideQuery{"generation"};

constexpr std::size_t kDefaultLimit = 50;
constexpr std::size_t kMaxLimit = 200;

// The query of both history routes. Keys outside it are ignored.
struct HistoryQuery {
    // The space log looks at this only together with "to"; on its own it leaves that route's
    // listing unchanged. In the file route its absence selects the history or the working diff.
    std::optional<std::string> rev;
    std::optional<std::string> before;
    // Holds the number as the caller wrote it, so handlers pass on effective_limit() instead.
    std::optional<std::uint64_t> limit;
    std::optional<std::string> format;
    // Kept as text, so "TRUE" or "yes" counts as false rather than as an error. It matters for a
    // single revision's diff or content, not for ranges or listings.
    std::optional<std::string> parent;
    std::optional<std::string> q;
    // The far end of a range that starts at "rev"; both routes ignore it when "rev" is absent.
    std::optional<std::string> to;

    // The given limit within 1-200; 50 when absent.
    std::size_t effective_limit() const {
        if (!limit) return kDefaultLimit;
        // An out-of-range limit is pulled to the nearest bound, not refused: 0 becomes 1 and 5000
        // becomes 200. Clamping happens in 64 bits before the cast, so a huge value cannot be cut
        // down to a wrong small one where size_t is narrower.
        return static_cast<std::size_t>(std::clamp<std::uint64_t>(*limit, 1, kMaxLimit));
    }
    // "parent" exactly "true" or "1".
    bool parent_flag() const { return parent == "true" || parent == "1"; }
    // "format" exactly "diff".
    bool diff_format() const { return format == "diff"; }
};

// 400 for a known key given twice, or a "limit" that is not an unsigned
// decimal number (ASCII digits only, no sign).
std::expected<HistoryQuery, http::Response> read_history_query(const http::Request& request) {
    auto fields = form::read_query(request, kHistoryQuery);
    if (!fields) return std::unexpected(std::move(fields.error()));
    HistoryQuery query{
        .rev = fields->get("rev"),
        .before = fields->get("before"),
        .limit = std::nullopt,
        .format = fields->get("format"),
        .parent = fields->get("parent"),
        .q = fields->get("q"),
        .to = fields->get("to"),
    };
    if (auto limit = fields->get("limit")) {
        // Digits only: a sign, "+" included, is refused like any other
        // character.
        std::string_view digits = *limit;
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The end check catches trailing characters: "50x" parses as 50 but stops at the "x", so
        // it is refused. A number too large for 64 bits, such as 18446744073709551616, sets ec and
        // gets the same 400, while "007" is accepted as 7.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
            return std::unexpected(http::Response::text(
                400, "Failed to deserialize query string: limit: invalid digit found in string"));
        }
        query.limit = value;
    }
    return query;
}

http::Response json_response(int status, const common::json::Json& value) {
    return http::Response::text(status, common::json::to_compact(value), "application/json");
}

// {"error":name} with the status.
http::Response error_name(int status, std::string_view name) {
    return json_response(status, common::json::Json{{"error", name}});
}

// The sync state as answered to clients: an error keeps its kind and loses its
// message, which may describe the remote.
SyncState withhold_message(SyncState state) {
    // Clears the message in its own parameter and returns that, so the result must be used. States
    // other than a failure pass through unchanged.
    if (auto* failed = std::get_if<server::revisions::SyncFailed>(&state)) failed->message.clear();
    return state;
}

// Runs an engine job on the blocking pool without logging; nullopt when the
// task failed (the job threw, or the pool never ran it).
template <class F, class R = std::invoke_result_t<F&>>
http::Task<std::optional<R>> run_quietly(F job) {
    // The exception is caught inside the job because the pool logs one that reaches it. The lambda
    // is mutable so that a job with a non-const call operator can be run.
    auto guarded = [job = std::move(job)]() mutable -> std::optional<R> {
        try {
            return job();
        } catch (...) {
            return std::nullopt;
        }
    };
    auto result = co_await async::run_blocking(std::move(guarded));
    // A pool failure and a caught exception both end as an empty outer optional. When R is itself
    // an optional or an expected, callers therefore test twice: first whether the job ran, then
    // whether it succeeded.
    if (!result) co_return std::nullopt;
    co_return std::move(*result);
}

// Answers of the reads that find optional text (diffs): 200 plain text, or an
// empty 404 when there is none.
http::Response diff_answer(const read::Result<std::optional<std::string>>& diff) {
    if (!diff) return revisions_error(diff.error());
    // Absent text and empty text differ: a diff that is present but has no characters is still a
    // 200 with an empty body.
    if (!*diff) return http::Response::empty(404);
    return http::Response::text(200, **diff);
}

// A file's bytes at a revision, typed by the path's extension. The file API's
// safety headers come along: an old revision of an HTML page or an SVG image
// must not run its scripts with the space's origin any more than the current
// one may.
http::Response bytes_answer(std::string_view path, std::string bytes) {
    std::string type = common::space::lookup_content_type(path);
    http::Response response;
    response.status = 200;
    response.headers.set("Content-Type", type);
    // The order of the tests matters: a type that may not be shown inline becomes a download
    // before the HTML test is reached. An HTML document that may be shown inline is sandboxed, and
    // other inline types get neither treatment.
    if (!fs::is_inline_type(type)) {
        response.headers.add("Content-Disposition", "attachment");
        response.headers.add("X-Content-Type-Options", "nosniff");
    } else if (fs::is_html_document(type)) {
        response.headers.add("Content-Security-Policy", "sandbox");
    }
    // The streaming path passes an empty string here and attaches its stream afterwards, so both
    // ways of sending a file share the headers above.
    response.body = std::move(bytes);
    return response;
}

// The size asked of git in one read, 262144 bytes, which bounds what a stream needs to hold for
// one piece.
constexpr std::size_t kBlobPiece = 256 * 1024;

// The progress of one streamed blob.
struct StreamedBlob {
    std::unique_ptr<git::OutputStream> git;
    // Bytes still owed to the client, starting at the declared size. Nothing locks this counter or
    // the git stream, so the next piece may be requested only after the previous one has finished.
    std::uint64_t left;
};

// Yields the next piece, or nullopt at the end. With full reads, a blob of 600000 bytes gives
// pieces of 262144, 262144 and 75712, after which the count is 0 and the next call ends without
// touching git. The shared pointer is taken by value so that the state outlives the suspension.
http::Task<std::optional<std::string>> next_blob_piece(std::shared_ptr<StreamedBlob> blob) {
    if (blob->left == 0) co_return std::nullopt;
    auto job = [blob] { return blob->git->read(kBlobPiece); };
    auto piece = co_await async::run_blocking(std::move(job));
    // Three failures meet here, tested from the outside in: the pool did not complete the job, git
    // reported an error, or git delivered nothing while bytes were still owed. The message below
    // is picked in the same order, because an inner result exists only if the outer one succeeded.
    if (!piece || !*piece || (*piece)->empty()) {
        // The declared length is not reached: the connection ends and the
        // client sees a short answer, never a wrong one.
        spdlog::error("reading a revision for its answer failed: {}",
                      !piece    ? piece.error().message()
                      : !*piece ? piece->error()
                                : std::string("git ended early"));
        // Makes the failure final: a later call sees 0 and ends instead of reading from a broken
        // stream.
        blob->left = 0;
        co_return std::nullopt;
    }
    // The minimum keeps the unsigned counter from wrapping: with 10 left and a piece of 12, it
    // goes to 0 and not to a huge number.
    blob->left -= std::min<std::uint64_t>(blob->left, (*piece)->size());
    co_return std::move(**piece);
}

// Takes ownership of the git stream and sets the body source and its length; status and headers
// are left as the caller prepared them.
void stream_blob_answer(http::Response& response, std::unique_ptr<git::OutputStream> git,
                        std::uint64_t size) {
    // Shared ownership keeps the callback copyable, which a captured unique_ptr would not. It also
    // keeps the git stream alive while a pool job is reading, even if the response is dropped
    // meanwhile.
    auto blob = std::make_shared<StreamedBlob>(StreamedBlob{std::move(git), size});
    response.stream = [blob] { return next_blob_piece(blob); };
    response.stream_size = size;
}

// Pairs with resolve_name, so a new kind needs a case in both. A stale conflict, for example, goes
// out as 409 with {"error":"StaleConflict"}. The return after the switch covers a value outside
// the listed kinds and treats it as a failed resolution.
int resolve_status(conflicts::ResolveError::Kind kind) {
    switch (kind) {
        case conflicts::ResolveError::Kind::StaleConflict:
            return 409;
        case conflicts::ResolveError::Kind::ContentRevisionRequired:
            return 428;
        case conflicts::ResolveError::Kind::UnsupportedResolution:
            return 422;
        case conflicts::ResolveError::Kind::ResolutionFailed:
            return 503;
    }
    return 503;
}

std::string_view resolve_name(conflicts::ResolveError::Kind kind) {
    switch (kind) {
        case conflicts::ResolveError::Kind::StaleConflict:
            return "StaleConflict";
        case conflicts::ResolveError::Kind::ContentRevisionRequired:
            return "ContentRevisionRequired";
        case conflicts::ResolveError::Kind::UnsupportedResolution:
            return "UnsupportedResolution";
        case conflicts::ResolveError::Kind::ResolutionFailed:
            return "ResolutionFailed";
    }
    return "ResolutionFailed";
}

// The status record with the sync error's message withheld, on the blocking
// pool; 503 empty when the task fails.
http::Task<http::Response> status_answer(EngineHandle engine, int status) {
    auto job = [engine] { return engine->sync_snapshot(); };
    auto snapshot = co_await run_quietly(std::move(job));
    if (!snapshot) co_return http::Response::empty(503);
    // Must come before the snapshot is turned into JSON, or the error text would reach the client.
    snapshot->sync = withhold_message(std::move(snapshot->sync));
    co_return json_response(status, server::revisions::engine::to_json(*snapshot));
}

}  // namespace

http::Response disabled() {
    return http::Response::text(404, R"({"error":"revisions disabled"})", "application/json");
}

// Derives the status from the wording of the error, so rewording a message in the engine or the
// store can change what clients receive. The text itself is sent as the body.
http::Response revisions_error(std::string_view text) {
    struct Rule {
        std::string_view substring;
        int status;
    };
    // The first match wins, so narrow phrases must stand before broad ones. "invalid path: a"
    // contains both "invalid path" and "invalid"; it gets 400 only because that rule is tried
    // first, and would get 404 if the two were swapped. Matching is case-sensitive, and text that
    // fits no rule stays at 500.
    static constexpr std::array<Rule, 7> kRules{{{"diff too large", 422},
                                                 {"invalid path", 400},
                                                 {"not managed", 409},
                                                 {"auto-commit", 409},
                                                 {"no repository", 404},
                                                 {"invalid", 404},
                                                 {"git is not installed", 404}}};
    int status = 500;
    for (const auto& rule : kRules) {
        if (text.find(rule.substring) != std::string_view::npos) {
            status = rule.status;
            break;
        }
    }
    return http::Response::text(status, std::string(text));
}

std::string blocking_failure(const async::BlockingError& error) {
    // The pool logs a job that threw; the other failures are logged here.
    if (error.kind() != async::BlockingError::Kind::Panicked)
        spdlog::error("blocking task failed: {}", error.message());
    return "blocking task join error: " + error.message();
}

// ---- Sync and conflict routes ----------------------------------------------

http::Task<http::Response> handle_sync_status(std::shared_ptr<const ServerState> state,
                                              http::Request&) {
    EngineHandle engine = state->revisions;
    if (!engine) co_return disabled();
    co_return co_await status_answer(std::move(engine), 200);
}

http::Task<http::Response> handle_sync_now(std::shared_ptr<const ServerState> state,
                                           http::Request&) {
    // Tested before the engine, so a read-only space answers 403 even when revisions are disabled.
    if (state->boot_config.read_only) co_return http::Response::empty(403);
    EngineHandle engine = state->revisions;
    if (!engine) co_return disabled();
    // Requested before the snapshot is taken, so that the 202 describes the engine after the
    // request.
    engine->request_sync();
    co_return co_await status_answer(std::move(engine), 202);
}

http::Task<http::Response> handle_conflicts(std::shared_ptr<const ServerState> state,
                                            http::Request&) {
    EngineHandle engine = state->revisions;
    if (!engine) co_return disabled();
    auto job = [engine] { return engine->conflicts(); };
    auto list = co_await run_quietly(std::move(job));
    // A job that failed to run and an engine that could not give the list look the same to the
    // client.
    if (!list || !*list) co_return error_name(503, "ConflictStatusUnavailable");
    co_return json_response(200, conflicts::to_json(**list));
}

// The checks run in a fixed order: caller record, content type, body, JSON syntax, record shape,
// and only then read-only mode and the engine. A malformed request to a read-only space thus gets
// its 400 or 422, not the 403.
http::Task<http::Response> handle_resolve_conflict(std::shared_ptr<const ServerState> state,
                                                   http::Request& request) {
    const auto* actor = request.extensions.get<server::auth::Actor>();
    if (actor == nullptr) {
        co_return http::Response::text(
            500, "Missing request extension: the caller record was not attached");
    }
    if (!form::has_json_content_type(request)) {
        co_return http::Response::text(415,
                                       "Expected request with `Content-Type: application/json`");
    }
    auto body = co_await form::read_body(request);
    if (!body) co_return std::move(body.error());
    std::vector<std::string> repeated;  // a repeated field is the record's error, not syntax
    // This parse only checks syntax and its value is dropped; parse_resolve_request reads the body
    // again. Collecting repeated keys instead of failing on them leaves them to that second step,
    // whose errors are 422 rather than 400.
    if (auto json = common::json::parse_strict(*body, {.repeated_keys = &repeated}); !json) {
        co_return http::Response::text(400,
                                       "Failed to parse the request body as JSON: " + json.error());
    }
    auto resolve = conflicts::parse_resolve_request(*body);
    if (!resolve) {
        co_return http::Response::text(
            422, "Failed to deserialize the JSON body into the target type: " + resolve.error());
    }
    if (state->boot_config.read_only) co_return http::Response::empty(403);
    EngineHandle engine = state->revisions;
    if (!engine) co_return disabled();

    // The id and the caller record are copied into the job, so the pool thread does not reach into
    // the request.
    auto job = [engine, id = request.params["id"], resolve = std::move(*resolve), actor = *actor] {
        return engine->resolve_conflict(id, resolve, actor);
    };
    auto resolved = co_await run_quietly(std::move(job));
    if (!resolved) co_return error_name(503, "ResolutionFailed");
    if (!*resolved) {
        auto kind = resolved->error().kind();
        co_return error_name(resolve_status(kind), resolve_name(kind));
    }
    co_return json_response(200, conflicts::to_json(**resolved));
}

http::Task<http::Response> handle_conflict_side(std::shared_ptr<const ServerState> state,
                                                http::Request& request) {
    auto query = form::read_query(request, kConflictSideQuery);
    if (!query) co_return std::move(query.error());
    EngineHandle engine = state->revisions;
    if (!engine) co_return disabled();
    auto generation = query->get("generation");
    // Without a generation the request cannot say which state of the conflict it means, so it gets
    // the status of a stale one, with no body.
    if (!generation) co_return http::Response::empty(409);
    const std::string side = request.params["side"];
    // Restricts the value to two fixed words before it is placed in the Content-Disposition header
    // below.
    if (side != "local" && side != "remote") co_return http::Response::empty(404);

    auto job = [engine, id = request.params["id"], generation = std::move(*generation), side] {
        return engine->conflict_side(id, generation, side);
    };
    auto bytes = co_await run_quietly(std::move(job));
    if (!bytes) co_return http::Response::empty(503);
    if (!*bytes) {
        // An unsupported resolution reads here as "no such side" and gives 404, unlike the 422 of
        // the resolve route, so resolve_status is not used.
        switch (bytes->error().kind()) {
            case conflicts::ResolveError::Kind::StaleConflict:
                co_return error_name(409, "StaleConflict");
            case conflicts::ResolveError::Kind::UnsupportedResolution:
                co_return http::Response::empty(404);
            default:
                co_return http::Response::empty(503);
        }
    }
    http::Response response;
    response.headers.add("Content-Type", "application/octet-stream");
    // Sent as a download of plain bytes, so a browser does not render conflicting content as a
    // page.
    response.headers.add("Content-Disposition", "attachment; filename=conflict-" + side);
    response.headers.add("Cache-Control", "no-store");
    response.body = std::move(**bytes);
    co_return response;
}

// ---- History routes ----------------------------------------------------------

http::Task<http::Response> handle_space_log(std::shared_ptr<const ServerState> state,
                                            http::Request& request) {
    auto query = read_history_query(request);
    if (!query) co_return std::move(query.error());
    EngineHandle engine = state->revisions;
    if (!engine) co_return disabled();

    // Both ends are needed for a range summary. With only one of them the request falls through to
    // the ordinary log, where neither is used.
    if (query->rev && query->to) {
        if (!read::is_revision_text(*query->rev)) co_return http::Response::empty(400);
        auto end = read::RangeEnd::parse(*query->to);
        if (!end) co_return http::Response::empty(400);
        auto job = [engine, from = *query->rev, to = *end] {
            return read::range_summary(engine->store(), from, to);
        };
        auto summary = co_await run_blocking(std::move(job));
        if (!summary) co_return revisions_error(summary.error());
        co_return json_response(200, read::to_json(*summary));
    }

    auto job = [engine, before = query->before, limit = query->effective_limit(), q = query->q] {
        return read::space_log(engine->store(), before, limit, q);
    };
    auto log = co_await run_blocking(std::move(job));
    if (!log) co_return revisions_error(log.error());
    auto json = read::to_json(*log);
    // Added after the log is read, so the two parts are taken at different moments and the sync
    // state may be slightly newer than the entries.
    json["sync"] = server::revisions::sync_state_to_json(withhold_message(engine->sync_state()));
    co_return json_response(200, json);
}

http::Task<http::Response> handle_snapshot(std::shared_ptr<const ServerState> state,
                                           http::Request&) {
    EngineHandle engine = state->revisions;
    if (!engine) co_return disabled();
    // Runs on the pool and is awaited, so the answer carries the outcome of the snapshot itself.
    auto job = [engine] { return engine->snapshot_now(); };
    auto committed = co_await run_blocking(std::move(job));
    if (!committed) co_return revisions_error(committed.error());
    co_return json_response(200, common::json::Json{{"committed", *committed}});
}

// The query picks one of five answers. Without "rev" it is the working diff for format=diff, else
// the file's history. With "rev" it is a range diff if "to" is given, else a single diff for
// format=diff, else the file's content, streamed or whole.
http::Task<http::Response> handle_file_revisions(std::shared_ptr<const ServerState> state,
                                                 http::Request& request) {
    auto query = read_history_query(request);
    if (!query) co_return std::move(query.error());
    EngineHandle engine = state->revisions;
    if (!engine) co_return disabled();
    std::string path = request.params["path"];
    const bool parent = query->parent_flag();

    if (!query->rev) {
        if (query->diff_format()) {
            auto job = [engine, path] { return read::working_diff(engine->store(), path); };
            co_return diff_answer(co_await run_blocking(std::move(job)));
        }
        auto job = [engine, path, before = query->before, limit = query->effective_limit()] {
            return read::file_history(engine->store(), path, before, limit);
        };
        auto history = co_await run_blocking(std::move(job));
        if (!history) co_return revisions_error(history.error());
        co_return json_response(200, read::to_json(*history));
    }

    const std::string rev = *query->rev;
    // Malformed revision text counts as a revision that does not exist, so it is 404 here, where
    // the space log answers 400. A malformed "to" is 400 in both.
    if (!read::is_revision_text(rev)) co_return http::Response::empty(404);
    // Tested before the format, so rev and "to" together give a range diff whether or not
    // format=diff is present.
    if (query->to) {
        auto end = read::RangeEnd::parse(*query->to);
        if (!end) co_return http::Response::empty(400);
        auto job = [engine, path, rev, to = *end] {
            return read::range_file_diff(engine->store(), path, rev, to);
        };
        co_return diff_answer(co_await run_blocking(std::move(job)));
    }
    if (query->diff_format()) {
        auto job = [engine, path, rev, parent] {
            return read::file_diff(engine->store(), path, rev, parent);
        };
        co_return diff_answer(co_await run_blocking(std::move(job)));
    }
    // A large file goes out in pieces straight from git, as the file API
    // sends one, so that no answer holds a whole file in memory.
    auto large_job = [engine, path, rev, parent] {
        return read::large_blob_at(engine->store(), path, rev, parent, fs::kServeInMemory);
    };
    auto large = co_await run_blocking(std::move(large_job));
    if (!large) co_return revisions_error(large.error());
    // An empty result is not yet a 404: it sends the request on to file_at below, which decides
    // whether there is content to return.
    if (*large) {
        auto start_job = [engine, blob = **large] {
            return read::stream_blob(engine->store(), blob);
        };
        // Git is started before the response is built, so a failure to start can still be answered
        // with a proper status. Once streaming has begun, a failure can only cut the body short.
        auto stream = co_await run_blocking(std::move(start_job));
        if (!stream) co_return revisions_error(stream.error());
        http::Response response = bytes_answer(path, {});
        // The size found by the lookup becomes both the declared length and the count of bytes
        // owed.
        stream_blob_answer(response, std::move(*stream), (*large)->size);
        co_return response;
    }
    auto job = [engine, path, rev, parent] {
        return read::file_at(engine->store(), path, rev, parent);
    };
    auto bytes = co_await run_blocking(std::move(job));
    if (!bytes) co_return revisions_error(bytes.error());
    // An empty file is present and gets a 200 with no bytes; only a missing one is 404.
    if (!*bytes) co_return http::Response::empty(404);
    co_return bytes_answer(path, std::move(**bytes));
}

}  // namespace tw::server::handlers::revisions
