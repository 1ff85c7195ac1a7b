// Names and e-mail addresses of callers, and the cleaning of the identity
// fields that a user saves in a profile.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::server::auth {

struct UserProfile {
    std::optional<std::string> username;
    std::optional<std::string> full_name;
    std::optional<std::string> email;

    bool operator==(const UserProfile&) const = default;
};

// Turns an authenticated user name into a profile and lists the accounts a
// server knows. Shared between all requests; implementations must be safe for
// concurrent use and neither operation fails.
class IdentityResolver {
  public:
    virtual ~IdentityResolver() = default;

    virtual UserProfile resolve(const std::optional<std::string>& user) const = 0;
    // The known accounts; nullopt when the resolver keeps no list, in which
    // case the accounts endpoint answers with the caller alone.
    virtual std::optional<std::vector<UserProfile>> accounts() const = 0;
};

// The value of a cleaned field: nullopt when the field is empty after
// trimming, else the trimmed text; or the error text shown to the user.
using CleanedField = std::expected<std::optional<std::string>, std::string>;

// Trims Unicode white space from both ends. Empty: no value. A "<", ">",
// line feed or carriage return anywhere: "{label} must not contain <, > or
// line breaks". Otherwise the trimmed text.
CleanedField clean_ident_field(std::string_view label, std::string_view value);
// clean_ident_field with the label "full name".
CleanedField clean_full_name(std::string_view value);
// clean_ident_field with the label "email", then "email must not contain
// whitespace" when the trimmed text holds any Unicode white-space character.
CleanedField clean_email(std::string_view value);

}  // namespace tw::server::auth
