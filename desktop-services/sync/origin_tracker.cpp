#include "desktop-services/sync/origin_tracker.hpp"

#include <utility>

namespace tw::desktop::sync {

OriginTracker::OriginTracker(std::function<TimePoint()> now) : now_(std::move(now)) {}

void OriginTracker::note(std::string_view path, std::string display_name) {
    const TimePoint at = now_();
    std::lock_guard lock(mutex_);
    // Names never taken (the download they were noted for did not happen)
    // leave at the next note, so the map holds only the last 30 seconds.
    std::erase_if(noted_, [&](const auto& entry) { return at - entry.second.at >= kLife; });
    noted_.insert_or_assign(std::string(path), Noted{std::move(display_name), at});
}

std::optional<std::string> OriginTracker::take(std::string_view path) {
    const TimePoint now = now_();
    std::lock_guard lock(mutex_);
    auto entry = noted_.find(std::string(path));
    if (entry == noted_.end()) return std::nullopt;
    Noted noted = std::move(entry->second);
    noted_.erase(entry);
    if (now - noted.at >= kLife) return std::nullopt;
    return std::move(noted.display_name);
}

}  // namespace tw::desktop::sync
