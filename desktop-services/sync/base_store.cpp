/*
 * Keeps content in files named by their SHA-256 hash, hands it back after checking it, and clears
 * out what is no longer wanted. Storing hashes first and returns early when the name is taken;
 * otherwise a temporary sibling becomes the named file. The two pruning passes each scan one
 * directory without descending: bases go by the caller's set of names, safety copies by age and
 * then by total size.
 */
#include "desktop-services/sync/base_store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "desktop-services/file_io.hpp"
#include "desktop-services/resources.hpp"
#include "desktop-services/sync/config.hpp"
#include "desktop-services/sync/durable_file.hpp"
#include "server-common/revision.hpp"
#include "server-common/unicode.hpp"

namespace tw::desktop::sync {

namespace {

// Shared by the threads of the process, so two of them storing the same content at once still
// write different temporary files; the process id in the name separates processes.
std::atomic<std::uint64_t> g_write_counter{0};

// Upper-case digits are refused because stored names are lower case. The check also keeps
// separators and ".." out of the path that get_base() builds.
bool is_sha256_name(std::string_view name) {
    return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

namespace base_store {

common::SpaceResult<std::string> put_content_addressed(const std::filesystem::path& directory,
                                                       std::string_view content) {
    std::string hash = common::sha256_hex(content);
    const auto target = directory / hash;
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0) return hash;
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) return std::unexpected(common::SpaceError::io(common::IoError::from_errno(ec.value())));
    // The leading dot keeps an unfinished file from passing as a hash name, so get_base() cannot
    // pick it up.
    const auto temporary = directory / fmt::format(".{}.tw-write-{}-{}", hash, ::getpid(),
                                                   g_write_counter.fetch_add(1));
    if (auto written = durable_file::replace(temporary, target, content, 0644); !written)
        return std::unexpected(common::SpaceError::io(written.error()));
    return hash;
}

}  // namespace base_store

std::shared_ptr<BaseStore> BaseStore::new_for_space(std::string_view folder_path) {
    const auto sync_dir = resources::app_data_dir() / "sync";
    const std::string key = config::hash_space_path(folder_path);
    return std::make_shared<BaseStore>(sync_dir / (key + "_bases"), sync_dir / (key + "_safety"));
}

std::optional<std::string> BaseStore::get_base(std::string_view hash) const {
    if (!is_sha256_name(hash)) return std::nullopt;
    auto content = file_io::read_whole(bases_dir_ / std::string(hash));
    if (!content || common::sha256_hex(*content) != hash) return std::nullopt;
    return std::move(*content);
}

void BaseStore::prune_bases(const std::set<std::string>& referenced) const {
    std::error_code ec;
    std::filesystem::directory_iterator entries(bases_dir_, ec);
    if (ec) return;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        // Names of the store are hex; a name that is not even UTF-8 was put
        // there by something else and is left alone.
        if (!common::unicode::is_valid_utf8(name) || referenced.contains(name)) continue;
        std::error_code ignored;
        std::filesystem::remove(entry.path(), ignored);
    }
}

void BaseStore::prune_safety(std::chrono::system_clock::time_point now) const {
    struct Copy {
        std::filesystem::path path;
        std::int64_t modified = 0;  // ns since the Unix epoch
        std::uint64_t size = 0;
    };
    std::error_code ec;
    std::filesystem::directory_iterator entries(safety_dir_, ec);
    if (ec) return;
    std::vector<Copy> copies;
    for (const auto& entry : entries) {
        struct stat info {};
        // lstat judges a symbolic link itself, so links are skipped like directories: neither
        // counted nor deleted.
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        const std::int64_t modified =
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        copies.push_back({entry.path(), modified, static_cast<std::uint64_t>(info.st_size)});
    }
    const std::int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // Expired copies leave the list as well as the disk, so they do not count towards the total
    // below. The division drops fractions: an age of 604800.9 s counts as 604800 and stays, 604801
    // s goes.
    std::erase_if(copies, [&](const Copy& copy) {
        // Whole seconds of age; a copy dated in the future has a negative age.
        const std::int64_t age_s = (now_ns - copy.modified) / 1000000000;
        if (age_s <= kSafetyMaxAgeSeconds) return false;
        std::error_code ignored;
        std::filesystem::remove(copy.path, ignored);
        return true;
    });
    std::stable_sort(copies.begin(), copies.end(),
                     [](const Copy& a, const Copy& b) { return a.modified < b.modified; });
    std::uint64_t total = 0;
    for (const Copy& copy : copies) total += copy.size;
    // Oldest first: copies of 30, 15 and 10 MiB total 55, so the first is deleted and the loop
    // stops at 25.
    for (const Copy& copy : copies) {
        if (total <= kSafetyMaxBytes) break;
        std::error_code ignored;
        std::filesystem::remove(copy.path, ignored);
        // Subtracted even when the removal failed, so a copy that cannot be deleted does not cost
        // a newer one its place.
        total -= std::min(total, copy.size);
    }
}

}  // namespace tw::desktop::sync
