/*
 * Plays a remote space server over an in-memory file store. Every overridden operation first
 * passes its kind and name to enter(), and an error from there ends the call before the store is
 * touched. Conditional writes and deletes then hold one mutex across the comparison with the
 * stored bytes and the change that follows it. Reconcile does not merge anything: it records the
 * request and hands out the next queued reply.
 */
#include "support/sync_spaces.hpp"

#include "server-common/revision.hpp"

namespace tw::test {

using common::FileData;
using common::FileMeta;
using common::SpaceError;
using common::SpaceResult;

// The override has two layers. An empty outer value means the real SHA-256 is answered; a set
// outer value with an empty inner one answers that there is no hash. The precondition checks below
// compute SHA-256 themselves, so an override changes what is reported and not what is accepted.
std::optional<std::string> FakeSyncRemote::hash_of(std::string_view data) const {
    if (hash_override_) return *hash_override_;
    return common::sha256_hex(data);
}

void FakeSyncRemote::script_reconcile(Reply reply) {
    std::lock_guard lock(remote_mutex_);
    replies_.push_back(std::move(reply));
}

SpaceResult<std::vector<FileMeta>> FakeSyncRemote::fetch_file_list() {
    if (auto error = enter(SpaceOp::List, "")) return std::unexpected(*error);
    auto list = files_.fetch_file_list();
    // The extra entries go into the answer and not into the store, so an operation on such a name
    // still sees only what the store holds.
    if (list) list->insert(list->end(), listed_also.begin(), listed_also.end());
    return list;
}

SpaceResult<FileMeta> FakeSyncRemote::get_file_meta(std::string_view name) {
    if (auto error = enter(SpaceOp::Meta, name)) return std::unexpected(*error);
    return files_.get_file_meta(name);
}

SpaceResult<FileData> FakeSyncRemote::read_file(std::string_view name) {
    if (auto error = enter(SpaceOp::Read, name)) return std::unexpected(*error);
    return files_.read_file(name);
}

SpaceResult<FileData> FakeSyncRemote::read_file_range(std::string_view name, std::uint64_t offset,
                                                      std::uint64_t length) {
    // Counts as the same operation kind as a whole read, so whatever a test sets up for Read
    // applies to both.
    if (auto error = enter(SpaceOp::Read, name)) return std::unexpected(*error);
    return files_.read_file_range(name, offset, length);
}

SpaceResult<FileMeta> FakeSyncRemote::write_file(std::string_view name, std::string_view data,
                                                 const std::optional<FileMeta>&) {
    if (auto error = enter(SpaceOp::Write, name)) return std::unexpected(*error);
    return files_.write_file(name, data, std::nullopt);
}

SpaceResult<void> FakeSyncRemote::delete_file(std::string_view name) {
    if (auto error = enter(SpaceOp::Delete, name)) return std::unexpected(*error);
    return files_.delete_file(name);
}

SpaceResult<common::space::WrittenFile> FakeSyncRemote::write_file_conditional(
    std::string_view name, std::string_view data, const std::optional<FileMeta>&,
    const std::optional<common::space::WritePrecondition>& precondition) {
    // Called before the mutex is taken: the mutex is not recursive, so a hook that calls back into
    // this remote would otherwise block. A file changed by the hook is seen by the check below.
    if (auto error = enter(SpaceOp::WriteConditional, name)) return std::unexpected(*error);
    std::lock_guard lock(remote_mutex_);
    // Recorded before the check, so a refused write leaves its precondition here too, and an
    // unconditional write clears the previous one.
    last_write_precondition = precondition;
    const auto current = files_.content(name);
    if (precondition) {
        // IfNoneMatch holds only while no file has this name. The other case needs a stored file
        // whose bytes have the given hash, so a missing file fails it.
        const bool holds = precondition->kind == common::space::WritePrecondition::Kind::IfNoneMatch
                               ? !current
                               : current && common::sha256_hex(*current) == precondition->hash;
        if (!holds) return std::unexpected(SpaceError::precondition_failed());
    }
    auto meta = files_.write_file(name, data, std::nullopt);
    if (!meta) return std::unexpected(meta.error());
    return common::space::WrittenFile{*meta, hash_of(data)};
}

SpaceResult<void> FakeSyncRemote::delete_file_conditional(
    std::string_view name, const std::optional<std::string>& expected_hash) {
    if (auto error = enter(SpaceOp::DeleteConditional, name)) return std::unexpected(*error);
    std::lock_guard lock(remote_mutex_);
    last_delete_expected = expected_hash;
    const auto current = files_.content(name);
    // A missing file is reported as not found even when a hash was expected; the conditional write
    // above answers a failed precondition there. Without an expected hash, whatever is stored gets
    // deleted.
    if (!current) return std::unexpected(SpaceError::not_found());
    if (expected_hash && common::sha256_hex(*current) != *expected_hash) {
        return std::unexpected(SpaceError::precondition_failed());
    }
    return files_.delete_file(name);
}

SpaceResult<common::space::HashedFile> FakeSyncRemote::read_file_with_hash(std::string_view name) {
    if (auto error = enter(SpaceOp::ReadWithHash, name)) return std::unexpected(*error);
    auto file = files_.read_file(name);
    if (!file) return std::unexpected(file.error());
    // Must come before the return, which moves the data out of `file`.
    auto hash = hash_of(file->data);
    return common::space::HashedFile{std::move(file->data), file->meta, std::move(hash)};
}

SpaceResult<std::optional<common::ReconcileResponse>> FakeSyncRemote::reconcile(
    std::string_view name, const common::ReconcileRequest& request) {
    if (auto error = enter(SpaceOp::Reconcile, name)) return std::unexpected(*error);
    std::lock_guard lock(remote_mutex_);
    reconcile_requests.push_back(request);
    // An empty queue is a success that holds no response, not an error.
    if (replies_.empty()) return std::optional<common::ReconcileResponse>();
    Reply reply = std::move(replies_.front());
    replies_.pop_front();
    // An error, an empty reply and a Retry leave the store alone. With other statuses the text is
    // stored under the reply's own time: text "ab" with lastModified 700 is then listed as
    // modified at 700.
    if (reply && *reply && (*reply)->status != common::ReconcileStatus::Retry) {
        // The server stores what it answers.
        files_.put(name, (*reply)->text, (*reply)->revision.lastModified);
    }
    return reply;
}

}  // namespace tw::test
