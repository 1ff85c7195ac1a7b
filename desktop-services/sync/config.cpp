#include "desktop-services/sync/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>

#include "desktop-services/file_io.hpp"
#include "desktop-services/resources.hpp"
#include "desktop-services/space_registry.hpp"
#include "server-common/ascii.hpp"
#include "server-common/revision.hpp"

namespace tw::desktop::sync {

namespace {

std::atomic<std::uint64_t> g_temp_counter{0};

// Replaces `path` atomically through a private temporary sibling, creating
// the parent folders (with `dir_mode`) first.
std::expected<void, common::IoError> replace_file(const std::filesystem::path& path,
                                                  std::string_view text, mode_t dir_mode) {
    if (auto made = file_io::create_dirs(path.parent_path(), dir_mode); !made) return made;
    auto temporary = path;
    temporary += fmt::format(".tmp.{}.{}", ::getpid(), g_temp_counter.fetch_add(1));
    auto written = space_registry::write_atomic(temporary, path, text);
    if (!written) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
    }
    return written;
}

using common::ascii::to_lower;

}  // namespace

namespace config {

std::string hash_space_path(std::string_view folder_path) {
    return common::sha256_hex(folder_path);
}

std::filesystem::path sync_config_path(std::string_view folder_path) {
    const auto dir = resources::app_data_dir() / "sync";
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    return dir / (hash_space_path(folder_path) + ".json");
}

types::SyncConfig load_sync_config(std::string_view folder_path) {
    auto text = file_io::read_whole(sync_config_path(folder_path));
    if (!text) return {};
    auto config = types::sync_config_from_text(*text);
    if (!config) return {};
    return *config;
}

std::expected<void, std::string> save_sync_config(std::string_view folder_path,
                                                  const types::SyncConfig& config) {
    const auto path = sync_config_path(folder_path);
    const std::string text = types::to_pretty_text(config);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int code = 0;
    if (fd < 0) {
        code = errno;
    } else {
        std::string_view rest = text;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                code = errno;
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        if (::close(fd) != 0 && code == 0) code = errno;
    }
    if (code != 0)
        return std::unexpected(
            fmt::format("writing {}: {}", path.string(), common::os_error_text(code)));
    return {};
}

void delete_sync_config(std::string_view folder_path) {
    std::error_code ignored;
    std::filesystem::remove(sync_config_path(folder_path), ignored);
}

std::filesystem::path credential_path(std::string_view folder_path) {
    return resources::app_data_dir() / "credentials" / (hash_space_path(folder_path) + ".json");
}

std::optional<std::string> load_credential(std::string_view folder_path) {
    auto text = file_io::read_whole(credential_path(folder_path));
    if (!text) {
        if (text.error().kind != common::IoErrorKind::NotFound) {
            spdlog::warn("[sync] Cannot read the stored credential: {}", text.error().text);
        }
        return std::nullopt;
    }
    return std::move(*text);
}

std::optional<types::StoredCredential> load_auth_credential(std::string_view folder_path) {
    auto text = load_credential(folder_path);
    if (!text) return std::nullopt;
    if (auto record = types::stored_credential_from_text(*text)) return *record;
    types::StoredCredential bare;
    bare.method = "token";
    bare.token = std::move(*text);
    return bare;
}

std::expected<void, std::string> store_auth_credential(std::string_view folder_path,
                                                       const types::StoredCredential& credential) {
    auto stored =
        replace_file(credential_path(folder_path), types::to_compact_text(credential), 0700);
    if (!stored)
        return std::unexpected(fmt::format("Could not store credential: {}", stored.error().text));
    return {};
}

std::expected<void, std::string> delete_credential(std::string_view folder_path) {
    std::error_code ec;
    std::filesystem::remove(credential_path(folder_path), ec);
    if (ec)
        return std::unexpected(
            fmt::format("Could not delete credential: {}", common::os_error_text(ec.value())));
    return {};
}

void delete_snapshot(std::string_view folder_path) {
    std::error_code ignored;
    std::filesystem::remove(manager::snapshot_path_for_space(folder_path), ignored);
}

void clear_pending_deletes(std::string_view folder_path) {
    const auto path = manager::snapshot_path_for_space(folder_path);
    if (!std::filesystem::exists(path)) return;
    auto snapshot = manager::load_snapshot_from_path(path);
    if (snapshot.deletedPaths.empty()) return;
    spdlog::info(
        "[sync] Sync disabled with {} un-propagated local deletion(s); forgetting them so "
        "re-enabling compares "
        "instead of deleting",
        snapshot.deletedPaths.size());
    snapshot.deletedPaths.clear();
    if (auto saved = manager::save_snapshot_to_path(path, snapshot); !saved) {
        spdlog::warn("[sync] Could not save the sync baseline {}: {}", path.string(),
                     saved.error().text);
    }
}

std::string remote_identity(std::string_view remote_url) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    auto first = remote_url.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    remote_url = remote_url.substr(first, remote_url.find_last_not_of(kSpace) - first + 1);
    while (!remote_url.empty() && remote_url.back() == '/') remote_url.remove_suffix(1);
    const auto scheme_end = remote_url.find("://");
    if (scheme_end == std::string_view::npos) return to_lower(remote_url);
    const auto path_start = remote_url.find('/', scheme_end + 3);
    if (path_start == std::string_view::npos) return to_lower(remote_url);
    return to_lower(remote_url.substr(0, path_start)) + std::string(remote_url.substr(path_start));
}

IdentityReconcile reconcile_snapshot_identity_at(const std::filesystem::path& path,
                                                 const types::SyncConfig& config) {
    const std::string identity = remote_identity(config.remoteUrl);
    types::SyncSnapshot snapshot = manager::load_snapshot_from_path(path);
    if (!snapshot.remoteIdentity) {
        snapshot.remoteIdentity = identity;
        if (auto saved = manager::save_snapshot_to_path(path, snapshot); !saved) {
            spdlog::warn("[sync] Could not record the remote identity in {}: {}", path.string(),
                         saved.error().text);
        }
        return IdentityReconcile{IdentityReconcile::Kind::Stamped, {}};
    }
    if (*snapshot.remoteIdentity == identity)
        return IdentityReconcile{IdentityReconcile::Kind::Unchanged, {}};

    IdentityReconcile result{.kind = IdentityReconcile::Kind::Discarded,
                             .previous = *snapshot.remoteIdentity};
    types::SyncSnapshot fresh;
    fresh.remoteIdentity = identity;
    if (auto saved = manager::save_snapshot_to_path(path, fresh); !saved) {
        spdlog::warn("[sync] Could not replace the sync baseline of another remote {}: {}",
                     path.string(), saved.error().text);
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec) {
            spdlog::warn("[sync] Could not remove the sync baseline of another remote {}: {}",
                         path.string(), common::os_error_text(ec.value()));
            result.kind = IdentityReconcile::Kind::Failed;
        }
    }
    return result;
}

}  // namespace config

namespace manager {

std::filesystem::path snapshot_path_for_space(std::string_view folder_path) {
    return resources::app_data_dir() / "sync" /
           (config::hash_space_path(folder_path) + "_snapshot.json");
}

types::SyncSnapshot load_snapshot_from_path(const std::filesystem::path& path) {
    auto text = file_io::read_whole(path);
    if (!text) return {};
    auto snapshot = types::sync_snapshot_from_text(*text);
    if (!snapshot) return {};
    return std::move(*snapshot);
}

std::expected<void, common::IoError> save_snapshot_to_path(const std::filesystem::path& path,
                                                           const types::SyncSnapshot& snapshot) {
    return replace_file(path, types::to_compact_text(snapshot), 0755);
}

}  // namespace manager
}  // namespace tw::desktop::sync
