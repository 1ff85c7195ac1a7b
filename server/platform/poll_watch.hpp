// The polling FsWatch: lists the tree at a fixed interval and compares.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "server/platform/fs_watch.hpp"

namespace tw::server::platform {

// Compares, at every scan, the type, size and modification time (in
// nanoseconds) of every entry of the tree with the previous scan. Symbolic
// links are compared as links, not followed, so a link loop cannot trap the
// scan. The first scan, made by `watch`, only records the baseline.
class PollWatch final : public FsWatch {
  public:
    using Clock = std::chrono::steady_clock;

    PollWatch(ChangeHandler handler, std::chrono::milliseconds interval);
    PollWatch(const PollWatch&) = delete;
    PollWatch& operator=(const PollWatch&) = delete;

    std::expected<void, std::string> watch(const std::filesystem::path& root) override;
    // Sleeps until the next scan is due or the time-out ends, whichever comes
    // first, and scans when due.
    void pump(std::chrono::milliseconds timeout) override;
    void wake() override;

    // Scans now; returns whether anything changed. For tests and the pump.
    bool scan();

  private:
    struct Entry {
        int type = 0;  // file-type bits of st_mode
        std::int64_t size = 0;
        std::int64_t mtime_ns = 0;
        bool operator==(const Entry&) const = default;
    };
    using Snapshot = std::map<std::filesystem::path, Entry>;

    bool take(Snapshot& out);
    // Sleeps until `until` unless woken; false when woken.
    bool sleep_until(Clock::time_point until);

    ChangeHandler handler_;
    std::chrono::milliseconds interval_;
    std::filesystem::path root_;
    Snapshot previous_;
    Clock::time_point next_scan_{};
    bool root_missing_reported_ = false;

    std::mutex wake_mutex_;
    std::condition_variable wake_cv_;
    bool woken_ = false;
};

}  // namespace tw::server::platform
