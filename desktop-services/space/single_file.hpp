// One file of a folder served as a space of exactly one page: the single-file
// spaces of the registry (a folder and the name of its entry file).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "server-common/space/disk.hpp"
#include "server-common/types.hpp"

namespace tw::desktop::space {

// Serves the entry file under its alias: the entry name with a Markdown
// extension in any letter case written as "md" (Notes.MD is served as
// Notes.md), any other name unchanged. Every operation addresses the entry
// file through the folder space, so its atomic writes apply; any name other
// than the alias is NotFound, and no other file of the folder is ever listed,
// read or touched. Holds no mutable state; safe for concurrent use.
class SingleFileSpacePrimitives final : public common::SpacePrimitives {
  public:
    // Builds the folder space on `folder` (no ignore patterns; its error is
    // the result) and makes sure the entry file exists: a missing one is
    // created empty, an existing one is never truncated nor its times changed.
    // A failure to create it is not reported here (the first read reports
    // it). An entry name that leaves the folder (absolute or with a ".."
    // component) is never created; every operation then fails with
    // PathOutsideRoot.
    static common::SpaceResult<std::shared_ptr<SingleFileSpacePrimitives>> new_isolated(
        const std::filesystem::path& folder, const std::string& entry);

    SingleFileSpacePrimitives(const SingleFileSpacePrimitives&) = delete;
    SingleFileSpacePrimitives& operator=(const SingleFileSpacePrimitives&) = delete;

    const std::string& entry() const { return entry_; }
    const std::string& alias() const { return alias_; }

    // Exactly one entry, named by the alias; the folder space's error (for
    // example NotFound once the file was removed) fails the listing.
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
    // The entry file's streamed write and read, under the alias.
    common::SpaceResult<std::unique_ptr<common::FileWriter>> open_write(
        std::string_view name) override;
    common::SpaceResult<std::unique_ptr<common::FileReader>> open_read(
        std::string_view name) override;

  private:
    SingleFileSpacePrimitives(std::string entry,
                              std::shared_ptr<common::space::DiskSpacePrimitives> disk,
                              std::string alias)
        : entry_(std::move(entry)), disk_(std::move(disk)), alias_(std::move(alias)) {}

    std::string entry_;
    std::shared_ptr<common::space::DiskSpacePrimitives> disk_;
    std::string alias_;
};

// The name under which an entry file is served: its extension replaced by
// "md" when it is "md" in any ASCII letter case, else the name unchanged. The
// extension is the text after the last '.' of the last component; a
// component whose only '.' is its first character has none.
std::string single_file_alias(std::string_view entry);

}  // namespace tw::desktop::space
