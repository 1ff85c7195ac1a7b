/*
 * Raw POSIX calls are used for files and directories so that the errno of the call that failed
 * reaches the caller as a value; nothing here throws it or keeps state between calls.
 */
#include "desktop-services/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <vector>

namespace tw::desktop::file_io {

std::expected<std::string, common::IoError> read_whole(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(common::IoError::from_errno(errno));
    std::string content;
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may overwrite errno, so the code of the failed read is saved before the
            // descriptor is released.
            const int code = errno;
            ::close(fd);
            return std::unexpected(common::IoError::from_errno(code));
        }
        if (n == 0) break;
        content.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

std::expected<void, common::IoError> create_dirs(const std::filesystem::path& path, mode_t mode) {
    // Walk down from the root so every missing level gets the mode.
    std::vector<std::filesystem::path> missing;
    for (auto at = path; !at.empty(); at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode))
                return std::unexpected(common::IoError::from_errno(ENOTDIR));
            break;
        }
        missing.push_back(at);
        // The parent of "/" is "/" itself, so the loop would not end there without this check; a
        // relative path ends at the empty path instead.
        if (at == at.parent_path()) break;
    }
    // The list runs deepest first, so it is walked backwards: with only /a present, /a/b/c makes
    // /a/b, then /a/b/c. EEXIST is tolerated because another process may create a level after the
    // stat above.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) {
            return std::unexpected(common::IoError::from_errno(errno));
        }
    }
    return {};
}

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace tw::desktop::file_io
