// The local bearer token of a space, kept encrypted in the space's registry
// entry under the process's key file. Only a space assembled without a token
// of its own falls back to it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "server-common/crypto.hpp"

namespace tw::desktop::auth_config {

class EnsureTokenError {
  public:
    enum class Kind { SpaceNotFound, Crypto };

    static EnsureTokenError space_not_found(std::string id) {
        return EnsureTokenError(Kind::SpaceNotFound, std::move(id));
    }
    static EnsureTokenError crypto(const common::crypto::CryptoError& error) {
        return EnsureTokenError(Kind::Crypto, error.message());
    }

    Kind kind() const { return kind_; }
    // "space not found: {id}" or "crypto: {error}".
    std::string message() const;

  private:
    EnsureTokenError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

// The process's 32-byte key: the key file "key" in the folder "tarnwick" of
// the shared configuration directory, created when missing. When it can be
// neither read nor created, an error is logged and a random key held in
// memory serves for the rest of the process. Loaded once, also under
// concurrent first calls.
const common::crypto::Key& cached_key();

// The space's local token: the stored one when it decrypts, else a new random
// UUID stored encrypted in the entry (a warning names the space when a stored
// token failed to decrypt). A registry that cannot be written still yields the
// new token, unstored.
std::expected<std::string, EnsureTokenError> ensure_space_token(std::string_view space_id);

// ensure_space_token under an explicit key.
std::expected<std::string, EnsureTokenError> ensure_space_token_with_key(
    std::string_view space_id, const common::crypto::Key& key);

}  // namespace tw::desktop::auth_config
