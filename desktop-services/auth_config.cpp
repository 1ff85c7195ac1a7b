/*
 * Finds or creates the local token of a space. ensure_space_token checks that the space exists and
 * passes the process-wide key to ensure_space_token_with_key, which decrypts the stored token or
 * makes, encrypts and stores a new one. A token stored under the in-memory fallback key cannot be
 * decrypted after a restart, so it is then regenerated.
 */
#include "desktop-services/auth_config.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "desktop-services/random_id.hpp"
#include "desktop-services/resources.hpp"
#include "desktop-services/space_registry.hpp"

namespace tw::desktop::auth_config {

namespace crypto = common::crypto;

std::string EnsureTokenError::message() const {
    switch (kind_) {
        case Kind::SpaceNotFound:
            return fmt::format("space not found: {}", detail_);
        case Kind::Crypto:
            return fmt::format("crypto: {}", detail_);
    }
    // Reached only if kind_ holds neither enumerator; it gives the function a result on every
    // path.
    return detail_;
}

namespace {

crypto::Key load_key() {
    std::string failure;
    if (auto dir = resources::shared_config_dir(); !dir) {
        failure = "could not determine config directory";
    } else if (auto loaded = crypto::load_or_create_key(*dir / "tarnwick"); loaded) {
        return *loaded;
    } else {
        failure = loaded.error().message();
    }
    spdlog::error(
        "[auth] could not load/create key file ({}); using in-memory key for this session",
        failure);
    crypto::Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        // Without a random source no key is safe; an all-zero key would let
        // anyone decrypt the stored tokens.
        throw std::runtime_error("OS RNG must be available");
    }
    return key;
}

}  // namespace

const crypto::Key& cached_key() {
    // The static is initialised once, and concurrent first callers wait for it. If load_key
    // throws, it stays uninitialised and the next call tries again.
    static const crypto::Key key = load_key();
    return key;
}

std::expected<std::string, EnsureTokenError> ensure_space_token(std::string_view space_id) {
    // Checked before cached_key is called, so an unknown space does not cause a key file to be
    // created.
    if (!space_registry::get_space(space_id)) {
        return std::unexpected(EnsureTokenError::space_not_found(std::string(space_id)));
    }
    return ensure_space_token_with_key(space_id, cached_key());
}

std::expected<std::string, EnsureTokenError> ensure_space_token_with_key(std::string_view space_id,
                                                                         const crypto::Key& key) {
    const std::optional<SpaceEntry> entry = space_registry::get_space(space_id);
    if (!entry) return std::unexpected(EnsureTokenError::space_not_found(std::string(space_id)));
    // Any other method, or an empty ciphertext, skips decryption and leads to a new token.
    if (entry->auth.method == "token" && !entry->auth.encryptedToken.empty()) {
        auto decrypted = crypto::decrypt_with_key(key, entry->auth.encryptedToken);
        if (decrypted) return *decrypted;
        spdlog::warn("[auth] Failed to decrypt stored token for space {} ({}); regenerating",
                     space_id, decrypted.error().message());
    }
    std::string token = random_id::uuid_v4();
    auto encrypted = crypto::encrypt_with_key(key, token);
    // Returning here leaves the registry entry as it was, since the new token is stored only after
    // encryption succeeds.
    if (!encrypted) return std::unexpected(EnsureTokenError::crypto(encrypted.error()));
    space_registry::set_space_auth(space_id, "token", *encrypted);
    return token;
}

}  // namespace tw::desktop::auth_config
