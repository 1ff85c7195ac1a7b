/*
 * Grants write access and runtime use to every caller, ignoring the user name.
 */
#include "server/auth/access.hpp"

namespace tw::server::auth {

AccessLevel AuthorizedPolicy::level_for(const std::optional<std::string>&) const {
    return kWriteAccess;
}

bool AuthorizedPolicy::runtime_allowed() const { return true; }

}  // namespace tw::server::auth
