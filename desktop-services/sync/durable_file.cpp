/*
 * Replaces a file by writing a temporary one, flushing it, renaming it over the target and
 * flushing the directory. The order matters: the data is flushed before the rename, so the
 * target's name does not point at bytes that are still unwritten.
 */
#include "desktop-services/sync/durable_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace tw::desktop::sync::durable_file {

namespace {

std::atomic<std::uint64_t> g_counter{0};

std::expected<void, common::IoError> write_flushed(const std::filesystem::path& path,
                                                   std::string_view bytes, mode_t mode) {
    // O_EXCL makes an existing file an error instead of overwriting it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(common::IoError::from_errno(errno));
    int code = 0;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            code = errno;
            break;
        }
        // write may take only part of the bytes, so the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (code == 0 && ::fsync(fd) != 0) code = errno;
    // Closes on failure too, but keeps the first error.
    if (::close(fd) != 0 && code == 0) code = errno;
    if (code != 0) return std::unexpected(common::IoError::from_errno(code));
    return {};
}

}  // namespace

std::expected<void, common::IoError> sync_directory(const std::filesystem::path& directory) {
    // The parent path of a bare file name is empty and means the current directory.
    const int fd =
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(common::IoError::from_errno(errno));
    const int synced = ::fsync(fd);
    // Saved before close, which may change errno.
    const int code = errno;
    ::close(fd);
    if (synced != 0) return std::unexpected(common::IoError::from_errno(code));
    return {};
}

std::expected<void, common::IoError> replace(const std::filesystem::path& temporary,
                                             const std::filesystem::path& target,
                                             std::string_view bytes, mode_t mode) {
    auto written = write_flushed(temporary, bytes, mode);
    if (written && ::rename(temporary.c_str(), target.c_str()) != 0)
        written = std::unexpected(common::IoError::from_errno(errno));
    if (!written) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return written;
    }
    auto synced = sync_directory(target.parent_path());
    // A file system that cannot flush directories (EINVAL) offers nothing
    // more durable; the rename is done.
    if (!synced && synced.error().os_code == EINVAL) return {};
    return synced;
}

std::expected<void, common::IoError> replace(const std::filesystem::path& target,
                                             std::string_view bytes, mode_t mode) {
    auto temporary = target;
    // The process id separates processes and the counter separates calls within one: "a.json" may
    // become "a.json.tmp.4242.0", then "a.json.tmp.4242.1". A sibling also keeps the rename within
    // one directory.
    temporary += fmt::format(".tmp.{}.{}", ::getpid(), g_counter.fetch_add(1));
    return replace(temporary, target, bytes, mode);
}

}  // namespace tw::desktop::sync::durable_file
