/*
 * Keeps files in memory behind a layer that counts calls, runs a hook and injects failures. Each
 * overridden operation first calls enter and returns any injected error before touching the files,
 * then takes mutex_ for the lookup or change. The probe state has its own mutex, and the two are
 * not held at the same time. files_ holds the contents by name and order_ the listing order, so
 * adding or deleting a file must update both under one lock.
 */
#include "support/memory_space.hpp"

#include <algorithm>

namespace tw::test {

using common::FileData;
using common::FileMeta;
using common::SpaceError;
using common::SpaceResult;

// --- SpaceProbe ---

void SpaceProbe::set_fault(FaultKey key, std::optional<SpaceError> error) {
    // Each key has one fault at most: a second error replaces the first, and clearing a key that
    // was not set does nothing.
    std::lock_guard lock(probe_mutex_);
    if (error) {
        faults_.insert_or_assign(std::move(key), std::move(*error));
    } else {
        faults_.erase(key);
    }
}

void SpaceProbe::inject(SpaceOp op, std::string_view name, std::optional<SpaceError> error) {
    set_fault({op, std::string(name)}, std::move(error));
}

void SpaceProbe::fail_name(std::string_view name, std::optional<SpaceError> error) {
    set_fault({std::nullopt, std::string(name)}, std::move(error));
}

void SpaceProbe::fail_listing(std::optional<SpaceError> error) {
    set_fault({SpaceOp::List, std::nullopt}, std::move(error));
}

void SpaceProbe::fail_changes(std::optional<SpaceError> error) {
    // The error is copied here because the second call still needs it. Both entries are for the
    // operation as a whole, so clearing them leaves faults set for one name in place.
    set_fault({SpaceOp::Write, std::nullopt}, error);
    set_fault({SpaceOp::Delete, std::nullopt}, std::move(error));
}

void SpaceProbe::set_hook(std::function<void(SpaceOp, std::string_view)> hook) {
    std::lock_guard lock(probe_mutex_);
    hook_ = std::move(hook);
}

int SpaceProbe::calls(SpaceOp op) const {
    std::lock_guard lock(probe_mutex_);
    auto found = calls_.find(op);
    return found == calls_.end() ? 0 : found->second;
}

void SpaceProbe::reset_calls() {
    std::lock_guard lock(probe_mutex_);
    calls_.clear();
}

std::optional<SpaceError> SpaceProbe::enter(SpaceOp op, std::string_view name) {
    // The hook is copied under the lock but run after it is released. The mutex is not recursive,
    // so a hook that calls inject, calls or an operation of the same space would otherwise
    // deadlock.
    std::function<void(SpaceOp, std::string_view)> hook;
    {
        std::lock_guard lock(probe_mutex_);
        ++calls_[op];
        hook = hook_;
    }
    if (hook) hook(op, name);
    // Faults are looked up only after the hook has run, so one that the hook sets or clears
    // already counts for this call.
    std::lock_guard lock(probe_mutex_);
    // From the narrowest key to the widest, first match wins. If fail_changes sets error A and
    // fail_name sets error B for "a.md", a Write of "a.md" gives A by the second key, while a Read
    // gives B by the third.
    const FaultKey keys[] = {
        {op, std::string(name)}, {op, std::nullopt}, {std::nullopt, std::string(name)}};
    for (const auto& key : keys) {
        auto found = faults_.find(key);
        if (found != faults_.end()) return found->second;
    }
    return std::nullopt;
}

// --- MemorySpace ---

FileMeta MemorySpace::store_locked(std::string_view name, std::string_view data,
                                   std::int64_t time) {
    // The caller must hold mutex_. A file that exists keeps its place in order_; only a new name
    // is appended, so no name is listed twice.
    auto found = files_.find(name);
    if (found == files_.end()) {
        order_.emplace_back(name);
        found = files_.emplace(std::string(name), FileData{}).first;
    }
    // The metadata is rebuilt from scratch, so replacing a file resets its creation time as well.
    FileMeta meta{std::string(name),
                  time,
                  time,
                  name.ends_with(".md") ? "text/markdown" : "application/octet-stream",
                  static_cast<std::int64_t>(data.size()),
                  "rw"};
    found->second = FileData{std::string(data), meta};
    return meta;
}

void MemorySpace::put(std::string_view name, std::string_view data, std::int64_t time) {
    std::lock_guard lock(mutex_);
    (void)store_locked(name, data, time);
}

void MemorySpace::set_last_modified(std::string_view name, std::int64_t time) {
    std::lock_guard lock(mutex_);
    auto found = files_.find(name);
    // An unknown name is ignored, and the creation time stays as it was.
    if (found != files_.end()) found->second.meta.lastModified = time;
}

bool MemorySpace::contains(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return files_.contains(name);
}

std::optional<std::string> MemorySpace::content(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto found = files_.find(name);
    if (found == files_.end()) return std::nullopt;
    return found->second.data;
}

std::vector<std::string> MemorySpace::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, file] : files_) names.push_back(name);
    return names;
}

SpaceResult<std::vector<FileMeta>> MemorySpace::fetch_file_list() {
    if (auto error = enter(SpaceOp::List, "")) return std::unexpected(*error);
    std::lock_guard lock(mutex_);
    std::vector<FileMeta> list;
    // The result of find needs no check, because order_ and files_ hold the same names whenever
    // mutex_ is free.
    for (const auto& name : order_) list.push_back(files_.find(name)->second.meta);
    return list;
}

SpaceResult<FileMeta> MemorySpace::get_file_meta(std::string_view name) {
    if (auto error = enter(SpaceOp::Meta, name)) return std::unexpected(*error);
    std::lock_guard lock(mutex_);
    auto found = files_.find(name);
    if (found == files_.end()) return std::unexpected(SpaceError::not_found());
    return found->second.meta;
}

SpaceResult<FileData> MemorySpace::read_file(std::string_view name) {
    if (auto error = enter(SpaceOp::Read, name)) return std::unexpected(*error);
    std::lock_guard lock(mutex_);
    auto found = files_.find(name);
    if (found == files_.end()) return std::unexpected(SpaceError::not_found());
    return found->second;
}

SpaceResult<FileData> MemorySpace::read_file_range(std::string_view name, std::uint64_t offset,
                                                   std::uint64_t length) {
    if (auto error = enter(SpaceOp::Read, name)) return std::unexpected(*error);
    std::lock_guard lock(mutex_);
    auto found = files_.find(name);
    if (found == files_.end()) return std::unexpected(SpaceError::not_found());
    const auto size = found->second.data.size();
    // Written without offset + length, which could wrap around. With 10 bytes, offset 8 and length
    // 2 pass, length 3 fails as 3 > 2, and offset 10 with length 0 gives empty data.
    if (offset > size || length > size - offset) {
        return std::unexpected(common::range_read_error(name));
    }
    return FileData{found->second.data.substr(offset, length), found->second.meta};
}

SpaceResult<FileMeta> MemorySpace::write_file(std::string_view name, std::string_view data,
                                              const std::optional<FileMeta>& meta) {
    if (auto error = enter(SpaceOp::Write, name)) return std::unexpected(*error);
    std::lock_guard lock(mutex_);
    // The clock moves only when it is used: starting at 1000, the first write without a time gets
    // 1001. From the caller's metadata only lastModified is taken.
    const std::int64_t time = meta && meta->lastModified > 0 ? meta->lastModified : ++clock_;
    return store_locked(name, data, time);
}

SpaceResult<void> MemorySpace::delete_file(std::string_view name) {
    if (auto error = enter(SpaceOp::Delete, name)) return std::unexpected(*error);
    std::lock_guard lock(mutex_);
    auto found = files_.find(name);
    if (found == files_.end()) return std::unexpected(SpaceError::not_found());
    files_.erase(found);
    // The name is sure to be found, since it was in files_. Written again later, the file goes to
    // the end of the listing.
    order_.erase(std::find(order_.begin(), order_.end(), name));
    return {};
}

}  // namespace tw::test
