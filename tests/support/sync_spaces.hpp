// An in-memory conditional space standing in for a remote space server in sync
// tests; the local folder is a MemorySpace. Both count their calls, take
// injected failures and run a hook before every operation.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server-common/space/conditional.hpp"
#include "server-common/types.hpp"
#include "support/memory_space.hpp"

namespace tw::test {

// A remote space server: content hashes are the SHA-256 of the bytes, writes
// take the server's own clock, preconditions are checked, and reconcile
// answers the scripted replies in order (none left: the server has no
// reconcile).
class FakeSyncRemote : public common::space::ConditionalSpacePrimitives, public SpaceProbe {
  public:
    using Reply = common::SpaceResult<std::optional<common::ReconcileResponse>>;

    explicit FakeSyncRemote(std::int64_t clock = 50000) : files_(clock) {}

    void put(std::string_view name, std::string_view data, std::int64_t last_modified) {
        files_.put(name, data, last_modified);
    }
    std::optional<std::string> content(std::string_view name) const { return files_.content(name); }
    std::vector<std::string> names() const { return files_.names(); }
    // Answers this instead of the real hash on every read and write (an
    // inner none: no hash at all).
    void answer_hash(std::optional<std::optional<std::string>> hash) { hash_override_ = hash; }
    void script_reconcile(Reply reply);

    // Entries the listing shows after the stored files (a listing that
    // names a file twice); set before the space is used.
    std::vector<common::FileMeta> listed_also;
    std::optional<common::space::WritePrecondition> last_write_precondition;
    std::optional<std::string> last_delete_expected;
    std::vector<common::ReconcileRequest> reconcile_requests;

    common::SpaceResult<std::vector<common::FileMeta>> fetch_file_list() override;
    common::SpaceResult<common::FileMeta> get_file_meta(std::string_view name) override;
    common::SpaceResult<common::FileData> read_file(std::string_view name) override;
    common::SpaceResult<common::FileData> read_file_range(std::string_view name,
                                                          std::uint64_t offset,
                                                          std::uint64_t length) override;
    // The server keeps its own clock, whatever `meta` says.
    common::SpaceResult<common::FileMeta> write_file(
        std::string_view name, std::string_view data,
        const std::optional<common::FileMeta>& meta) override;
    common::SpaceResult<void> delete_file(std::string_view name) override;

    common::SpaceResult<common::space::WrittenFile> write_file_conditional(
        std::string_view name, std::string_view data, const std::optional<common::FileMeta>& meta,
        const std::optional<common::space::WritePrecondition>& precondition) override;
    common::SpaceResult<void> delete_file_conditional(
        std::string_view name, const std::optional<std::string>& expected_hash) override;
    common::SpaceResult<common::space::HashedFile> read_file_with_hash(
        std::string_view name) override;
    common::SpaceResult<std::optional<common::ReconcileResponse>> reconcile(
        std::string_view name, const common::ReconcileRequest& request) override;

  private:
    std::optional<std::string> hash_of(std::string_view data) const;

    MemorySpace files_;
    mutable std::mutex remote_mutex_;  // serialises checks with their change
    std::optional<std::optional<std::string>> hash_override_;
    std::deque<Reply> replies_;
};

}  // namespace tw::test
