// The author identity of the local user: one process-wide profile (full name
// and e-mail) that every desktop space server uses as its identity resolver,
// so each admitted request carries the user's name and address.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "server/auth/identity.hpp"

namespace tw::desktop {

// Safe for concurrent use: resolve runs on many request tasks at once under
// the read side of the lock, set takes the write side briefly, and a reader
// sees either the old or the new profile as a whole.
class AppIdentity final : public server::auth::IdentityResolver {
  public:
    AppIdentity(std::string full_name, std::string email);
    AppIdentity(const AppIdentity&) = delete;
    AppIdentity& operator=(const AppIdentity&) = delete;

    // Replaces the profile; an empty string means the field has no value.
    void set(std::string full_name, std::string email);

    // The given user name unchanged, and the stored full name and e-mail,
    // each trimmed of white space and absent when empty.
    server::auth::UserProfile resolve(const std::optional<std::string>& user) const override;
    // Always nullopt: this resolver keeps no list of accounts.
    std::optional<std::vector<server::auth::UserProfile>> accounts() const override;

  private:
    mutable std::shared_mutex mutex_;
    std::string full_name_;
    std::string email_;
};

}  // namespace tw::desktop
