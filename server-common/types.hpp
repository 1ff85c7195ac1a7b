// Storage vocabulary of a space: the storage interface every layer speaks,
// the per-file metadata record, the storage error and the range error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::common {

namespace json {
class JsonWriter;
}

// File content. A std::string is used as a plain byte container: it may hold
// any bytes, including NUL and invalid UTF-8.
using Bytes = std::string;

// Kinds of I/O failure that callers must tell apart. NotFound is mapped to
// SpaceError::NotFound by the implementations; UnexpectedEof marks a byte range
// that does not lie inside the file; InvalidData marks file content refused
// by its reader.
enum class IoErrorKind {
    NotFound,
    UnexpectedEof,
    PermissionDenied,
    AlreadyExists,
    InvalidData,
    Other
};

// An I/O error: a kind and the text it displays. An error reported by the
// operating system displays as the system's description followed by
// " (os error N)"; one made by the backend displays its message alone.
struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string text;
    int os_code = 0;  // errno for errors from the operating system, else 0

    // From an errno value: the kind follows the code (ENOENT → NotFound, ...).
    static IoError from_errno(int code);
    static IoError custom(IoErrorKind kind, std::string text);

    bool operator==(const IoError&) const = default;
};

// "{strerror(code)} (os error {code})".
std::string os_error_text(int code);

// Metadata of one file. Field names are the wire names.
struct FileMeta {
    std::string name;          // space-relative, '/'-separated
    std::int64_t created = 0;  // ms since the Unix epoch
    std::int64_t lastModified = 0;
    std::string contentType;
    std::int64_t size = 0;
    std::string perm;  // "rw" or "ro"

    bool operator==(const FileMeta&) const = default;
};

// The error of every storage operation, with the fixed message texts that
// HTTP answers and logs show verbatim.
class SpaceError {
  public:
    enum class Kind {
        NotFound,
        PathOutsideRoot,
        Unauthorized,
        WriteError,
        ReadOnly,
        Io,
        PreconditionFailed,
        ReconcileIneligible,
    };

    static SpaceError not_found() { return SpaceError(Kind::NotFound); }
    static SpaceError path_outside_root() { return SpaceError(Kind::PathOutsideRoot); }
    static SpaceError unauthorized() { return SpaceError(Kind::Unauthorized); }
    static SpaceError write_error(std::string text) {
        return SpaceError(Kind::WriteError, std::move(text));
    }
    static SpaceError read_only(std::string text) {
        return SpaceError(Kind::ReadOnly, std::move(text));
    }
    static SpaceError io(IoError error);
    static SpaceError precondition_failed() { return SpaceError(Kind::PreconditionFailed); }
    static SpaceError reconcile_ineligible() { return SpaceError(Kind::ReconcileIneligible); }

    Kind kind() const { return kind_; }
    // The payload text of WriteError and ReadOnly, the I/O error's text of Io,
    // empty for the others.
    const std::string& detail() const { return detail_; }
    // The I/O error of Io; absent for the other kinds.
    const std::optional<IoError>& io_error() const { return io_; }

    // "Not found", "Path not in space", "Unauthorized", "Could not write file: {}",
    // "Read-only: {}", "IO error: {}", "Precondition failed", "Reconcile ineligible".
    std::string message() const;

    bool operator==(const SpaceError&) const = default;

  private:
    explicit SpaceError(Kind kind, std::string detail = {})
        : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
    std::optional<IoError> io_;
};

template <class T>
using SpaceResult = std::expected<T, SpaceError>;

// `Io` with an unexpected-end-of-file error "could not read requested range from {name}":
// what every implementation returns for a range that does not lie inside the file.
SpaceError range_read_error(std::string_view name);

// Content of a file together with its metadata.
struct FileData {
    Bytes data;
    FileMeta meta;
};

// A write of one file whose content arrives in pieces (SpacePrimitives::
// open_write). Nothing reaches the file before commit; dropping an uncommitted
// writer discards what was appended. Not copyable; one thread at a time.
class FileWriter {
  public:
    FileWriter() = default;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
    virtual ~FileWriter() = default;

    // Appends bytes. A failure spoils the writer: commit fails too.
    virtual SpaceResult<void> append(std::string_view chunk) = 0;
    // Installs the content as write_file would with the same `meta`, and
    // returns the metadata as stored. Callable once.
    virtual SpaceResult<FileMeta> commit(const std::optional<FileMeta>& meta) = 0;
};

// One file opened for reading in pieces (SpacePrimitives::open_read). The
// content is that of one version of the file: a reader of a folder space keeps
// reading the file it opened even when a write replaces it meanwhile. Not
// copyable; one thread at a time.
class FileReader {
  public:
    FileReader() = default;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    virtual ~FileReader() = default;

    // The file's metadata when it was opened; its size is the content's length.
    virtual const FileMeta& meta() const = 0;
    // Up to `max` bytes from `offset`: fewer only where the content ends,
    // none at or past its end.
    virtual SpaceResult<Bytes> read_at(std::uint64_t offset, std::size_t max) = 0;
    // False when the content may have changed since the file was opened (a
    // program wrote into the same file in place), so bytes read so far need
    // not be those that meta() describes. Asked after reading; a reader whose
    // content cannot change answers true, the default.
    virtual bool unchanged() const { return true; }
    // The open file's descriptor, for sending it without copying
    // (sendfile); -1, the default, when the content is not one open file.
    // The descriptor belongs to the reader and lives as long as it.
    virtual int native_handle() const { return -1; }
};

// Limits of a walk over a space's files (SpacePrimitives::scan_file_list).
struct ScanBounds {
    // Entries examined: folder entries for a folder space, listed files for
    // a storage that answers from its whole listing.
    std::uint64_t max_entries = 100000;
    std::chrono::milliseconds max_time{2000};
};

// How a walk over a space's files ended.
enum class ScanEnd {
    Complete,    // every file was visited
    Stopped,     // the visitor asked to stop
    OutOfBounds  // a limit of ScanBounds was reached first
};

// The storage interface of a space. Objects are shared (std::shared_ptr) and
// safe for concurrent access from multiple threads; every operation is
// synchronous and blocks the calling thread for the storage access, so callers
// on asynchronous tasks hand them to the blocking pool. Names are
// space-relative, '/'-separated, with no leading '/'.
class SpacePrimitives {
  public:
    virtual ~SpacePrimitives() = default;

    // One FileMeta per file, in the implementation's order.
    virtual SpaceResult<std::vector<FileMeta>> fetch_file_list() = 0;
    virtual SpaceResult<FileMeta> get_file_meta(std::string_view name) = 0;
    virtual SpaceResult<FileData> read_file(std::string_view name) = 0;
    // Exactly `length` bytes from `offset`; range_read_error when the range
    // does not lie inside the file.
    virtual SpaceResult<FileData> read_file_range(std::string_view name, std::uint64_t offset,
                                                  std::uint64_t length) = 0;
    // `meta` carries metadata the caller wants applied; each implementation
    // states what it takes from it. Returns the metadata as stored.
    virtual SpaceResult<FileMeta> write_file(std::string_view name, std::string_view data,
                                             const std::optional<FileMeta>& meta) = 0;
    virtual SpaceResult<void> delete_file(std::string_view name) = 0;

    // Visits files of the listing one at a time, in the listing's order,
    // until `visit` answers false (Stopped), every file was visited
    // (Complete), or a bound was reached (OutOfBounds). Unlike
    // fetch_file_list it may leave out files that only a link leading out
    // of the space reaches, and it costs only what was walked until it
    // ended. The default visits the result of fetch_file_list, counting
    // visited files as entries.
    virtual SpaceResult<ScanEnd> scan_file_list(const std::function<bool(const FileMeta&)>& visit,
                                                const ScanBounds& bounds);
    // The metadata of `name` when fetch_file_list would list a file under
    // exactly that name (byte for byte), nullopt when it would not. The
    // default looks for it in fetch_file_list; a storage that can answer
    // for one name alone overrides it.
    virtual SpaceResult<std::optional<FileMeta>> get_listed_file_meta(std::string_view name);

    // Starts a write of `name` whose content the caller appends in pieces.
    // The default collects the pieces in memory and hands them to write_file
    // at commit; a storage that can take content piece by piece (the folder
    // space) overrides it so a large body never sits whole in memory. The
    // writer may refer to this space: the caller keeps the space alive until
    // the writer is gone.
    virtual SpaceResult<std::unique_ptr<FileWriter>> open_write(std::string_view name);
    // Opens `name` for reading in pieces. The default reads the whole file
    // with read_file; a storage that can read piece by piece overrides it.
    // Errors as read_file.
    virtual SpaceResult<std::unique_ptr<FileReader>> open_read(std::string_view name);

    // Read if it costs no wait: the whole content and metadata of `name`, as
    // read_file would return them, but only when the storage can hand them
    // over at once, without waiting for a disk, a network or a lock, and only
    // for a file of at most `max_size` bytes. Nullopt means "ask read_file":
    // the answer would wait, the file is larger, or the storage cannot tell
    // (an error too: read_file then reports it with its exact checks). Safe to
    // call on an I/O thread. The default always answers nullopt.
    virtual std::optional<FileData> read_file_now(std::string_view name, std::uint64_t max_size);
    // The same for the metadata get_file_meta would return: nullopt when it
    // cannot be had without waiting, or on any doubt. The default answers
    // nullopt.
    virtual std::optional<FileMeta> get_file_meta_now(std::string_view name);
};

using SpaceHandle = std::shared_ptr<SpacePrimitives>;

// Forwards every operation to a shared inner space, so that a layer overrides
// only what it changes.
class SpacePrimitivesWrapper : public SpacePrimitives {
  public:
    explicit SpacePrimitivesWrapper(SpaceHandle target) : target_(std::move(target)) {}

    const SpaceHandle& target() const { return target_; }

    SpaceResult<std::vector<FileMeta>> fetch_file_list() override {
        return target_->fetch_file_list();
    }
    SpaceResult<FileMeta> get_file_meta(std::string_view name) override {
        return target_->get_file_meta(name);
    }
    SpaceResult<FileData> read_file(std::string_view name) override {
        return target_->read_file(name);
    }
    SpaceResult<FileData> read_file_range(std::string_view name, std::uint64_t offset,
                                          std::uint64_t length) override {
        return target_->read_file_range(name, offset, length);
    }
    SpaceResult<FileMeta> write_file(std::string_view name, std::string_view data,
                                     const std::optional<FileMeta>& meta) override {
        return target_->write_file(name, data, meta);
    }
    SpaceResult<void> delete_file(std::string_view name) override {
        return target_->delete_file(name);
    }
    SpaceResult<std::unique_ptr<FileWriter>> open_write(std::string_view name) override {
        return target_->open_write(name);
    }
    SpaceResult<std::unique_ptr<FileReader>> open_read(std::string_view name) override {
        return target_->open_read(name);
    }
    // The no-wait reads are not forwarded by default: a layer that changes
    // what read_file returns (renamed paths, refused files) would otherwise be
    // bypassed. A layer that leaves reads untouched says so by overriding
    // them with forward_read_file_now / forward_get_file_meta_now.
    std::optional<FileData> read_file_now(std::string_view, std::uint64_t) override {
        return std::nullopt;
    }
    std::optional<FileMeta> get_file_meta_now(std::string_view) override { return std::nullopt; }

  protected:
    std::optional<FileData> forward_read_file_now(std::string_view name, std::uint64_t max_size) {
        return target_->read_file_now(name, max_size);
    }
    std::optional<FileMeta> forward_get_file_meta_now(std::string_view name) {
        return target_->get_file_meta_now(name);
    }

  private:
    SpaceHandle target_;
};

// A reader over content already in memory, for storages that read whole
// files (and for tests).
class MemoryFileReader final : public FileReader {
  public:
    explicit MemoryFileReader(FileData file) : file_(std::move(file)) {}
    const FileMeta& meta() const override { return file_.meta; }
    SpaceResult<Bytes> read_at(std::uint64_t offset, std::size_t max) override;

  private:
    FileData file_;
};

// A reader that shows another reader's content under other metadata (layers
// that rename files or change their permission).
class RenamedFileReader final : public FileReader {
  public:
    RenamedFileReader(std::unique_ptr<FileReader> inner, FileMeta meta)
        : inner_(std::move(inner)), meta_(std::move(meta)) {}
    const FileMeta& meta() const override { return meta_; }
    SpaceResult<Bytes> read_at(std::uint64_t offset, std::size_t max) override {
        return inner_->read_at(offset, max);
    }
    bool unchanged() const override { return inner_->unchanged(); }
    int native_handle() const override { return inner_->native_handle(); }

  private:
    std::unique_ptr<FileReader> inner_;
    FileMeta meta_;
};

// JSON form of FileMeta: exactly the six keys in declaration order.
nlohmann::ordered_json file_meta_to_json(const FileMeta& meta);
// Compact text of file_meta_to_json.
std::string file_meta_to_json_text(const FileMeta& meta);
// Appends the same record to a streaming writer (listings of many files).
void write_file_meta(json::JsonWriter& json, const FileMeta& meta);
// Reads a FileMeta from a JSON object: keys in any order, all six required,
// extra keys ignored, numbers must fit a signed 64-bit integer. (Duplicate keys
// are refused by the strict reader that produced the value.)
std::expected<FileMeta, std::string> file_meta_from_json(const nlohmann::ordered_json& value);

}  // namespace tw::common
