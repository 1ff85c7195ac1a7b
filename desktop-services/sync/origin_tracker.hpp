// Who made the latest remote change of a path, as the remote event feed
// announced it: the feed notes the display name of every remote "change"
// event, and a download of that path takes the name back to attribute its
// local write to that user instead of to an outside program.
//
// A name is good for 30 seconds after it was noted; taking a path removes its
// entry whether or not the name was still good, so a name is used at most
// once. Safe for concurrent use from any thread; shared (std::shared_ptr) by
// the event feed and the sync engine.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tw::desktop::sync {

class OriginTracker {
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    // How long a noted name stays usable.
    static constexpr std::chrono::seconds kLife{30};

    // `now` is the monotonic clock; tests inject their own.
    explicit OriginTracker(std::function<TimePoint()> now = &Clock::now);
    OriginTracker(const OriginTracker&) = delete;
    OriginTracker& operator=(const OriginTracker&) = delete;

    // Notes `display_name` for the path now, replacing an earlier note, and
    // drops every note kLife or more old.
    void note(std::string_view path, std::string display_name);
    // The name noted for the path less than kLife ago; none otherwise. The
    // path's entry is removed either way.
    std::optional<std::string> take(std::string_view path);

  private:
    struct Noted {
        std::string display_name;
        TimePoint at;
    };

    std::function<TimePoint()> now_;
    std::mutex mutex_;
    std::unordered_map<std::string, Noted> noted_;
};

}  // namespace tw::desktop::sync
