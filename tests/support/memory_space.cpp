#include "support/memory_space.hpp"

#include <algorithm>

namespace tw::test {

using common::FileData;
using common::FileMeta;
using common::SpaceError;
using common::SpaceResult;

void MemorySpace::put_locked(const std::string& name, common::Bytes data, std::int64_t time) {
    if (!files_.contains(name)) order_.push_back(name);
    FileMeta meta{name,
                  time,
                  time,
                  name.ends_with(".md") ? "text/markdown" : "application/octet-stream",
                  static_cast<std::int64_t>(data.size()),
                  "rw"};
    files_[name] = File{std::move(data), std::move(meta)};
}

void MemorySpace::put(const std::string& name, common::Bytes data, std::int64_t time) {
    std::lock_guard lock(mutex_);
    put_locked(name, std::move(data), time);
}

bool MemorySpace::contains(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return files_.contains(name);
}

common::Bytes MemorySpace::content(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = files_.find(name);
    return it == files_.end() ? common::Bytes{} : it->second.data;
}

void MemorySpace::fail_listing(std::optional<SpaceError> error) {
    std::lock_guard lock(mutex_);
    listing_error_ = std::move(error);
}

void MemorySpace::fail_name(const std::string& name, SpaceError error) {
    std::lock_guard lock(mutex_);
    name_errors_.insert_or_assign(name, std::move(error));
}

void MemorySpace::fail_changes(std::optional<SpaceError> error) {
    std::lock_guard lock(mutex_);
    change_error_ = std::move(error);
}

int MemorySpace::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

int MemorySpace::deletes() const {
    std::lock_guard lock(mutex_);
    return deletes_;
}

std::optional<SpaceError> MemorySpace::name_error(std::string_view name) const {
    auto it = name_errors_.find(name);
    if (it == name_errors_.end()) return std::nullopt;
    return it->second;
}

SpaceResult<std::vector<FileMeta>> MemorySpace::fetch_file_list() {
    std::lock_guard lock(mutex_);
    if (listing_error_) return std::unexpected(*listing_error_);
    std::vector<FileMeta> out;
    for (const auto& name : order_) out.push_back(files_.at(name).meta);
    return out;
}

SpaceResult<FileMeta> MemorySpace::get_file_meta(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (auto error = name_error(name)) return std::unexpected(*error);
    auto it = files_.find(name);
    if (it == files_.end()) return std::unexpected(SpaceError::not_found());
    return it->second.meta;
}

SpaceResult<FileData> MemorySpace::read_file(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (auto error = name_error(name)) return std::unexpected(*error);
    auto it = files_.find(name);
    if (it == files_.end()) return std::unexpected(SpaceError::not_found());
    return FileData{it->second.data, it->second.meta};
}

SpaceResult<FileData> MemorySpace::read_file_range(std::string_view name, std::uint64_t offset,
                                                   std::uint64_t length) {
    std::lock_guard lock(mutex_);
    if (auto error = name_error(name)) return std::unexpected(*error);
    auto it = files_.find(name);
    if (it == files_.end()) return std::unexpected(SpaceError::not_found());
    const auto size = it->second.data.size();
    if (offset > size || length > size - offset)
        return std::unexpected(common::range_read_error(name));
    return FileData{it->second.data.substr(offset, length), it->second.meta};
}

SpaceResult<FileMeta> MemorySpace::write_file(std::string_view name, std::string_view data,
                                              const std::optional<FileMeta>& meta) {
    std::lock_guard lock(mutex_);
    ++writes_;
    if (change_error_) return std::unexpected(*change_error_);
    if (auto error = name_error(name)) return std::unexpected(*error);
    const std::int64_t time = meta && meta->lastModified > 0 ? meta->lastModified : 2000;
    put_locked(std::string(name), common::Bytes(data), time);
    return files_.at(std::string(name)).meta;
}

SpaceResult<void> MemorySpace::delete_file(std::string_view name) {
    std::lock_guard lock(mutex_);
    ++deletes_;
    if (change_error_) return std::unexpected(*change_error_);
    if (auto error = name_error(name)) return std::unexpected(*error);
    auto it = files_.find(name);
    if (it == files_.end()) return std::unexpected(SpaceError::not_found());
    files_.erase(it);
    order_.erase(std::find(order_.begin(), order_.end(), std::string(name)));
    return {};
}

}  // namespace tw::test
