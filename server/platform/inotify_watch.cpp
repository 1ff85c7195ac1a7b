#include "server/platform/inotify_watch.hpp"

#include <fmt/format.h>
#include <fmt/std.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include "server-common/types.hpp"

namespace tw::server::platform {

namespace fs = std::filesystem;

namespace {

// Everything that can change a file's content, metadata or existence. Access
// and open/close-without-write are left out: they change nothing.
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                      IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

bool is_dot_name(const fs::path& p) {
    const std::string name = p.filename().native();
    return !name.empty() && name.front() == '.';
}

bool is_below(const fs::path& p, const fs::path& dir) {
    const auto& a = p.native();
    const auto& b = dir.native();
    return a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/';
}

}  // namespace

std::expected<std::unique_ptr<InotifyWatch>, std::string> InotifyWatch::create(
    ChangeHandler handler) {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return std::unexpected(common::os_error_text(errno));
    int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) {
        const int code = errno;
        ::close(fd);
        return std::unexpected(common::os_error_text(code));
    }
    return std::unique_ptr<InotifyWatch>(new InotifyWatch(fd, wake_fd, std::move(handler)));
}

InotifyWatch::InotifyWatch(int fd, int wake_fd, ChangeHandler handler)
    : fd_(fd), wake_fd_(wake_fd), handler_(std::move(handler)) {}

InotifyWatch::~InotifyWatch() {
    ::close(fd_);
    ::close(wake_fd_);
}

std::expected<void, std::string> InotifyWatch::watch(const fs::path& root) {
    int wd = inotify_add_watch(fd_, root.c_str(), kFolderMask);
    if (wd < 0) {
        int code = errno;
        if (code == ENOSPC) {
            return std::unexpected(
                fmt::format("inotify watch limit reached (fs.inotify.max_user_watches): {}",
                            common::os_error_text(code)));
        }
        return std::unexpected(common::os_error_text(code));
    }
    root_ = root;
    folders_[wd] = root;
    watch_tree(root, nullptr);
    return {};
}

bool InotifyWatch::add_folder(const fs::path& dir) {
    int wd = inotify_add_watch(fd_, dir.c_str(), kFolderMask);
    if (wd >= 0) {
        // The same folder (inode) always gets the same descriptor, so a folder
        // seen again under a new name simply takes the new name.
        folders_[wd] = dir;
        return true;
    }
    int code = errno;
    switch (code) {
        case ENOENT:
        case ENOTDIR:
            // Gone or replaced before it could be watched: its removal is
            // reported by its parent's watch.
            break;
        case ENOSPC:
            report_error(
                fmt::format("inotify watch limit reached (fs.inotify.max_user_watches); changes "
                            "below {} are not seen",
                            dir.string()));
            break;
        default:
            report_error(
                fmt::format("cannot watch {}: {}", dir.string(), common::os_error_text(code)));
            break;
    }
    return false;
}

void InotifyWatch::watch_tree(const fs::path& dir, std::vector<fs::path>* found) {
    // Each folder is watched before it is listed: what appears after the
    // listing is reported by the watch, what was there before by the listing.
    std::vector<fs::path> stack{dir};
    while (!stack.empty()) {
        fs::path current = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(current, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& entry = it->path();
            if (is_dot_name(entry)) continue;
            if (found) found->push_back(entry);
            std::error_code type_ec;
            if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
                if (add_folder(entry)) stack.push_back(entry);
            }
        }
    }
}

void InotifyWatch::forget_tree(const fs::path& dir) {
    for (auto it = folders_.begin(); it != folders_.end();) {
        if (it->second == dir || is_below(it->second, dir)) {
            inotify_rm_watch(fd_, it->first);
            it = folders_.erase(it);
        } else {
            ++it;
        }
    }
}

void InotifyWatch::report_error(std::string text) {
    if (handler_) handler_(std::unexpected(std::move(text)));
}

void InotifyWatch::pump(std::chrono::milliseconds timeout) {
    auto ms = timeout.count();
    if (ms < 0) ms = 0;
    if (ms > 1'000'000'000) ms = 1'000'000'000;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(ms)) <= 0) return;
    if (fds[1].revents & POLLIN) {
        // Taken back so that only one pump returns for one wake.
        std::uint64_t count = 0;
        [[maybe_unused]] auto taken = ::read(wake_fd_, &count, sizeof count);
        return;
    }
    if (fds[0].revents != 0) drain();
}

void InotifyWatch::wake() {
    const std::uint64_t one = 1;
    // Fails only when the counter is full, and then the pump wakes anyway.
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

bool InotifyWatch::drain() {
    alignas(inotify_event) char buffer[64 * 1024];
    std::vector<Change> changes;
    for (;;) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) report_error(common::os_error_text(errno));
            break;
        }
        if (n == 0) break;
        for (ssize_t offset = 0; offset < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            handle(*event, changes);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    for (auto& change : changes) {
        if (handler_) handler_(std::move(change));
    }
    return !changes.empty();
}

void InotifyWatch::handle(const inotify_event& event, std::vector<Change>& out) {
    if (event.mask & IN_Q_OVERFLOW) {
        // Folders may have appeared while notifications were lost: watch
        // whatever is not watched yet (adding an existing watch is harmless).
        if (!root_.empty()) watch_tree(root_, nullptr);
        out.push_back(Change{ChangeKind::Other, {}, true});
        return;
    }
    auto it = folders_.find(event.wd);
    if (it == folders_.end()) return;  // a watch already forgotten
    if (event.mask & IN_IGNORED) {
        folders_.erase(it);
        return;
    }
    const fs::path dir = it->second;
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // A folder below the root is reported by its parent's watch; only
        // the root has no parent here.
        if (dir == root_)
            report_error(fmt::format("the watched folder {} was moved or deleted", dir.string()));
        return;
    }
    if (event.len == 0) return;
    fs::path path = dir / fs::path(event.name);
    const bool is_dir = (event.mask & IN_ISDIR) != 0;

    if (is_dir && (event.mask & (IN_CREATE | IN_MOVED_TO))) {
        Change change{ChangeKind::Create, {path}, false};
        if (!is_dot_name(path) && add_folder(path)) watch_tree(path, &change.paths);
        out.push_back(std::move(change));
        return;
    }
    if (is_dir && (event.mask & IN_MOVED_FROM)) {
        forget_tree(path);
        // Everything below the folder changed its name without a
        // notification of its own; nothing below a dot folder is shown.
        out.push_back(Change{ChangeKind::Remove, {path}, !is_dot_name(path)});
        return;
    }
    ChangeKind kind = ChangeKind::Other;
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
        kind = ChangeKind::Create;
    } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
        kind = ChangeKind::Remove;
    } else if (event.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
        kind = ChangeKind::Modify;
    }
    out.push_back(Change{kind, {std::move(path)}, false});
}

}  // namespace tw::server::platform
