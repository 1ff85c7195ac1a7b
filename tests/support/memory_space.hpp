// An in-memory SpacePrimitives for tests of storage layers and of sync: files
// in insertion order, failures injected per operation, per name or both, a
// count of the calls of every operation, and a hook run before each one (to
// change a side in the middle of a sync).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server-common/types.hpp"

namespace tw::test {

enum class SpaceOp {
    List,
    Meta,
    Read,
    Write,
    Delete,
    ReadWithHash,
    WriteConditional,
    DeleteConditional,
    Reconcile,
};

// Call counts, injected failures and a hook, for any fake space. Thread safe.
class SpaceProbe {
  public:
    // Makes `op` on `name` fail with `error` until cleared with std::nullopt.
    // A listing's name is "".
    void inject(SpaceOp op, std::string_view name, std::optional<common::SpaceError> error);
    // Makes every operation on `name` fail with `error`.
    void fail_name(std::string_view name, std::optional<common::SpaceError> error);
    // Makes the listing fail with `error`.
    void fail_listing(std::optional<common::SpaceError> error);
    // Makes every Write and Delete fail with `error`, whatever the name.
    void fail_changes(std::optional<common::SpaceError> error);

    // Runs before every operation, outside the space's lock.
    void set_hook(std::function<void(SpaceOp, std::string_view)> hook);
    // Calls of `op` that reached the space, failed ones included.
    int calls(SpaceOp op) const;
    void reset_calls();

  protected:
    // Counts the call, runs the hook and answers an injected failure: one set
    // for this operation and name first, then for the operation, then for
    // the name.
    std::optional<common::SpaceError> enter(SpaceOp op, std::string_view name);

  private:
    // An absent operation or name matches every one.
    using FaultKey = std::pair<std::optional<SpaceOp>, std::optional<std::string>>;
    void set_fault(FaultKey key, std::optional<common::SpaceError> error);

    mutable std::mutex probe_mutex_;
    std::map<FaultKey, common::SpaceError> faults_;
    std::map<SpaceOp, int> calls_;
    std::function<void(SpaceOp, std::string_view)> hook_;
};

class MemorySpace : public common::SpacePrimitives, public SpaceProbe {
  public:
    // `clock` is the stamp of the latest write: a write that brings no
    // lastModified takes the next one.
    explicit MemorySpace(std::int64_t clock = 1000) : clock_(clock) {}

    // Adds a file (listed after those already present) or replaces it in
    // place, bypassing hook, counts and failures. Metadata: created =
    // lastModified = `time`, size of the data, contentType "text/markdown" for
    // names ending in ".md" else "application/octet-stream", perm "rw".
    void put(std::string_view name, std::string_view data, std::int64_t time = 1000);
    void set_last_modified(std::string_view name, std::int64_t time);
    bool contains(std::string_view name) const;
    std::optional<std::string> content(std::string_view name) const;
    std::vector<std::string> names() const;  // sorted

    common::SpaceResult<std::vector<common::FileMeta>> fetch_file_list() override;
    common::SpaceResult<common::FileMeta> get_file_meta(std::string_view name) override;
    common::SpaceResult<common::FileData> read_file(std::string_view name) override;
    common::SpaceResult<common::FileData> read_file_range(std::string_view name,
                                                          std::uint64_t offset,
                                                          std::uint64_t length) override;
    // Takes lastModified from `meta` when it is above 0; otherwise the clock.
    common::SpaceResult<common::FileMeta> write_file(
        std::string_view name, std::string_view data,
        const std::optional<common::FileMeta>& meta) override;
    common::SpaceResult<void> delete_file(std::string_view name) override;

  private:
    common::FileMeta store_locked(std::string_view name, std::string_view data, std::int64_t time);

    mutable std::mutex mutex_;
    std::vector<std::string> order_;
    std::map<std::string, common::FileData, std::less<>> files_;
    std::int64_t clock_;
};

}  // namespace tw::test
