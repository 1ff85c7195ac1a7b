// The process-wide semantic search service as the assembly of a space and the
// dashboard see it: spaces register their served storage under their path
// text, weakly, so a closed space's storage is not kept alive by the search
// service. This service indexes nothing yet: switched on it reports itself
// "ready" with no pages, switched off "disabled", and a reset has nothing to
// discard.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-services/app_settings.hpp"
#include "server-common/strict_json.hpp"
#include "server-common/types.hpp"

namespace tw::desktop {

// The status of the search service, as the dashboard shows it.
struct SearchStatus {
    std::uint64_t revision = 0;  // 0 in service-wide records
    bool enabled = false;
    std::string phase = "disabled";
    std::uint64_t completedPages = 0;
    std::uint64_t totalPages = 0;
    std::optional<std::string> error;  // written as null when absent

    bool operator==(const SearchStatus&) const = default;
};

// "revision", "enabled", "phase", "completedPages", "totalPages", "error",
// every key always present.
inline common::json::Json to_json(const SearchStatus& status) {
    common::json::Json value = common::json::Json::object();
    value["revision"] = status.revision;
    value["enabled"] = status.enabled;
    value["phase"] = status.phase;
    value["completedPages"] = status.completedPages;
    value["totalPages"] = status.totalPages;
    value["error"] = status.error ? common::json::Json(*status.error) : common::json::Json();
    return value;
}

// Safe for concurrent use from any thread: one mutex guards the registered
// spaces and the switch.
class SearchService {
  public:
    explicit SearchService(bool enabled = false) : enabled_(enabled) {}

    // Adds or replaces the space under `key`, keeping only a weak handle.
    void register_space(std::string key, const common::SpaceHandle& storage) {
        std::lock_guard lock(mutex_);
        spaces_[std::move(key)] = storage;
    }
    // The storage registered under `key` while it is still alive.
    common::SpaceHandle registered(std::string_view key) const {
        std::lock_guard lock(mutex_);
        auto found = spaces_.find(std::string(key));
        return found == spaces_.end() ? nullptr : found->second.lock();
    }

    // Switches search on or off.
    void set_enabled(bool enabled) {
        std::lock_guard lock(mutex_);
        enabled_ = enabled;
    }

    // The service-wide status: "ready" with no pages when on, "disabled" when off.
    SearchStatus status() const {
        std::lock_guard lock(mutex_);
        return status_locked();
    }

    // Discards every index (and with `redownload` the model); there is none
    // to discard yet. Fails with "Enable semantic search first" while search
    // is off. Blocking in the full service: callers run it on the blocking pool.
    std::expected<SearchStatus, std::string> reset(bool redownload) {
        (void)redownload;
        std::lock_guard lock(mutex_);
        if (!enabled_) return std::unexpected(std::string("Enable semantic search first"));
        return status_locked();
    }

  private:
    SearchStatus status_locked() const {
        SearchStatus status;
        status.enabled = enabled_;
        status.phase = enabled_ ? "ready" : "disabled";
        return status;
    }

    mutable std::mutex mutex_;
    bool enabled_;
    std::map<std::string, std::weak_ptr<common::SpacePrimitives>> spaces_;
};

namespace semantic_search {

// The one service of the process, created on first use, switched on or off
// by the stored setting "semanticSearchEnabled".
inline std::shared_ptr<SearchService> shared() {
    static const std::shared_ptr<SearchService> service =
        std::make_shared<SearchService>(app_settings::load_settings().semanticSearchEnabled);
    return service;
}

}  // namespace semantic_search

}  // namespace tw::desktop
