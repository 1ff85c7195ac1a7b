// Descriptors of small files that are read again and again, kept open
// between reads: a repeated read then costs one statx of the path and one
// read, not an open, a measure, a read and a close.
//
// A kept descriptor stands in for opening the path only while the path still
// names the same file, unchanged in what opening it depends on: the caller
// measures the path (statx, links followed, as open follows them), and
// ReadHandles::still_names accepts the descriptor only when device, inode,
// change time, mode and owner all equal what they were when it was kept.
// Any write into the file, a rename over the name, a chmod or a chown moves
// one of them, and the read opens the path anew. The bytes themselves are
// always read from the file at that moment, never from a copy.
//
// At most `capacity` descriptors are kept; the one used least recently goes
// when room is needed. A descriptor in use stays open until its reader drops
// it, so none is ever closed under a read. A kept descriptor holds its file:
// one replaced or deleted since is freed once its name is read again, it is
// pushed out, or the set goes.
//
// Safe for concurrent use from multiple threads.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server-common/fd.hpp"
#include "server-common/text_hash.hpp"

namespace tw::common::space {

// What a statx must ask for so that still_names can compare it.
inline constexpr unsigned kReadHandleStatxMask =
    STATX_TYPE | STATX_MODE | STATX_INO | STATX_CTIME | STATX_UID | STATX_GID;

class ReadHandles {
  public:
    // A kept descriptor, shared with the set; open while the handle lives.
    using Handle = std::shared_ptr<const UniqueFd>;

    // What opening a path depends on, besides the path itself.
    struct Identity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t changed_seconds = 0;
        std::uint32_t changed_nanoseconds = 0;
        std::uint32_t mode = 0;
        std::uint32_t uid = 0;
        std::uint32_t gid = 0;
        bool operator==(const Identity&) const = default;
    };
    // A descriptor kept for a path, and the file it was kept for.
    struct Kept {
        Handle fd;
        Identity identity;
    };

    explicit ReadHandles(std::size_t capacity) : capacity_(capacity) {}
    ReadHandles(const ReadHandles&) = delete;
    ReadHandles& operator=(const ReadHandles&) = delete;

    // The descriptor kept for `path`, if any.
    std::optional<Kept> find(std::string_view path);

    // Whether `now`, a statx of the path with at least kReadHandleStatxMask,
    // shows the path still naming the file `kept` is open
    // on, unchanged.
    static bool still_names(const Kept& kept, const struct statx& now) {
        return identity_of(now) == kept.identity;
    }

    // Keeps `fd`, open on `path`, whose statx (with at least
    // kReadHandleStatxMask) is `opened`, in place of any descriptor kept for
    // the path.
    void keep(std::string_view path, const struct statx& opened, UniqueFd fd);

    // Lets go of the descriptor kept for `path`, if any.
    void forget(std::string_view path);

  private:
    struct Entry {
        Kept kept;
        std::uint64_t used;  // the use counter at its last use
    };

    static Identity identity_of(const struct statx& sx);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
    std::uint64_t uses_ = 0;
};

}  // namespace tw::common::space
