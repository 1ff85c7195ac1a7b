// What a caller without an explicit level may do.
#pragma once

#include <optional>
#include <string>

#include "server/auth/authorizer.hpp"

namespace tw::server::auth {

// The access policy of a space server: the level of a caller whose authorizer
// named no level, and whether callers may use the client-runtime endpoints.
// Shared between all requests; implementations must be thread-safe.
class AccessPolicy {
  public:
    virtual ~AccessPolicy() = default;

    virtual AccessLevel level_for(const std::optional<std::string>& user) const = 0;
    virtual bool runtime_allowed() const = 0;
};

// The desktop policy: every admitted caller writes and may use the runtime.
class AuthorizedPolicy final : public AccessPolicy {
  public:
    AccessLevel level_for(const std::optional<std::string>& user) const override;
    bool runtime_allowed() const override;
};

}  // namespace tw::server::auth
