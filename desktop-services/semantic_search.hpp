// The process-wide semantic search service as the assembly of a space sees
// it: spaces register their served storage under their path text, weakly, so
// a closed space's storage is not kept alive by the search service. This
// service indexes nothing yet and always reports itself idle.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server-common/types.hpp"

namespace tw::desktop {

class SearchService {
  public:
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

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::weak_ptr<common::SpacePrimitives>> spaces_;
};

namespace semantic_search {

// The one service of the process, created on first use.
inline std::shared_ptr<SearchService> shared() {
    static const std::shared_ptr<SearchService> service = std::make_shared<SearchService>();
    return service;
}

}  // namespace semantic_search

}  // namespace tw::desktop
