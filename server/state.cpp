#include "server/state.hpp"

#include <mutex>

namespace tw::server {

std::string ServerVersion::text() const {
    if (const auto* fixed = std::get_if<std::string>(&value_)) return *fixed;
    const auto& producer = std::get<std::function<std::string()>>(value_);
    return producer ? producer() : std::string();
}

std::vector<std::string> SpacePrefixes::current() const {
    std::shared_lock lock(shared_->mutex);
    return shared_->list;
}

}  // namespace tw::server
