/*
 * Words the credential errors and supplies a store with nothing behind it. Each of its calls
 * answers Unavailable, not NotFound, so callers can tell a missing store from a missing item.
 */
#include "desktop-services/platform/secret_store.hpp"

namespace tw::desktop::platform {

std::string SecretStoreError::message() const {
    switch (kind_) {
        case Kind::NotFound:
            return "No credential found";
        case Kind::Unavailable:
            return "credential store unavailable on this platform";
        case Kind::Platform:
            return text_;
    }
    // Reached only if kind_ holds none of the listed values; having no default case lets the
    // compiler warn when a new kind is left out.
    return text_;
}

namespace {

// Linux offers no store the desktop relies on: sign-in material lives in the
// credential files of the application data directory instead.
class UnavailableSecretStore final : public SecretStore {
  public:
    std::expected<std::string, SecretStoreError> get(std::string_view, std::string_view) override {
        return std::unexpected(SecretStoreError::unavailable());
    }
    std::expected<void, SecretStoreError> set(std::string_view, std::string_view,
                                              std::string_view) override {
        return std::unexpected(SecretStoreError::unavailable());
    }
    std::expected<void, SecretStoreError> remove(std::string_view, std::string_view) override {
        return std::unexpected(SecretStoreError::unavailable());
    }
};

}  // namespace

std::shared_ptr<SecretStore> system_secret_store() {
    // Built on the first call, once even with several threads; the object has no state, so sharing
    // it needs no lock.
    static const std::shared_ptr<SecretStore> store = std::make_shared<UnavailableSecretStore>();
    return store;
}

}  // namespace tw::desktop::platform
