// An in-memory SpacePrimitives for tests of storage layers: files in insertion
// order, failures that can be switched on per operation or per name, and
// counters of the writes and deletes that reached it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server-common/types.hpp"

namespace tw::test {

class MemorySpace : public common::SpacePrimitives {
  public:
    // Adds a file (listed after those already present) or replaces its content
    // in place. Metadata: created = last_modified = `time`, size of the data,
    // contentType "text/markdown" for names ending in ".md" else
    // "application/octet-stream", perm "rw".
    void put(const std::string& name, common::Bytes data, std::int64_t time = 1000);
    bool contains(const std::string& name) const;
    common::Bytes content(const std::string& name) const;

    // When set, fetch_file_list fails with this error.
    void fail_listing(std::optional<common::SpaceError> error);
    // Every operation on `name` fails with `error`.
    void fail_name(const std::string& name, common::SpaceError error);
    // When set, write_file and delete_file fail with this error.
    void fail_changes(std::optional<common::SpaceError> error);

    int writes() const;   // write_file calls that reached the space
    int deletes() const;  // delete_file calls that reached the space

    common::SpaceResult<std::vector<common::FileMeta>> fetch_file_list() override;
    common::SpaceResult<common::FileMeta> get_file_meta(std::string_view name) override;
    common::SpaceResult<common::FileData> read_file(std::string_view name) override;
    common::SpaceResult<common::FileData> read_file_range(std::string_view name,
                                                          std::uint64_t offset,
                                                          std::uint64_t length) override;
    common::SpaceResult<common::FileMeta> write_file(
        std::string_view name, std::string_view data,
        const std::optional<common::FileMeta>& meta) override;
    common::SpaceResult<void> delete_file(std::string_view name) override;

  private:
    struct File {
        common::Bytes data;
        common::FileMeta meta;
    };
    std::optional<common::SpaceError> name_error(std::string_view name) const;
    void put_locked(const std::string& name, common::Bytes data, std::int64_t time);

    mutable std::mutex mutex_;
    std::vector<std::string> order_;
    std::map<std::string, File, std::less<>> files_;
    std::optional<common::SpaceError> listing_error_;
    std::optional<common::SpaceError> change_error_;
    std::map<std::string, common::SpaceError, std::less<>> name_errors_;
    int writes_ = 0;
    int deletes_ = 0;
};

}  // namespace tw::test
