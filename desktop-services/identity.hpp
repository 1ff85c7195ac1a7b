// The author identity of the local user: one process-wide profile (full name
// and e-mail) that every desktop space server uses as its identity resolver,
// so each admitted request carries the user's name and address.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-services/app_settings.hpp"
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
    void set(const AppProfile& profile) { set(profile.fullName, profile.email); }
    // A copy of the current profile, both fields from the same `set`.
    AppProfile get() const;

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

namespace identity {

// The value of the git configuration `key` ("git config --get KEY", run from
// an argument list without a shell, in the user's home directory), trimmed of
// white space; the empty string when git cannot run, fails, or prints bytes
// that are not UTF-8. Blocks until git ends.
std::string git_config(std::string_view key);

// "user.name" then "user.email" of the git configuration.
AppProfile detect_git_identity();

// The profile with both fields cleaned (trimmed; an empty field stays empty),
// or the error text of the first refused field (full name before e-mail).
std::expected<AppProfile, std::string> validate_profile(const AppProfile& profile);

// Field by field: the stored value trimmed when not empty, else the detected
// value trimmed.
AppProfile effective_profile(const AppProfile& stored, const AppProfile& detected);

// The process-wide identity: on the first call the stored profile of the
// settings over the detected git identity. Created once even when several
// threads ask at the same time.
std::shared_ptr<AppIdentity> shared();

}  // namespace identity

}  // namespace tw::desktop
