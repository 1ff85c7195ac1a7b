// A read-only view of an inner space in which some files appear under other
// names. The meta-space overlay uses it to show the meta space's "CONFIG.md"
// as "METACONFIG.md" in every space.
#pragma once

#include <string>
#include <vector>

#include "server-common/types.hpp"

namespace tw::desktop::space {

// One rename, compared byte for byte: the inner file `inner_name` is shown as
// `exposed_name`.
struct RemapRule {
    std::string exposed_name;
    std::string inner_name;
};

// Shows the inner space read-only: every entry carries perm "ro", and writes
// and deletes are refused with WriteError without reaching the inner space.
// Names map through the rules, the first matching rule winning:
//  - a rule's inner name is NotFound under its own name;
//  - a rule's exposed name reads that rule's inner file;
//  - an inner file that happens to bear an exposed name is hidden (not
//    listed, and its name reads the rule's inner file instead).
// Holds no mutable state; concurrent calls reach the inner space concurrently.
class PathRemapSpacePrimitives : public common::SpacePrimitivesWrapper {
  public:
    PathRemapSpacePrimitives(std::vector<RemapRule> rules, common::SpaceHandle inner)
        : SpacePrimitivesWrapper(std::move(inner)), rules_(std::move(rules)) {}

    const std::vector<RemapRule>& rules() const { return rules_; }

    common::SpaceResult<std::vector<common::FileMeta>> fetch_file_list() override;
    common::SpaceResult<common::FileMeta> get_file_meta(std::string_view name) override;
    common::SpaceResult<common::FileData> read_file(std::string_view name) override;
    common::SpaceResult<common::FileData> read_file_range(std::string_view name,
                                                          std::uint64_t offset,
                                                          std::uint64_t length) override;
    // WriteError "Cannot write file {name}: read-only meta layer".
    common::SpaceResult<common::FileMeta> write_file(
        std::string_view name, std::string_view data,
        const std::optional<common::FileMeta>& meta) override;
    // WriteError "Cannot delete file {name}: read-only meta layer".
    common::SpaceResult<void> delete_file(std::string_view name) override;
    // Refused as write_file, before any content is taken.
    common::SpaceResult<std::unique_ptr<common::FileWriter>> open_write(
        std::string_view name) override;
    // The inner file's reader under the mapped name, perm "ro".
    common::SpaceResult<std::unique_ptr<common::FileReader>> open_read(
        std::string_view name) override;

  private:
    common::SpaceResult<std::string> inward(std::string_view name) const;
    common::FileMeta outward(common::FileMeta meta) const;

    std::vector<RemapRule> rules_;
};

}  // namespace tw::desktop::space
