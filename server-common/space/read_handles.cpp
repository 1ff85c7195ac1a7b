/*
 * Keeps a bounded table of open descriptors by path, each with the identity taken from the statx
 * of its opening. A lookup marks its entry as used, and storing a new path in a full table evicts
 * the least recently used one. One mutex guards table and use counter; descriptors are shared, so
 * a copy handed out stays open after eviction.
 */
#include "server-common/space/read_handles.hpp"

#include <utility>
#include <vector>

namespace tw::common::space {

ReadHandles::Identity ReadHandles::identity_of(const struct statx& sx) {
    // Major 8, minor 1 gives device 0x800000001, so distinct pairs never collide.
    return Identity{
        .device = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor,
        .inode = sx.stx_ino,
        .changed_seconds = sx.stx_ctime.tv_sec,
        .changed_nanoseconds = sx.stx_ctime.tv_nsec,
        .mode = sx.stx_mode,
        .uid = sx.stx_uid,
        .gid = sx.stx_gid,
    };
}

std::optional<ReadHandles::Kept> ReadHandles::find(std::string_view path) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return std::nullopt;
    it->second.used = ++uses_;
    return it->second.kept;
}

void ReadHandles::keep(std::string_view path, const struct statx& opened, UniqueFd fd) {
    if (capacity_ == 0) return;
    // Descriptors let go of close after the lock is released.
    std::vector<Handle> released;
    auto handle = std::make_shared<const UniqueFd>(std::move(fd));
    std::lock_guard lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end()) {
        if (entries_.size() >= capacity_) {
            // Capacity is nonzero here, so a first entry exists; among uses 5, 3 and 9, the 3
            // goes.
            auto oldest = entries_.begin();
            for (auto e = entries_.begin(); e != entries_.end(); ++e)
                if (e->second.used < oldest->second.used) oldest = e;
            released.push_back(std::move(oldest->second.kept.fd));
            entries_.erase(oldest);
        }
        it = entries_.emplace(std::string(path), Entry{}).first;
    } else {
        released.push_back(std::move(it->second.kept.fd));
    }
    it->second = Entry{Kept{std::move(handle), identity_of(opened)}, ++uses_};
}

void ReadHandles::forget(std::string_view path) {
    // Declared before the lock, hence destroyed after it, so a close never runs under the mutex.
    Handle released;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return;
    released = std::move(it->second.kept.fd);
    entries_.erase(it);
}

}  // namespace tw::common::space
