#include "desktop-backend/dashboard_sync.hpp"

#include <fmt/format.h>

#include <array>

#include "desktop-backend/management.hpp"
#include "desktop-backend/space_resolution.hpp"
#include "desktop-services/json_record.hpp"
#include "desktop-services/space_reconfigure.hpp"
#include "desktop-services/sync/setup.hpp"
#include "server-common/strict_json.hpp"
#include "server/async/blocking.hpp"

namespace tw::backend::dashboard {

namespace {

namespace types = desktop::sync::types;
namespace space_registry = desktop::space_registry;

constexpr std::string_view kMismatch =
    "Sync preparation does not match the intended space configuration";
constexpr std::string_view kCredentialMismatch =
    "Sync preparation credential does not match the intended configuration";

constexpr std::array<std::pair<std::string_view, std::string Preparation::*>, 7> kFields{{
    {"url", &Preparation::url},
    {"credential", &Preparation::credential},
    {"authMethod", &Preparation::authMethod},
    {"folderPath", &Preparation::folderPath},
    {"strategy", &Preparation::strategy},
    {"spaceIgnore", &Preparation::spaceIgnore},
    {"syncIgnore", &Preparation::syncIgnore},
}};

std::string_view without_trailing_slashes(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return url;
}

bool same_folder(std::string_view a, std::string_view b) {
    auto ca = resolution::canonicalize(std::string(a));
    auto cb = resolution::canonicalize(std::string(b));
    if (ca && cb) return resolution::same_path(*ca, *cb);
    return !ca && !cb;
}

bool credential_fits(const Preparation& preparation, const types::SyncConfig& sync,
                     const std::optional<types::StoredCredential>& credential) {
    if (preparation.authMethod == "none") return preparation.credential.empty();
    if (!credential || credential->method != preparation.authMethod) return false;
    if (preparation.authMethod == "token" || preparation.authMethod == "browser")
        return credential->token == preparation.credential;
    if (preparation.authMethod == "password")
        return credential->username == sync.username && !credential->password.empty() &&
               !preparation.credential.empty();
    return false;
}

desktop::sync_setup::SetupTarget target_of(const Preparation& preparation) {
    return {.url = preparation.url,
            .credential = preparation.credential,
            .authMethod = preparation.authMethod,
            .folderPath = preparation.folderPath,
            .spaceIgnore = preparation.spaceIgnore,
            .syncIgnore = preparation.syncIgnore};
}

}  // namespace

std::expected<void, std::string> Preparation::validate(
    std::string_view folder, const types::SyncConfig& sync, const desktop::SpaceEnvConfig& env,
    const std::optional<types::StoredCredential>& credential) const {
    const bool fits = same_folder(folderPath, folder) && sync.enabled &&
                      without_trailing_slashes(url) == without_trailing_slashes(sync.remoteUrl) &&
                      authMethod == sync.authMethod && spaceIgnore == env.spaceIgnore &&
                      syncIgnore == sync.ignore &&
                      (strategy == "push" || strategy == "pull" || strategy == "merge");
    if (!fits) return std::unexpected(std::string(kMismatch));
    if (!credential_fits(*this, sync, credential))
        return std::unexpected(std::string(kCredentialMismatch));
    return {};
}

boost::asio::awaitable<std::expected<void, std::string>> Preparation::run(types::SyncConfig sync,
                                                                          std::string id) const {
    auto preparing = desktop::sync_setup::prepare_sync(target_of(*this), strategy);
    auto prepared = co_await std::move(preparing);
    if (!prepared)
        co_return std::unexpected(
            fmt::format("Sync preparation failed; sync remains disabled: {}", prepared.error()));
    std::optional<types::StoredCredential> no_credential;
    co_return co_await persist_sync(std::move(id), std::move(sync), std::move(no_credential),
                                    false);
}

std::expected<Preparation, std::string> preparation_from_json(const Json& value) {
    auto read_field = [](std::string Preparation::*member, const Json& item) {
        return member == &Preparation::folderPath ? common::json::as_path(item) : text(item);
    };
    Preparation preparation;
    if (value.is_object()) {
        for (const auto& [key, member] : kFields) {
            auto it = value.find(key);
            if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", key));
            auto read = read_field(member, *it);
            if (!read) return std::unexpected(read.error());
            preparation.*member = std::move(*read);
        }
        return preparation;
    }
    if (value.is_array()) {
        if (value.size() != kFields.size())
            return std::unexpected(fmt::format(
                "invalid length {}, expected struct Preparation with 7 elements", value.size()));
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            auto read = read_field(kFields[i].second, value[i]);
            if (!read) return std::unexpected(read.error());
            preparation.*(kFields[i].second) = std::move(*read);
        }
        return preparation;
    }
    return std::unexpected(fmt::format("invalid type: {}, expected struct Preparation",
                                       desktop::json_record::describe(value)));
}

std::expected<std::optional<Preparation>, std::string> optional_preparation(const Json& value) {
    if (value.is_null()) return std::optional<Preparation>();
    auto read = preparation_from_json(value);
    if (!read) return std::unexpected(read.error());
    return std::optional<Preparation>(std::move(*read));
}

boost::asio::awaitable<std::expected<void, std::string>> persist_sync(
    std::string id, types::SyncConfig sync, std::optional<types::StoredCredential> credential,
    bool clear_credential) {
    auto entry = space_registry::get_space(id);
    if (!entry) co_return std::unexpected(std::string("Space not found"));
    desktop::space_reconfigure::SyncChange change;
    change.sync = std::move(sync);
    change.credential = std::move(credential);
    change.clear_credential = clear_credential;
    auto written =
        co_await desktop::space_reconfigure::persist_stopped(std::move(*entry), std::move(change));
    if (!written) co_return std::unexpected(written.error());
    desktop::SpaceUpdate update;
    update.sync = std::move(*written);
    if (auto updated = space_registry::update_space(id, update); !updated)
        co_return std::unexpected(updated.error());
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<std::optional<types::StoredCredential>, std::string>>
load_stored_credential(std::string id) {
    auto loading = desktop::sync_setup::load_sync_credential(std::move(id));
    co_return co_await std::move(loading);
}

Outcome connect_sync(const Json&) {
    return std::unexpected(command_not_available("dashboard connect_sync"));
}

Outcome prepare_sync(const Json&) {
    return std::unexpected(command_not_available("dashboard prepare_sync"));
}

Outcome check_sync_status(const Json&) {
    return std::unexpected(command_not_available("dashboard check_sync_status"));
}

boost::asio::awaitable<Outcome> load_sync_credential(const Json& args) {
    auto id = arg(args, "id", text);
    if (!id) co_return std::unexpected(id.error());
    auto credential = co_await load_stored_credential(std::move(*id));
    if (!credential) co_return std::unexpected(credential.error());
    co_return types::to_json(*credential);
}

}  // namespace tw::backend::dashboard
