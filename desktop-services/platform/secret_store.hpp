// The operating system's credential store (the macOS Keychain): generic
// secrets filed under a service name and an account name. Desktop sync keeps
// a space's sign-in material there when no application data directory is
// configured.
//
// Implementations are safe for concurrent use from several threads. Every
// call blocks (the platform may ask the user to unlock the store), so callers
// run it on the blocking pool or a thread of their own.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tw::desktop::platform {

class SecretStoreError {
  public:
    enum class Kind {
        NotFound,     // no secret under that service and account
        Unavailable,  // this platform has no credential store
        Platform,     // the store refused or failed; the text is the platform's
    };

    static SecretStoreError not_found() { return SecretStoreError(Kind::NotFound, {}); }
    static SecretStoreError unavailable() { return SecretStoreError(Kind::Unavailable, {}); }
    static SecretStoreError platform(std::string text) {
        return SecretStoreError(Kind::Platform, std::move(text));
    }

    Kind kind() const { return kind_; }
    // "No credential found", "credential store unavailable on this platform",
    // or the platform's own text.
    std::string message() const;

    bool operator==(const SecretStoreError&) const = default;

  private:
    SecretStoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

class SecretStore {
  public:
    virtual ~SecretStore() = default;

    // The secret of (service, account); NotFound when there is none.
    virtual std::expected<std::string, SecretStoreError> get(std::string_view service,
                                                             std::string_view account) = 0;
    // Adds the item or replaces the secret of the existing one.
    virtual std::expected<void, SecretStoreError> set(std::string_view service,
                                                      std::string_view account,
                                                      std::string_view secret) = 0;
    // Deletes the item; NotFound when there was none.
    virtual std::expected<void, SecretStoreError> remove(std::string_view service,
                                                         std::string_view account) = 0;
};

// The store of this platform, shared by the whole process. Linux has none:
// every call answers "credential store unavailable on this platform".
std::shared_ptr<SecretStore> system_secret_store();

}  // namespace tw::desktop::platform
