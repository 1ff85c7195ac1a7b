// The folder space: SpacePrimitives over a folder of the local file system.
// It maps space names to paths below one root folder, lists the folder
// recursively with fixed skip rules and gitignore-syntax ignore patterns,
// reads whole files and byte ranges, writes atomically through a hidden
// temporary sibling, and deletes files together with the folders they leave
// empty. On a case-insensitive volume it keeps the letter case on disk equal
// to the names written (see case.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server-common/fd.hpp"
#include "server-common/space/gitignore.hpp"
#include "server-common/space/read_handles.hpp"
#include "server-common/types.hpp"

namespace tw::common::space {

// A point in time as the file system reports it.
struct DiskTime {
    std::int64_t seconds = 0;  // since the Unix epoch, negative before it
    std::uint32_t nanoseconds = 0;
};

// The file-system metadata of one path (links followed).
struct DiskFileInfo {
    bool is_dir = false;
    std::uint64_t size = 0;
    std::uint32_t mode = 0;            // permission bits
    std::optional<DiskTime> modified;  // absent where the file system reports none
    std::optional<DiskTime> created;   // birth time; absent where the file system reports none
    bool is_regular = false;           // a regular file (not a folder, FIFO, device or socket)
};

// Reads exactly `length` bytes at `offset` of an open file. A file that ends
// early (it became shorter since it was measured) gives Io of kind unexpected
// end of file "failed to fill whole buffer"; other failures give Io.
SpaceResult<Bytes> read_exact_at(int fd, std::uint64_t offset, std::uint64_t length);

// A reader of the open file `fd` whose metadata is `meta`: it reads at most
// `meta.size` bytes, by position, so readers never share a file offset.
std::unique_ptr<FileReader> fd_file_reader(UniqueFd fd, FileMeta meta);

// Whether a space name can never name a file below the space's folder: an
// absolute name, one with a ".." component, or one with a NUL byte (which
// would cut the path short at the system call).
bool escapes_root(std::string_view name);

// Metadata of `path`, following symbolic links.
std::expected<DiskFileInfo, IoError> read_file_info(const std::filesystem::path& path);

// The descriptors of recently read small files a folder space keeps open
// (DiskSpacePrimitives::read_file_now).
inline constexpr std::size_t kKeptReadHandles = 32;

// How a write that grows large is flushed while it is still being written
// (see DiskWrite).
struct DiskWriteFlush {
    // Bytes appended between two background flushes.
    std::uint64_t step = 16 * 1024 * 1024;
    // Flushes the file's data to stable storage: 0 or an errno value.
    // fdatasync when empty; tests substitute one that fails or lingers.
    std::function<int(int fd)> flush{};
};

struct DiskSpaceOptions {
    // Fixes the case handling instead of probing the folder; lets the
    // case-insensitive handling run on a case-sensitive file system (tests).
    std::optional<bool> case_insensitive{};
    // Removes, when the space is created, the temporary files that writes of
    // processes no longer running left behind (a crash mid-write).
    bool remove_stale_writes = true;
    // The background flush of the space's large writes.
    DiskWriteFlush write_flush{};
};

// A write in progress: content goes to the hidden temporary sibling
// ".{file}.tw-write-{pid}-{counter}" (".tw-write-{pid}-{counter}" when the
// file name is too long for that) and reaches the target only at commit,
// by one rename, so readers see the old or the new complete file and never a
// partial one. Made by DiskSpacePrimitives::begin_write; lets a caller write a
// large body chunk by chunk without holding it in memory. Dropping an
// uncommitted write removes the temporary file. Not copyable; one thread at a
// time.
//
// A large write is flushed to stable storage in steps while it grows: each
// time DiskWriteFlush::step more bytes have been appended, a thread of the
// write's own flushes what is written so far, so the flush at commit waits
// only for the tail. One flush runs at a time; a step reached while one runs
// is covered by the next. A write smaller than one step starts no thread.
// The thread ends before the temporary file is closed, on every path.
class DiskWrite final : public FileWriter {
  public:
    DiskWrite(DiskWrite&& other) noexcept;
    DiskWrite& operator=(DiskWrite&& other) noexcept;
    DiskWrite(const DiskWrite&) = delete;
    DiskWrite& operator=(const DiskWrite&) = delete;
    ~DiskWrite();

    // Appends bytes. A failure (WriteError "{name}: {system error}") spoils
    // the write: the temporary file is removed and commit fails.
    SpaceResult<void> append(std::string_view chunk) override;

    // Installs the content: keeps the permission bits of the file it replaces,
    // applies `meta->lastModified` when it is greater than 0 (a failure to
    // set the time is ignored), flushes the file to stable storage so a crash
    // never leaves an empty or torn file, and renames it over the target.
    // It first waits for a background flush still running; when one of them
    // failed, the commit fails with that error (WriteError "{name}: {system
    // error}") and removes the temporary file, even when the final flush
    // succeeds: the system reports a failed write-back only once.
    // The file replaced is closed through common::close_later: inside a
    // DeferredCloses scope its blocks are freed when the scope ends.
    // Returns the metadata of the file as stored. Callable once.
    SpaceResult<FileMeta> commit(const std::optional<FileMeta>& meta) override;

    // The temporary file being written.
    const std::filesystem::path& temp_path() const { return temp_; }

  private:
    friend class DiskSpacePrimitives;
    class BackgroundFlush;

    DiskWrite(std::string name, std::filesystem::path target, std::filesystem::path temp, int fd,
              DiskWriteFlush flush);
    void abandon();
    // Counts appended bytes and asks for a background flush at each step.
    void grew(std::uint64_t bytes);

    std::string name_;
    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    // The write-back starts after every 4 MiB appended.
    WriteBehind write_behind_{4 * 1024 * 1024};
    DiskWriteFlush flush_;
    std::uint64_t unflushed_ = 0;               // appended since the last flush was asked for
    std::unique_ptr<BackgroundFlush> flusher_;  // made at the first step
    std::optional<SpaceError> failed_;
};

// Only folders and regular files take part in the space: a FIFO, device or
// socket is never listed, and reading it or asking for its metadata answers
// NotFound without opening it for good (files are opened with O_NONBLOCK and
// checked on the open descriptor), so such a file never holds a reader.
//
// Safe for concurrent use from multiple threads: the object is immutable after
// construction, apart from the descriptors read_file_now keeps (ReadHandles,
// locked on its own). Names are validated before any disk access: an
// absolute name, one with a ".." component or one containing a NUL byte
// fails with PathOutsideRoot. A temporary write file is never served: reading, metadata
// and deleting answer NotFound for a name whose last component has the form
// of one, writing it fails with WriteError "{name}: invalid name".
//
// Creating the space removes the temporaries of writes whose process is gone
// (see DiskSpaceOptions::remove_stale_writes).
class DiskSpacePrimitives final : public SpacePrimitives {
  public:
    // Builds the space over `root` (resolved to its canonical path) with the
    // ignore text (gitignore lines; may be empty). The case handling follows
    // the probe of the canonical folder unless `options` fixes it. Fails with
    // Io (kind not found) "failed to resolve root path: {system error}" when
    // the folder cannot be resolved and "no such directory" when it is not a
    // folder.
    static SpaceResult<std::shared_ptr<DiskSpacePrimitives>> create(
        const std::filesystem::path& root, std::string_view ignore_text,
        DiskSpaceOptions options = {});

    DiskSpacePrimitives(const DiskSpacePrimitives&) = delete;
    DiskSpacePrimitives& operator=(const DiskSpacePrimitives&) = delete;

    const std::filesystem::path& root() const { return root_; }
    bool case_insensitive() const { return case_insensitive_; }
    const std::string& ignore_text() const { return ignore_text_; }

    // Every listable file, depth first, entries of each folder in the order
    // the system lists them (not sorted). Symbolic links are followed; entries
    // that cannot be read (unreadable folders, broken links, link loops) are
    // skipped. Not listed: names beginning with "." and everything below such
    // folders, files whose last component has no extension, and what the
    // ignore patterns exclude (ignored folders are not entered). Never fails.
    SpaceResult<std::vector<FileMeta>> fetch_file_list() override;
    // The same walk, file by file, within `bounds`: it enters no folder twice
    // and follows no link whose target lies outside the root (a space opened
    // on "/" would otherwise walk /proc and /sys through their links).
    SpaceResult<ScanEnd> scan_file_list(const std::function<bool(const FileMeta&)>& visit,
                                        const ScanBounds& bounds) override;
    // Answers for the one name, without a listing: none for a name below a dot
    // folder or an ignored folder, an ignored file, or what
    // get_file_meta_if_listable leaves out.
    SpaceResult<std::optional<FileMeta>> get_listed_file_meta(std::string_view name) override;
    // Any existing folder or regular file (links followed), also a dot file.
    // NotFound for a missing or unusable path and for another kind of file,
    // Io for other failures.
    SpaceResult<FileMeta> get_file_meta(std::string_view name) override;
    SpaceResult<FileData> read_file(std::string_view name) override;
    // Opens the file without blocking on special files, measures it and reads
    // it with preadv2(RWF_NOWAIT): the content comes from the page cache or
    // not at all. Nullopt for a name read_file would refuse, anything but a
    // regular file, a file over `max_size` bytes, content not all cached, a
    // file that changed size while read, and every error. Opening and
    // measuring still look the path up, which the kernel does from its caches
    // for a file read recently. The descriptor is kept for the next read of
    // the path (ReadHandles, up to kKeptReadHandles of them), which then
    // measures the path and reads through it while the path names the same
    // file, unchanged.
    std::optional<FileData> read_file_now(std::string_view name, std::uint64_t max_size) override;
    // Metadata of a regular file, by one statx of the path; nullopt for a name
    // get_file_meta would refuse, another kind of file, and every error.
    std::optional<FileMeta> get_file_meta_now(std::string_view name) override;
    // Reads only the requested bytes; range_read_error when offset + length
    // overflows or exceeds the size (an empty range at the end is valid).
    SpaceResult<FileData> read_file_range(std::string_view name, std::uint64_t offset,
                                          std::uint64_t length) override;
    // Atomic replace through a temporary sibling (see DiskWrite::commit),
    // creating missing parent folders (again, when a concurrent delete removed
    // them as it emptied them); of `meta` only a positive
    // `lastModified` is applied. WriteError "{name}: {reason}" on failure.
    SpaceResult<FileMeta> write_file(std::string_view name, std::string_view data,
                                     const std::optional<FileMeta>& meta) override;
    // Removes the file, then each parent folder left empty, never the root.
    // NotFound for a missing file, Io for other failures.
    SpaceResult<void> delete_file(std::string_view name) override;

    // A DiskWrite (begin_write): the content goes to the temporary file piece
    // by piece.
    SpaceResult<std::unique_ptr<FileWriter>> open_write(std::string_view name) override;
    // Reads the opened file piece by piece: a rename over the name while the
    // reader lives does not change what it reads. Errors as read_file.
    SpaceResult<std::unique_ptr<FileReader>> open_read(std::string_view name) override;

    // Starts an atomic write of `name` under the same rules as write_file
    // (case handling, parent folders, temporary name), for content supplied
    // in pieces.
    SpaceResult<DiskWrite> begin_write(std::string_view name);

    // Atomically replaces `name` with a copy of the file at `source` (read in
    // pieces, never whole in memory), under the rules of write_file. The
    // source is left in place.
    SpaceResult<FileMeta> write_file_from_path(std::string_view name,
                                               const std::filesystem::path& source,
                                               const std::optional<FileMeta>& meta);

    // The matcher of the ignore text, anchored at the root; empty (matching
    // nothing) when the text has no usable pattern. A new one on each call.
    GitignoreMatcher gitignore_matcher() const;

    // The metadata of `name` only when a listing would show it as that name:
    // none for anything but a regular file, a name without extension, or (on
    // a case-insensitive volume) a name whose letter case differs from the
    // disk. Dot names and ignore patterns are not tested here.
    SpaceResult<std::optional<FileMeta>> get_file_meta_if_listable(std::string_view name);

  private:
    DiskSpacePrimitives(std::filesystem::path root, std::string ignore_text, bool case_insensitive,
                        DiskWriteFlush write_flush);

    std::filesystem::path path_of(std::string_view name) const;
    // path_of(name) as plain text, never split into components.
    std::string path_text(std::string_view name) const;
    void recase_for_write(std::string_view name) const;

    std::filesystem::path root_;
    std::string ignore_text_;
    bool case_insensitive_;
    DiskWriteFlush write_flush_;
    ReadHandles read_handles_{kKeptReadHandles};
};

// The space name of `path`: the path without the `root` prefix (unchanged when
// it does not start with the root), as text with invalid UTF-8 replaced by
// U+FFFD and every backslash turned into '/'.
std::string path_to_filename(const std::filesystem::path& root, const std::filesystem::path& path);

// The FileMeta of a file: times in milliseconds (a time before the epoch gives
// 0; creation falls back to modification, then to the epoch), the content
// type of the name, perm "rw".
FileMeta file_info_to_meta(std::string name, const DiskFileInfo& info);

// The MIME type of a name by the extension of its last component, compared in
// lower case: "md" text/markdown, "lua" text/x-lua, "ts" text/typescript, else
// the embedded table; "application/octet-stream" for unknown extensions and
// names without one.
std::string lookup_content_type(std::string_view name);

// Whether a file may be merged as text: at most 1 MiB, and an extension
// yaml/yml/toml/lua or a content type "text/..." or "application/json".
bool is_merge_eligible(std::string_view name, std::uint64_t size);

// Whether an I/O failure means the path itself is unusable (its text contains
// "syntax is incorrect", "syntax incorrect", "invalid argument" or "bad file
// descriptor", exact case); such failures read as NotFound.
bool is_syntax_error(const IoError& error);

}  // namespace tw::common::space
