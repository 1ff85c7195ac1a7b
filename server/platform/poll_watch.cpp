/*
 * Finds changes by listing the tree into a snapshot sorted by path and merging it with the
 * previous one. Call watch first: it sets the root and takes the baseline without reporting it.
 * After that, pump sleeps until a scan is due, its time-out ends or wake is called, and scans only
 * when one is due. The wake flag is what threads share, under the mutex; the snapshots belong to
 * the pumping thread.
 */
#include "server/platform/poll_watch.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "server-common/types.hpp"

namespace tw::server::platform {

namespace fs = std::filesystem;

// An interval of zero or less becomes 1 ms, so the next scan is due later than the one that just
// ended.
PollWatch::PollWatch(ChangeHandler handler, std::chrono::milliseconds interval)
    : handler_(std::move(handler)),
      interval_(interval < std::chrono::milliseconds(1) ? std::chrono::milliseconds(1) : interval) {
}

std::expected<void, std::string> PollWatch::watch(const fs::path& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return std::unexpected(common::os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(common::os_error_text(ENOTDIR));
    root_ = root;
    previous_.clear();
    take(previous_);
    next_scan_ = Clock::now() + interval_;
    return {};
}

bool PollWatch::take(Snapshot& out) {
    struct stat root_stat {};
    if (::stat(root_.c_str(), &root_stat) != 0 || !S_ISDIR(root_stat.st_mode)) {
        // Reported once per disappearance: the flag is cleared by the next scan that finds the
        // root again.
        if (!root_missing_reported_ && handler_) {
            root_missing_reported_ = true;
            handler_(
                std::unexpected(fmt::format("cannot scan {}: the folder is gone", root_.string())));
        }
        return false;
    }
    root_missing_reported_ = false;
    std::vector<fs::path> stack{root_};
    while (!stack.empty()) {
        fs::path dir = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& path = it->path();
            const std::string name = path.filename().native();
            // Nothing below a dot name is ever shown by the space.
            if (!name.empty() && name.front() == '.') continue;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) continue;  // vanished during the scan
            // The time is folded into one number: 5 s and 20 ns become 5'000'000'020.
            Entry entry{
                static_cast<int>(st.st_mode & S_IFMT), static_cast<std::int64_t>(st.st_size),
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
            out.emplace(path, entry);
            if (S_ISDIR(st.st_mode)) stack.push_back(path);
        }
    }
    return true;
}

bool PollWatch::scan() {
    Snapshot now;
    // Without a root the old snapshot stays, so a folder that comes back is compared with its last
    // good listing.
    if (!take(now)) return false;
    Change created{ChangeKind::Create, {}, false};
    Change modified{ChangeKind::Modify, {}, false};
    Change removed{ChangeKind::Remove, {}, false};
    auto old_it = previous_.begin();
    auto new_it = now.begin();
    // Both snapshots are sorted by path: one merge pass finds every difference.
    while (old_it != previous_.end() || new_it != now.end()) {
        // With old {a, b} and new {b, c}, a is removed, b is compared and c is created.
        if (new_it == now.end() || (old_it != previous_.end() && old_it->first < new_it->first)) {
            removed.paths.push_back(old_it->first);
            ++old_it;
        } else if (old_it == previous_.end() || new_it->first < old_it->first) {
            created.paths.push_back(new_it->first);
            ++new_it;
        } else {
            if (!(old_it->second == new_it->second)) modified.paths.push_back(new_it->first);
            ++old_it;
            ++new_it;
        }
    }
    previous_ = std::move(now);
    bool any = false;
    for (Change* change : {&created, &modified, &removed}) {
        if (change->paths.empty()) continue;
        any = true;
        if (handler_) handler_(std::move(*change));
    }
    return any;
}

bool PollWatch::sleep_until(Clock::time_point until) {
    std::unique_lock lock(wake_mutex_);
    // A wake made before the wait still counts, and it wins over a deadline already past. Clearing
    // the flag lets it end one pump only.
    const bool woken = wake_cv_.wait_until(lock, until, [this] { return woken_; });
    woken_ = false;
    return !woken;
}

void PollWatch::wake() {
    {
        std::lock_guard lock(wake_mutex_);
        woken_ = true;
    }
    wake_cv_.notify_all();
}

void PollWatch::pump(std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    if (!root_.empty()) until = std::min(until, next_scan_);
    // A scan that is already due still lets a wake come first.
    if (!sleep_until(until)) return;
    if (root_.empty() || Clock::now() < next_scan_) return;
    scan();
    // Counted from the end of the scan, so a slow scan is not due again at once.
    next_scan_ = Clock::now() + interval_;
}

}  // namespace tw::server::platform
