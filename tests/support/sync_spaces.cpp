#include "support/sync_spaces.hpp"

#include "server-common/revision.hpp"

namespace tw::test {

using common::FileData;
using common::FileMeta;
using common::SpaceError;
using common::SpaceResult;

// --- SpaceProbe ---

void SpaceProbe::inject(SpaceOp op, std::string_view name, std::optional<SpaceError> error) {
    std::lock_guard lock(probe_mutex_);
    const auto key = std::pair{op, std::string(name)};
    if (error) {
        failures_.insert_or_assign(key, *error);
    } else {
        failures_.erase(key);
    }
}

void SpaceProbe::set_hook(std::function<void(SpaceOp, std::string_view)> hook) {
    std::lock_guard lock(probe_mutex_);
    hook_ = std::move(hook);
}

int SpaceProbe::calls(SpaceOp op) const {
    std::lock_guard lock(probe_mutex_);
    auto found = calls_.find(op);
    return found == calls_.end() ? 0 : found->second;
}

void SpaceProbe::reset_calls() {
    std::lock_guard lock(probe_mutex_);
    calls_.clear();
}

std::optional<SpaceError> SpaceProbe::enter(SpaceOp op, std::string_view name) {
    std::function<void(SpaceOp, std::string_view)> hook;
    {
        std::lock_guard lock(probe_mutex_);
        ++calls_[op];
        hook = hook_;
    }
    if (hook) hook(op, name);
    std::lock_guard lock(probe_mutex_);
    auto found = failures_.find(std::pair{op, std::string(name)});
    if (found == failures_.end()) return std::nullopt;
    return found->second;
}

// --- SyncMemorySpace ---

void SyncMemorySpace::put(std::string_view name, std::string_view data,
                          std::int64_t last_modified) {
    (void)store(name, data, last_modified);
}

void SyncMemorySpace::set_last_modified(std::string_view name, std::int64_t last_modified) {
    std::lock_guard lock(mutex_);
    auto found = files_.find(name);
    if (found != files_.end()) found->second.meta.lastModified = last_modified;
}

std::optional<std::string> SyncMemorySpace::content(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto found = files_.find(name);
    if (found == files_.end()) return std::nullopt;
    return found->second.data;
}

std::vector<std::string> SyncMemorySpace::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, file] : files_) names.push_back(name);
    return names;
}

SpaceResult<FileMeta> SyncMemorySpace::store(std::string_view name, std::string_view data,
                                             std::int64_t last_modified) {
    std::lock_guard lock(mutex_);
    FileMeta meta{std::string(name),
                  last_modified,
                  last_modified,
                  "text/markdown",
                  static_cast<std::int64_t>(data.size()),
                  "rw"};
    files_.insert_or_assign(std::string(name), FileData{std::string(data), meta});
    return meta;
}

SpaceResult<std::vector<FileMeta>> SyncMemorySpace::fetch_file_list() {
    if (auto error = enter(SpaceOp::List, "")) return std::unexpected(*error);
    std::lock_guard lock(mutex_);
    std::vector<FileMeta> list;
    for (const auto& [name, file] : files_) list.push_back(file.meta);
    return list;
}

SpaceResult<FileMeta> SyncMemorySpace::get_file_meta(std::string_view name) {
    if (auto error = enter(SpaceOp::Meta, name)) return std::unexpected(*error);
    std::lock_guard lock(mutex_);
    auto found = files_.find(name);
    if (found == files_.end()) return std::unexpected(SpaceError::not_found());
    return found->second.meta;
}

SpaceResult<FileData> SyncMemorySpace::read_file(std::string_view name) {
    if (auto error = enter(SpaceOp::Read, name)) return std::unexpected(*error);
    std::lock_guard lock(mutex_);
    auto found = files_.find(name);
    if (found == files_.end()) return std::unexpected(SpaceError::not_found());
    return found->second;
}

SpaceResult<FileData> SyncMemorySpace::read_file_range(std::string_view name, std::uint64_t offset,
                                                       std::uint64_t length) {
    auto file = read_file(name);
    if (!file) return file;
    if (offset + length > file->data.size()) {
        return std::unexpected(common::range_read_error(name));
    }
    file->data = file->data.substr(offset, length);
    return file;
}

SpaceResult<FileMeta> SyncMemorySpace::write_file(std::string_view name, std::string_view data,
                                                  const std::optional<FileMeta>& meta) {
    if (auto error = enter(SpaceOp::Write, name)) return std::unexpected(*error);
    std::int64_t time = 0;
    if (meta && meta->lastModified != 0) {
        time = meta->lastModified;
    } else {
        std::lock_guard lock(mutex_);
        time = ++clock_;
    }
    return store(name, data, time);
}

SpaceResult<void> SyncMemorySpace::delete_file(std::string_view name) {
    if (auto error = enter(SpaceOp::Delete, name)) return std::unexpected(*error);
    std::lock_guard lock(mutex_);
    if (files_.erase(std::string(name)) == 0) return std::unexpected(SpaceError::not_found());
    return {};
}

// --- FakeSyncRemote ---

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
    if (auto error = enter(SpaceOp::WriteConditional, name)) return std::unexpected(*error);
    std::lock_guard lock(remote_mutex_);
    last_write_precondition = precondition;
    const auto current = files_.content(name);
    if (precondition) {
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
    auto hash = hash_of(file->data);
    return common::space::HashedFile{std::move(file->data), file->meta, std::move(hash)};
}

SpaceResult<std::optional<common::ReconcileResponse>> FakeSyncRemote::reconcile(
    std::string_view name, const common::ReconcileRequest& request) {
    if (auto error = enter(SpaceOp::Reconcile, name)) return std::unexpected(*error);
    std::lock_guard lock(remote_mutex_);
    reconcile_requests.push_back(request);
    if (replies_.empty()) return std::optional<common::ReconcileResponse>();
    Reply reply = std::move(replies_.front());
    replies_.pop_front();
    if (reply && *reply && (*reply)->status != common::ReconcileStatus::Retry) {
        // The server stores what it answers.
        files_.put(name, (*reply)->text, (*reply)->revision.lastModified);
    }
    return reply;
}

}  // namespace tw::test
