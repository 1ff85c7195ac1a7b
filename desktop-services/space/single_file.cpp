/*
 * Keeps two names for one file apart: alias_, which callers use, and entry_, which the folder
 * space uses. An operation that takes a name compares it with alias_ first, then calls disk_ with
 * entry_ and writes alias_ into any metadata it returns. Streams follow the same path, with a
 * wrapper that carries the alias until the write is committed or the reader is dropped. Objects
 * come from new_isolated, which prepares the entry file before the space is handed out.
 */
#include "desktop-services/space/single_file.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tw::desktop::space {

using common::FileData;
using common::FileMeta;
using common::SpaceError;
using common::SpaceResult;

namespace {

// Whether an entry name stays inside the folder.
bool stays_inside(std::string_view name) {
    // The empty name is refused as well, since joined to the root it would name the folder itself.
    return !name.empty() && !common::space::escapes_root(name);
}

bool is_md_ignoring_case(std::string_view ext) {
    return ext.size() == 2 && (ext[0] == 'm' || ext[0] == 'M') && (ext[1] == 'd' || ext[1] == 'D');
}

}  // namespace

// Here component is the index where the last path component starts. A dot at or before it belongs
// to a directory or is the component's first character, so "a.b/Notes" (dot 1, component 4) and
// ".MD" (dot 0, component 0) stay unchanged. For "docs/Notes.MD" the dot is at 10 and the
// component at 5, so the first 11 characters are kept and the result is "docs/Notes.md".
std::string single_file_alias(std::string_view entry) {
    const std::size_t slash = entry.rfind('/');
    const std::size_t component = slash == std::string_view::npos ? 0 : slash + 1;
    const std::size_t dot = entry.rfind('.');
    if (dot == std::string_view::npos || dot <= component) return std::string(entry);
    if (!is_md_ignoring_case(entry.substr(dot + 1))) return std::string(entry);
    return std::string(entry.substr(0, dot + 1)) + "md";
}

SpaceResult<std::shared_ptr<SingleFileSpacePrimitives>> SingleFileSpacePrimitives::new_isolated(
    const std::filesystem::path& folder, const std::string& entry) {
    auto disk = common::space::DiskSpacePrimitives::create(folder, "");
    if (!disk) return std::unexpected(disk.error());

    // The open below works on the path directly, not through the folder space, so the name has to
    // be checked here. Joining an absolute entry to the root would discard the root altogether.
    if (stays_inside(entry)) {
        // O_EXCL: created only when missing, so an existing file is never
        // truncated, not even by a file appearing meanwhile. Failures surface
        // at the first read.
        int fd = ::open(((*disk)->root() / entry).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        0666);
        // Nothing is written; opening was enough to create the file. A negative descriptor also
        // covers the ordinary case of a file that already exists.
        if (fd >= 0) ::close(fd);
    }

    // The constructor is private, which std::make_shared could not call, hence the plain new.
    return std::shared_ptr<SingleFileSpacePrimitives>(
        new SingleFileSpacePrimitives(entry, std::move(*disk), single_file_alias(entry)));
}

SpaceResult<std::vector<FileMeta>> SingleFileSpacePrimitives::fetch_file_list() {
    auto meta = disk_->get_file_meta(entry_);
    if (!meta) return std::unexpected(meta.error());
    meta->name = alias_;
    return std::vector<FileMeta>{std::move(*meta)};
}

SpaceResult<FileMeta> SingleFileSpacePrimitives::get_file_meta(std::string_view name) {
    // The comparison is exact: when the entry is Notes.MD, only Notes.md is answered, and the
    // entry's own spelling is NotFound.
    if (name != alias_) return std::unexpected(SpaceError::not_found());
    auto meta = disk_->get_file_meta(entry_);
    // Only a success is renamed; an error of the folder space is returned untouched.
    if (meta) meta->name = alias_;
    return meta;
}

SpaceResult<FileData> SingleFileSpacePrimitives::read_file(std::string_view name) {
    if (name != alias_) return std::unexpected(SpaceError::not_found());
    auto file = disk_->read_file(entry_);
    if (file) file->meta.name = alias_;
    return file;
}

SpaceResult<FileData> SingleFileSpacePrimitives::read_file_range(std::string_view name,
                                                                 std::uint64_t offset,
                                                                 std::uint64_t length) {
    if (name != alias_) return std::unexpected(SpaceError::not_found());
    auto file = disk_->read_file_range(entry_, offset, length);
    if (file) file->meta.name = alias_;
    return file;
}

SpaceResult<FileMeta> SingleFileSpacePrimitives::write_file(std::string_view name,
                                                            std::string_view data,
                                                            const std::optional<FileMeta>& meta) {
    if (name != alias_) return std::unexpected(SpaceError::not_found());
    // The target is entry_, and the caller's metadata is handed on as given.
    auto written = disk_->write_file(entry_, data, meta);
    if (written) written->name = alias_;
    return written;
}

namespace {

// The entry file's write, answering with the alias as the stored name.
class AliasWriter final : public common::FileWriter {
  public:
    AliasWriter(std::unique_ptr<common::FileWriter> inner, std::string alias)
        : inner_(std::move(inner)), alias_(std::move(alias)) {}
    SpaceResult<void> append(std::string_view chunk) override { return inner_->append(chunk); }
    // The stored metadata first exists at commit, so the alias is put in here, while append needs
    // no translation.
    SpaceResult<FileMeta> commit(const std::optional<FileMeta>& meta) override {
        auto written = inner_->commit(meta);
        if (written) written->name = alias_;
        return written;
    }

  private:
    std::unique_ptr<common::FileWriter> inner_;
    // An own copy, so the writer does not depend on the space's string staying alive.
    std::string alias_;
};

}  // namespace

SpaceResult<std::unique_ptr<common::FileWriter>> SingleFileSpacePrimitives::open_write(
    std::string_view name) {
    // Checked once at opening; the writer itself takes no name afterwards.
    if (name != alias_) return std::unexpected(SpaceError::not_found());
    auto writer = disk_->open_write(entry_);
    if (!writer) return std::unexpected(writer.error());
    return std::make_unique<AliasWriter>(std::move(*writer), alias_);
}

SpaceResult<std::unique_ptr<common::FileReader>> SingleFileSpacePrimitives::open_read(
    std::string_view name) {
    if (name != alias_) return std::unexpected(SpaceError::not_found());
    auto reader = disk_->open_read(entry_);
    if (!reader) return std::unexpected(reader.error());
    // A copy, so that the name can be changed and the metadata outlives the handover of the reader
    // below.
    FileMeta meta = (*reader)->meta();
    meta.name = alias_;
    return std::make_unique<common::RenamedFileReader>(std::move(*reader), std::move(meta));
}

SpaceResult<void> SingleFileSpacePrimitives::delete_file(std::string_view name) {
    if (name != alias_) return std::unexpected(SpaceError::not_found());
    // The empty file is created only in new_isolated, so a deleted entry is not brought back by
    // later lookups.
    return disk_->delete_file(entry_);
}

}  // namespace tw::desktop::space
