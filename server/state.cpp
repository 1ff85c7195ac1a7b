/*
 * Hands out the version text and a copy of the prefix list, and checks a filled state before
 * sharing it as const.
 */
#include "server/state.hpp"

#include <mutex>

namespace tw::server {

std::string ServerVersion::text() const {
    if (const auto* fixed = std::get_if<std::string>(&value_)) return *fixed;
    // An empty function gives an empty text, since calling it would throw.
    const auto& producer = std::get<std::function<std::string()>>(value_);
    return producer ? producer() : std::string();
}

std::vector<std::string> SpacePrefixes::current() const {
    std::shared_lock lock(shared_->mutex);
    return shared_->list;
}

std::expected<std::shared_ptr<const ServerState>, std::string> make_server_state(
    ServerState fields) {
    // The first absent part in this order is the one named in the error.
    const char* missing = !fields.space       ? "storage"
                          : !fields.fs_guard  ? "file guard"
                          : !fields.fs_events ? "file event channel"
                          : !fields.identity  ? "identity resolver"
                                              : nullptr;
    if (missing != nullptr)
        return std::unexpected(std::string("a space server needs its ") + missing);
    return std::make_shared<const ServerState>(std::move(fields));
}

}  // namespace tw::server
