/*
 * Reconciles a client's edited text with the file now on disk by a three-way merge over the base
 * text the client started from. The handler checks the request and copies what it needs into a job
 * for the blocking pool, which validates the texts, takes the path's write lock and only then
 * reads, merges and writes. The job answers with a variant whose alternative decides the HTTP
 * status, so no response is built on the pool. Hashes carry the decisions: they show whether the
 * disk still holds the base, already holds the proposal, or changed during the merge.
 */
#include <algorithm>

#include "server-common/revision.hpp"
#include "server-common/space/disk.hpp"
#include "server-common/unicode.hpp"
#include "server-merge/diff3.hpp"
#include "server-merge/markers.hpp"
#include "server/async/blocking.hpp"
#include "server/auth/authorizer.hpp"
#include "server/fs_guard.hpp"
#include "server/handlers/fs.hpp"
#include "server/handlers/fs_internal.hpp"
#include "server/handlers/handlers.hpp"

namespace tw::server::handlers::fs {

namespace {

using common::FileMeta;
using common::SpaceError;

using detail::add_if_safe;
using detail::missing_actor;
using detail::missing_path;
using detail::notify_saved;
using detail::path_param;

http::Response plain_refusal(int status, std::string message) {
    http::Response response;
    response.status = status;
    response.headers.add("Content-Type", "text/plain");
    response.headers.add("Cache-Control", "no-store");
    response.body = std::move(message);
    return response;
}

// Must be called before the metadata is moved away, since size and modification time are read from
// it.
common::ReconcileRevision revision_of(const std::string& hash, const FileMeta& meta) {
    return common::ReconcileRevision{"sha256", hash, meta.size, meta.lastModified};
}

bool is_not_found(const SpaceError& error) { return error.kind() == SpaceError::Kind::NotFound; }

// BadRequest and TooLarge hold the same data but are separate types, so that the variant's
// alternative alone selects 400 or 413.
struct BadRequest {
    std::string message;
};
struct TooLarge {
    std::string message;
};
using ReconcileOutcome = std::variant<common::ReconcileResponse, BadRequest, TooLarge,
                                      ReconcileConflict, common::SpaceError>;

}  // namespace

// Applied, merged, conflicted and retry results all pass through here with the response's default
// status; the client tells them apart by the JSON body. The ETag is derived from the revision's
// hash.
http::Response reconcile_response(const common::ReconcileResponse& response) {
    http::Response answer;
    answer.headers.add("Content-Type", "application/json");
    add_if_safe(answer, "ETag", common::etag_for_hash(response.revision.hash));
    answer.headers.add("Cache-Control", "no-store");
    answer.body = common::reconcile_response_to_json_text(response);
    return answer;
}

http::Response bad_request(std::string message) { return plain_refusal(400, std::move(message)); }
http::Response too_large(std::string message) { return plain_refusal(413, std::move(message)); }
http::Response reconcile_conflict(std::string message) {
    return plain_refusal(409, std::move(message));
}

// The hash must belong to exactly these bytes, as it is recorded without being computed again. A
// failed write returns before either record is made, so the guard is told only about content that
// was stored.
common::SpaceResult<std::pair<FileMeta, common::ReconcileRevision>> write_and_record(
    const ServerState& state, const std::string& path, std::string_view bytes,
    const std::string& hash, const Attribution& who) {
    auto stored = state.space->write_file(path, bytes, std::nullopt);
    if (!stored) return std::unexpected(stored.error());
    state.fs_guard->record(path, *stored, hash);
    state.fs_guard->record_expected_write_with_meta(path, hash, who.actor, who.client_id,
                                                    who.source, stored->size, stored->lastModified);
    auto revision = revision_of(hash, *stored);
    return std::pair{std::move(*stored), std::move(revision)};
}

// The caller holds the write lock for the path and has checked both request hashes against their
// texts. Every successful write returns at once, so a further pass starts only while this call has
// written nothing.
std::variant<common::ReconcileResponse, ReconcileConflict, common::SpaceError> reconcile_locked(
    const ServerState& state, const std::string& path, const common::ReconcileRequest& request,
    const Attribution& who) {
    using Result = std::variant<common::ReconcileResponse, ReconcileConflict, common::SpaceError>;
    // Replaces the whole file with the proposal, without a merge. Used when the file is missing or
    // still holds the base, so there is no other edit to lose.
    auto store_proposal = [&]() -> Result {
        auto written =
            write_and_record(state, path, request.proposedText, request.proposedHash, who);
        if (!written) return written.error();
        return common::ReconcileResponse::applied(std::move(written->second), request.proposedText);
    };

    auto current = state.space->read_file(path);
    for (int pass = 1; pass <= kReconcilePasses; ++pass) {
        if (pass > 1) current = state.space->read_file(path);
        if (!current) {
            if (is_not_found(current.error())) return store_proposal();
            return current.error();
        }
        const std::string current_hash = common::sha256_hex(current->data);
        // Tested before the base comparison, so a repeated request, or one whose proposal equals
        // its base, is answered as applied without another write.
        if (current_hash == request.proposedHash) {
            state.fs_guard->record(path, current->meta, current_hash);
            return common::ReconcileResponse::applied(revision_of(current_hash, current->meta),
                                                      request.proposedText);
        }
        // Example: with base A and proposal B, a disk holding B was answered above, a disk holding
        // A is overwritten with B here, and a disk holding C goes on to the merge.
        if (current_hash == request.baseHash) return store_proposal();
        if (!common::unicode::is_valid_utf8(current->data))
            return ReconcileConflict{"Current file is not valid UTF-8"};
        // A file of exactly the limit still passes.
        if (current->data.size() > kReconcileTextLimit) {
            return ReconcileConflict{"Current file exceeds the reconciliation size limit"};
        }
        if (merge::markers::contains_conflict_markers(current->data)) {
            return ReconcileConflict{"Current file already contains TW conflict markers"};
        }
        merge::MergeOutcome outcome = merge::diff3::merge(request.baseText, request.proposedText,
                                                          current->data, state.merge_work_units);
        // A merge whose diffs the work budget cut short would store conflict
        // blocks spanning far more than the real disagreement (a whole page
        // duplicated inside markers): like too many blocks, it is refused and
        // nothing is written.
        if (!outcome.clean() && (outcome.hunks > kMaxConflictHunks || outcome.budget_ran_out)) {
            // A clean merge never ends here, even if its budget ran out, and exactly
            // kMaxConflictHunks conflicts are still stored.
            return ReconcileConflict{"Too many conflicting hunks"};
        }

        // The merged text is stored only if the file still holds what the
        // merge started from; a writer that bypasses the path lock (another
        // program) makes the merge start over from a fresh read.
        auto again = state.space->read_file(path);
        if (!again) {
            if (!is_not_found(again.error())) return again.error();
            // The file vanished during the merge. Earlier passes start over with a fresh read; the
            // last one stores the proposal, just as for a file missing from the start.
            if (pass < kReconcilePasses) continue;
            return store_proposal();
        }
        const std::string again_hash = common::sha256_hex(again->data);
        if (again_hash == current_hash) {
            // The merged text may differ from both inputs, so it needs its own hash for the
            // records and the revision.
            const std::string merged_hash = common::sha256_hex(outcome.text);
            auto written = write_and_record(state, path, outcome.text, merged_hash, who);
            if (!written) return written.error();
            if (outcome.clean())
                return common::ReconcileResponse::merged(std::move(written->second),
                                                         std::move(outcome.text));
            return common::ReconcileResponse::conflicted(std::move(written->second),
                                                         std::move(outcome.text));
        }
        // With no passes left, the client gets the revision of the latest read and nothing is
        // written.
        if (pass == kReconcilePasses)
            return common::ReconcileResponse::retry(revision_of(again_hash, again->meta));
        current = std::move(again);
    }
    return common::ReconcileResponse::retry({});  // not reached: the last pass always answers
}

http::Task<http::Response> handle_fs_reconcile(StateHandle state, http::Request& request) {
    auto path = path_param(request);
    if (!path) co_return missing_path(request);
    const auto* actor = request.extensions.get<server::auth::Actor>();
    if (!actor) co_return missing_actor();
    Attribution who{*actor, client_id_header(request.headers), source_header(request.headers)};
    auto body = co_await request.read_body();
    if (!body) co_return http::body_error_response(body.error());

    // The job owns copies of the path, attribution and body, so it doesn't refer to the request
    // while running on another thread.
    auto job = [state, path = *path, who = std::move(who),
                body = std::move(*body)]() -> ReconcileOutcome {
        // Validation takes no lock.
        auto parsed = common::parse_reconcile_request(body);
        if (!parsed) return BadRequest{"Malformed JSON body"};
        const common::ReconcileRequest& req = *parsed;
        // A wrong baseHash that happened to match the disk would let the proposal overwrite edits
        // the client never saw.
        if (common::sha256_hex(req.baseText) != req.baseHash) {
            return BadRequest{"baseHash does not match sha256(baseText)"};
        }
        // This hash is later recorded as that of the stored file, so it has to be proven here.
        if (common::sha256_hex(req.proposedText) != req.proposedHash) {
            return BadRequest{"proposedHash does not match sha256(proposedText)"};
        }
        // One check covers both texts: 10 and 30 bytes give 30.
        const std::size_t larger = std::max(req.baseText.size(), req.proposedText.size());
        if (larger > kReconcileTextLimit)
            return TooLarge{"Text exceeds the reconciliation size limit"};
        if (!common::space::is_merge_eligible(path, larger)) {
            return ReconcileConflict{"Path is not eligible for reconciliation"};
        }
        if (merge::markers::contains_conflict_markers(req.baseText) ||
            merge::markers::contains_conflict_markers(req.proposedText)) {
            return ReconcileConflict{"Input already contains TW conflict markers"};
        }

        // Held until the job returns, so it spans the reads, the merge, the write and the notice.
        auto lock = state->fs_guard->lock_for_write(path);
        auto locked = reconcile_locked(*state, path, req, who);
        if (!std::holds_alternative<common::SpaceError>(locked)) notify_saved(*state);
        // Widens the three-way variant to the job's five-way one by moving out whichever
        // alternative is held.
        return std::visit([](auto&& value) -> ReconcileOutcome { return std::move(value); },
                          std::move(locked));
    };
    // The outer result tells whether the job ran; the variant inside is its answer.
    auto result = co_await async::run_blocking(std::move(job));
    if (!result) co_return space_error_response(async::blocking_join_error(result.error()));

    if (auto* response = std::get_if<common::ReconcileResponse>(&*result))
        co_return reconcile_response(*response);
    if (auto* bad = std::get_if<BadRequest>(&*result))
        co_return bad_request(std::move(bad->message));
    if (auto* large = std::get_if<TooLarge>(&*result))
        co_return too_large(std::move(large->message));
    if (auto* conflict = std::get_if<ReconcileConflict>(&*result))
        co_return reconcile_conflict(std::move(conflict->message));
    auto& error = std::get<common::SpaceError>(*result);
    // Reads that find no file are handled in reconcile_locked, so a NotFound arriving here came
    // from the write itself. It is answered as a conflict, 409.
    if (is_not_found(error)) co_return reconcile_conflict("File vanished during reconciliation");
    co_return space_error_response(std::move(error));
}

}  // namespace tw::server::handlers::fs
