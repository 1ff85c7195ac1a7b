// An in-memory credential store for tests: a map from (service, account) to
// the secret, with switches that make writes fail like a locked store.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "desktop-services/platform/secret_store.hpp"

namespace tw::test {

// Keeps secrets in one map guarded by one mutex, which each method locks for its whole body, so
// calls from several threads don't interleave. get, set and remove report failure through
// std::expected, not exceptions. Tests prepare and inspect the contents with put and items, which
// bypass that error path.
class MemorySecretStore final : public desktop::platform::SecretStore {
  public:
    using Error = desktop::platform::SecretStoreError;

    std::expected<std::string, Error> get(std::string_view service,
                                          std::string_view account) override {
        std::lock_guard lock(mutex_);
        auto found = items_.find(key(service, account));
        if (found == items_.end()) return std::unexpected(Error::not_found());
        return found->second;
    }
    std::expected<void, Error> set(std::string_view service, std::string_view account,
                                   std::string_view secret) override {
        std::lock_guard lock(mutex_);
        // Checked before the map is touched, so a refused write leaves the earlier secret in
        // place.
        if (refuse_writes) return std::unexpected(Error::platform("store is locked"));
        items_[key(service, account)] = std::string(secret);
        return {};
    }
    std::expected<void, Error> remove(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        if (items_.erase(key(service, account)) == 0) return std::unexpected(Error::not_found());
        return {};
    }

    // The items as "service/account" → secret.
    std::map<std::string, std::string> items() const {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock; later changes don't show in it.
        return items_;
    }
    // Ignores refuse_writes, so a test can fill a store that refuses set.
    void put(std::string_view service, std::string_view account, std::string secret) {
        std::lock_guard lock(mutex_);
        items_[key(service, account)] = std::move(secret);
    }

    // Affects set alone; remove still works. It is a plain bool, so change it while no other
    // thread is calling set.
    bool refuse_writes = false;

  private:
    static std::string key(std::string_view service, std::string_view account) {
        return std::string(service) + "/" + std::string(account);
    }
    mutable std::mutex mutex_;
    std::map<std::string, std::string> items_;
};

}  // namespace tw::test
