#include "desktop-services/identity.hpp"

#include <mutex>

#include "server-common/unicode.hpp"

namespace tw::desktop {

namespace {

std::optional<std::string> trimmed_or_none(const std::string& value) {
    std::string_view trimmed = common::unicode::trim_white_space(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

AppIdentity::AppIdentity(std::string full_name, std::string email)
    : full_name_(std::move(full_name)), email_(std::move(email)) {}

void AppIdentity::set(std::string full_name, std::string email) {
    std::unique_lock lock(mutex_);
    full_name_ = std::move(full_name);
    email_ = std::move(email);
}

server::auth::UserProfile AppIdentity::resolve(const std::optional<std::string>& user) const {
    std::shared_lock lock(mutex_);
    return server::auth::UserProfile{
        .username = user,
        .full_name = trimmed_or_none(full_name_),
        .email = trimmed_or_none(email_),
    };
}

std::optional<std::vector<server::auth::UserProfile>> AppIdentity::accounts() const {
    return std::nullopt;
}

}  // namespace tw::desktop
