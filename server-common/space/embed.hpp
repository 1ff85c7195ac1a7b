// Layers that compose a space: a folder shipped with the application served
// read-only, and an overlay of a writable upper space over a lower one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "server-common/types.hpp"

namespace tw::common::space {

// A fixed instant (milliseconds since the epoch) set when the program was
// built: the timestamp of a read-only folder that holds no dated file.
std::int64_t build_timestamp_millis();

// The newest modification time, in milliseconds, of the regular files below
// `folder`, walked without following symbolic links below it (a link given as
// the folder itself is followed). Unreadable entries, and times before the
// epoch, are skipped. None when no file gives a time greater than 0.
std::optional<std::int64_t> newest_mtime_millis(const std::filesystem::path& folder);

// A folder served read-only with one timestamp for all its files: the newest
// modification time below it at construction, else the build timestamp.
// Files report that timestamp as `created` and `lastModified`, except that a
// name ending in ".plug.js" reports its own modification time as
// `lastModified` (read on every request, so a rebuilt plug is fetched again).
// Every entry carries perm "ro". Writes and deletes are refused with ReadOnly
// and touch nothing.
//
// Immutable after construction; safe for concurrent use from multiple threads.
class ReadOnlyDirSpacePrimitives final : public SpacePrimitives {
  public:
    // Io (kind not found) "no such directory: {path}" when `root` is not a
    // folder (links followed). The root is kept as given, not made canonical.
    static SpaceResult<std::shared_ptr<ReadOnlyDirSpacePrimitives>> create(
        const std::filesystem::path& root);

    ReadOnlyDirSpacePrimitives(const ReadOnlyDirSpacePrimitives&) = delete;
    ReadOnlyDirSpacePrimitives& operator=(const ReadOnlyDirSpacePrimitives&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::int64_t timestamp() const { return timestamp_; }

    // Every entry below the root that is not a folder, in the order the system
    // lists them: regular files, dot files, names without extension, and
    // symbolic links and other special files described by themselves (not
    // their target). Links to folders are not entered. Unreadable entries are
    // skipped; the listing never fails.
    SpaceResult<std::vector<FileMeta>> fetch_file_list() override;
    // Metadata of root/name with links followed (a folder too); any failure
    // is NotFound. PathOutsideRoot for an absolute name, one with a ".."
    // component or a NUL byte, as for every reading operation.
    SpaceResult<FileMeta> get_file_meta(std::string_view name) override;
    // Any failure to read is NotFound.
    SpaceResult<FileData> read_file(std::string_view name) override;
    // NotFound when the file cannot be opened; range_read_error when the range
    // does not lie inside the file; Io for failures after opening.
    SpaceResult<FileData> read_file_range(std::string_view name, std::uint64_t offset,
                                          std::uint64_t length) override;
    // ReadOnly "Cannot write to read-only space: {name}".
    SpaceResult<FileMeta> write_file(std::string_view name, std::string_view data,
                                     const std::optional<FileMeta>& meta) override;
    // ReadOnly "Cannot delete from read-only space: {name}".
    SpaceResult<void> delete_file(std::string_view name) override;
    // Refused as write_file, before any content is taken.
    SpaceResult<std::unique_ptr<FileWriter>> open_write(std::string_view name) override;
    // Reads the opened file piece by piece; errors as read_file_range.
    SpaceResult<std::unique_ptr<FileReader>> open_read(std::string_view name) override;

  private:
    ReadOnlyDirSpacePrimitives(std::filesystem::path root, std::int64_t timestamp)
        : root_(std::move(root)), timestamp_(timestamp) {}

    FileMeta meta_for(std::string name, std::int64_t size,
                      std::optional<std::int64_t> own_mtime) const;

    std::filesystem::path root_;
    std::int64_t timestamp_;
};

// A writable `primary` space over a `fallback` space:
//  - reads ask the primary and, on any error of it, answer from the fallback
//    (its result or its error);
//  - the listing is the primary's entries in its order, then the fallback's
//    entries whose names the primary did not list, in its order; an error of
//    either layer fails the listing;
//  - a write or delete goes to the primary when the primary has the file or
//    neither layer has it; a name only the fallback holds is refused with
//    ReadOnly "Cannot write file {name}: read-only" or "Cannot delete file
//    {name}: read-only".
// Immutable; safe for concurrent use. The decision of a write (lookups, then
// the write) is not atomic with the write itself.
class FallthroughSpacePrimitives final : public SpacePrimitives {
  public:
    FallthroughSpacePrimitives(SpaceHandle primary, SpaceHandle fallback)
        : primary_(std::move(primary)), fallback_(std::move(fallback)) {}

    const SpaceHandle& primary() const { return primary_; }
    const SpaceHandle& fallback() const { return fallback_; }

    SpaceResult<std::vector<FileMeta>> fetch_file_list() override;
    SpaceResult<FileMeta> get_file_meta(std::string_view name) override;
    SpaceResult<FileData> read_file(std::string_view name) override;
    SpaceResult<FileData> read_file_range(std::string_view name, std::uint64_t offset,
                                          std::uint64_t length) override;
    SpaceResult<FileMeta> write_file(std::string_view name, std::string_view data,
                                     const std::optional<FileMeta>& meta) override;
    SpaceResult<void> delete_file(std::string_view name) override;
    // The write's layer is chosen as for write_file, then that layer streams.
    SpaceResult<std::unique_ptr<FileWriter>> open_write(std::string_view name) override;
    // The primary's reader, else the fallback's (its reader or its error).
    SpaceResult<std::unique_ptr<FileReader>> open_read(std::string_view name) override;
    // The primary's no-wait answer: what the primary holds is what read_file
    // and get_file_meta return. A name the primary lacks is left to them.
    std::optional<FileData> read_file_now(std::string_view name, std::uint64_t max_size) override {
        return primary_->read_file_now(name, max_size);
    }
    std::optional<FileMeta> get_file_meta_now(std::string_view name) override {
        return primary_->get_file_meta_now(name);
    }

  private:
    SpaceHandle primary_;
    SpaceHandle fallback_;
};

}  // namespace tw::common::space
