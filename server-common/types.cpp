/*
 * Gives the storage layer its error values, its general-purpose file operations and the JSON form
 * of FileMeta. The operations rest on a few whole-file and whole-list calls: open_write gathers
 * pieces for one write_file, open_read serves slices of one read_file, and the listing functions
 * walk the result of fetch_file_list. Errors from those calls are passed on to the caller. The two
 * JSON writers and the reader share six field names, so a change to one must be made in all three.
 */
#include "server-common/types.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "server-common/json_writer.hpp"
#include "server-common/strict_json.hpp"

namespace tw::common {

std::string os_error_text(int code) {
    char buffer[256];
    // GNU strerror_r returns the message, which may or may not use the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    // The text may lie in the local buffer, so it is copied into the result before returning. Code
    // 2 gives "No such file or directory (os error 2)".
    return fmt::format("{} (os error {})", text, code);
}

// Codes without a kind of their own become Other, but the number and text are kept, so a caller
// can still tell them apart.
IoError IoError::from_errno(int code) {
    IoErrorKind kind = IoErrorKind::Other;
    switch (code) {
        case ENOENT:
            kind = IoErrorKind::NotFound;
            break;
        case EACCES:
        case EPERM:
            kind = IoErrorKind::PermissionDenied;
            break;
        case EEXIST:
            kind = IoErrorKind::AlreadyExists;
            break;
        default:
            break;
    }
    return IoError{kind, os_error_text(code), code};
}

IoError IoError::custom(IoErrorKind kind, std::string text) {
    // Code 0 marks an error that did not come from errno.
    return IoError{kind, std::move(text), 0};
}

SpaceError SpaceError::io(IoError error) {
    // The text is copied for message() before the next line moves the whole error into io_.
    SpaceError e(Kind::Io, error.text);
    e.io_ = std::move(error);
    return e;
}

std::string SpaceError::message() const {
    switch (kind_) {
        case Kind::NotFound:
            return "Not found";
        case Kind::PathOutsideRoot:
            return "Path not in space";
        case Kind::Unauthorized:
            return "Unauthorized";
        case Kind::WriteError:
            return "Could not write file: " + detail_;
        case Kind::ReadOnly:
            return "Read-only: " + detail_;
        case Kind::Io:
            return "IO error: " + detail_;
        case Kind::PreconditionFailed:
            return "Precondition failed";
        case Kind::ReconcileIneligible:
            return "Reconcile ineligible";
    }
    return {};
}

SpaceError range_read_error(std::string_view name) {
    return SpaceError::io(IoError::custom(
        IoErrorKind::UnexpectedEof, fmt::format("could not read requested range from {}", name)));
}

namespace {

// The pieces of a write kept in memory until commit hands them to the
// storage's write_file.
class BufferedFileWriter final : public FileWriter {
  public:
    // Keeps a reference to the space, which must therefore outlive the writer. A writer destroyed
    // without commit() has stored nothing.
    BufferedFileWriter(SpacePrimitives& space, std::string name)
        : space_(space), name_(std::move(name)) {}

    SpaceResult<void> append(std::string_view chunk) override {
        if (done_)
            return std::unexpected(
                SpaceError::write_error(fmt::format("{}: write already finished", name_)));
        data_.append(chunk);
        return {};
    }
    SpaceResult<FileMeta> commit(const std::optional<FileMeta>& meta) override {
        if (done_)
            return std::unexpected(
                SpaceError::write_error(fmt::format("{}: write already finished", name_)));
        // Set before the write, so a commit that fails is final too: a second attempt is refused
        // rather than storing the emptied buffer.
        done_ = true;
        auto stored = space_.write_file(name_, data_, meta);
        // Swapping with an empty temporary frees the memory now, not when the writer is destroyed.
        Bytes().swap(data_);
        return stored;
    }

  private:
    SpacePrimitives& space_;
    std::string name_;
    Bytes data_;
    bool done_ = false;
};

}  // namespace

SpaceResult<std::unique_ptr<FileWriter>> SpacePrimitives::open_write(std::string_view name) {
    return std::make_unique<BufferedFileWriter>(*this, std::string(name));
}

SpaceResult<std::unique_ptr<FileReader>> SpacePrimitives::open_read(std::string_view name) {
    auto file = read_file(name);
    if (!file) return std::unexpected(std::move(file.error()));
    // The content's length is what the reader serves, whatever the metadata says.
    file->meta.size = static_cast<std::int64_t>(file->data.size());
    return std::make_unique<MemoryFileReader>(std::move(*file));
}

// The whole list is fetched before the first visit, so the bound limits the visits and not the
// cost of listing.
SpaceResult<ScanEnd> SpacePrimitives::scan_file_list(
    const std::function<bool(const FileMeta&)>& visit, const ScanBounds& bounds) {
    auto files = fetch_file_list();
    if (!files) return std::unexpected(std::move(files.error()));
    std::uint64_t visited = 0;
    for (const FileMeta& meta : *files) {
        // Compared before the visit: with a bound of 2, a list of two files is Complete, while a
        // third file gives OutOfBounds without being visited.
        if (visited++ == bounds.max_entries) return ScanEnd::OutOfBounds;
        if (!visit(meta)) return ScanEnd::Stopped;
    }
    return ScanEnd::Complete;
}

// A name that is not listed is a success holding nullopt; an error means that the listing itself
// failed.
SpaceResult<std::optional<FileMeta>> SpacePrimitives::get_listed_file_meta(std::string_view name) {
    auto files = fetch_file_list();
    if (!files) return std::unexpected(std::move(files.error()));
    for (FileMeta& meta : *files) {
        if (meta.name == name) return std::optional<FileMeta>(std::move(meta));
    }
    return std::optional<FileMeta>{};
}

// Answers nullopt for every name, so the result says nothing about whether the file exists.
std::optional<FileData> SpacePrimitives::read_file_now(std::string_view, std::uint64_t) {
    return std::nullopt;
}

std::optional<FileMeta> SpacePrimitives::get_file_meta_now(std::string_view) {
    return std::nullopt;
}

SpaceResult<Bytes> MemoryFileReader::read_at(std::uint64_t offset, std::size_t max) {
    // Keeps the start within the data for substr, which shortens a read that runs past the end.
    // With 10 bytes, offset 8 and max 4 give 2 bytes, and offset 10 gives none.
    if (offset >= file_.data.size()) return Bytes();
    return file_.data.substr(static_cast<std::size_t>(offset), max);
}

nlohmann::ordered_json file_meta_to_json(const FileMeta& meta) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = meta.name;
    j["created"] = meta.created;
    j["lastModified"] = meta.lastModified;
    j["contentType"] = meta.contentType;
    j["size"] = meta.size;
    j["perm"] = meta.perm;
    return j;
}

std::string file_meta_to_json_text(const FileMeta& meta) {
    return json::to_compact(file_meta_to_json(meta));
}

// Writes the fields of file_meta_to_json in the same order, without building a Json value first.
void write_file_meta(json::JsonWriter& json, const FileMeta& meta) {
    json.begin_object();
    json.key("name");
    json.string(meta.name);
    json.key("created");
    json.integer(meta.created);
    json.key("lastModified");
    json.integer(meta.lastModified);
    json.key("contentType");
    json.string(meta.contentType);
    json.key("size");
    json.integer(meta.size);
    json.key("perm");
    json.string(meta.perm);
    json.end_object();
}

// The fields are checked in a fixed order and the first bad one is reported. Keys other than these
// six are ignored, and number ranges are not checked beyond fitting i64, so a negative size is
// accepted.
std::expected<FileMeta, std::string> file_meta_from_json(const nlohmann::ordered_json& value) {
    if (!value.is_object())
        return std::unexpected(std::string("invalid type: expected struct FileMeta"));
    FileMeta meta;
    auto name = json::get_string(value, "name");
    if (!name) return std::unexpected(name.error());
    auto created = json::get_i64(value, "created");
    if (!created) return std::unexpected(created.error());
    auto modified = json::get_i64(value, "lastModified");
    if (!modified) return std::unexpected(modified.error());
    auto type = json::get_string(value, "contentType");
    if (!type) return std::unexpected(type.error());
    auto size = json::get_i64(value, "size");
    if (!size) return std::unexpected(size.error());
    auto perm = json::get_string(value, "perm");
    if (!perm) return std::unexpected(perm.error());
    meta.name = std::move(*name);
    meta.created = *created;
    meta.lastModified = *modified;
    meta.contentType = std::move(*type);
    meta.size = *size;
    meta.perm = std::move(*perm);
    return meta;
}

}  // namespace tw::common
