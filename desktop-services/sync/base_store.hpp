// The two content-addressed stores of a synced space beside its baseline:
// merge bases (a file's content when both sides last agreed, the common
// ancestor of a later three-way merge) and safety copies (local content saved
// just before sync replaces or merges it).
//
// Every stored file is named by the lowercase hexadecimal SHA-256 of its bytes
// and holds exactly those bytes; the same content is stored once. A file is
// written to a hidden temporary sibling, flushed to stable storage and renamed
// into place, so a crash never leaves a partial file under a hash name; a
// base whose bytes do not match its name anyway (a damaged disk, a copy by
// hand) is refused rather than merged from.
//
// The store keeps no state beyond its paths and takes no locks: writers race
// harmlessly (each writes its own temporary file and the renames carry
// identical bytes); pruning runs on the sync thread between cycles.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "server-common/types.hpp"

namespace tw::desktop::sync {

namespace base_store {

// Stores `content` in `directory` (created with its parents when missing)
// under its hash and answers the hash. An existing file of that name is never
// rewritten. Fails with SpaceError::Io carrying the operating system's error;
// a failed write leaves no temporary file behind.
common::SpaceResult<std::string> put_content_addressed(const std::filesystem::path& directory,
                                                       std::string_view content);

}  // namespace base_store

class BaseStore {
  public:
    // Safety copies older than this many whole seconds are pruned.
    static constexpr std::int64_t kSafetyMaxAgeSeconds = 604800;  // 7 days
    static constexpr std::uint64_t kSafetyMaxBytes = 52428800;    // 50 MiB

    // "{app data}/sync/{space key}_bases" and "..._safety"; touches no file.
    static std::shared_ptr<BaseStore> new_for_space(std::string_view folder_path);
    BaseStore(std::filesystem::path bases_dir, std::filesystem::path safety_dir)
        : bases_dir_(std::move(bases_dir)), safety_dir_(std::move(safety_dir)) {}

    const std::filesystem::path& bases_dir() const { return bases_dir_; }
    const std::filesystem::path& safety_dir() const { return safety_dir_; }

    common::SpaceResult<std::string> put_base(std::string_view content) const {
        return base_store::put_content_addressed(bases_dir_, content);
    }
    common::SpaceResult<std::string> put_safety_copy(std::string_view content) const {
        return base_store::put_content_addressed(safety_dir_, content);
    }

    // The merge base named `hash`; nothing when it is missing or unreadable,
    // when `hash` is not a SHA-256 name, or when the bytes no longer hash to
    // that name (the caller then merges without a base).
    std::optional<std::string> get_base(std::string_view hash) const;

    // Deletes every merge base (and leftover temporary file) whose name is
    // not in `referenced`. A missing directory and delete errors are ignored.
    void prune_bases(const std::set<std::string>& referenced) const;

    // Deletes safety copies older than 7 days (a copy exactly 604800 s old,
    // or dated in the future, stays), then the oldest ones while the rest
    // exceed 50 MiB.
    void prune_safety() const { prune_safety(std::chrono::system_clock::now()); }
    // As above, with "now" given.
    void prune_safety(std::chrono::system_clock::time_point now) const;

  private:
    std::filesystem::path bases_dir_;
    std::filesystem::path safety_dir_;
};

}  // namespace tw::desktop::sync
