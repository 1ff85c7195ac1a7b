/*
 * Turns the dashboard's sync requests into calls on the sync setup, the remote client and the
 * space registry. Two paths run through it. Commands such as connect_sync read their arguments,
 * talk to the remote and answer JSON, storing no space settings themselves. The other path belongs
 * to commands that change a space: they read a Preparation from JSON, check it with validate
 * against the settings about to be stored, and after persist_sync has stored those settings
 * switched off, call run, which prepares the first sync and stores them again as given. Errors
 * travel as plain text, and the first one ends the work.
 */
#include "desktop-backend/dashboard_sync.hpp"

#include <fmt/format.h>

#include <array>

#include "desktop-backend/management.hpp"
#include "desktop-backend/space_resolution.hpp"
#include "desktop-services/http_server/remote_client.hpp"
#include "desktop-services/json_record.hpp"
#include "desktop-services/space_reconfigure.hpp"
#include "desktop-services/sync/setup.hpp"
#include "server-common/space/http.hpp"
#include "server-common/strict_json.hpp"
#include "server/async/blocking.hpp"

namespace tw::backend::dashboard {

namespace {

namespace types = desktop::sync::types;
namespace space_registry = desktop::space_registry;

// Each request of "connect_sync", redirects included.
constexpr std::chrono::milliseconds kConnectTimeout{10'000};
// A remote's ping and configuration answers are small; a larger one is refused.
constexpr std::size_t kConnectBodyLimit = 8 * 1024 * 1024;

// A remote answer that arrived whole, with its status.
bool answered(const desktop::http_server::RemoteAnswer& answer) {
    // A head alone is not enough: when an error is set beside it, the answer does not count as
    // complete and its status must not be trusted.
    return answer.head && !answer.error;
}

// The fallback text covers an answer that has neither a head nor an error, which answered also
// turns down.
std::string failure_of(const desktop::http_server::RemoteAnswer& answer) {
    return answer.error.value_or("the server sent no answer");
}

constexpr std::string_view kMismatch =
    "Sync preparation does not match the intended space configuration";
constexpr std::string_view kCredentialMismatch =
    "Sync preparation credential does not match the intended configuration";

// The order matters twice: preparation_from_json reports the first bad key in this order, and for
// the array form the position in this table decides which member an element fills. Reordering the
// rows changes what an array request means.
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

// Compares the canonical forms rather than the texts, so two spellings of one folder match. When
// just one of the two can be canonicalized, they count as different.
bool same_folder(std::string_view a, std::string_view b) {
    auto ca = resolution::canonicalize(std::string(a));
    auto cb = resolution::canonicalize(std::string(b));
    if (ca && cb) return resolution::same_path(*ca, *cb);
    return !ca && !cb;
}

// Compares the credential the preparation will use with the one the command is about to store. For
// "none" the stored credential is not looked at; for the other methods it must exist and name the
// same method.
bool credential_fits(const Preparation& preparation, const types::SyncConfig& sync,
                     const std::optional<types::StoredCredential>& credential) {
    if (preparation.authMethod == "none") return preparation.credential.empty();
    if (!credential || credential->method != preparation.authMethod) return false;
    if (preparation.authMethod == "token" || preparation.authMethod == "browser")
        return credential->token == preparation.credential;
    // The preparation's text is not compared with the stored password. What has to agree here is
    // the user name, between the stored credential and the settings, and neither secret may be
    // empty.
    if (preparation.authMethod == "password")
        return credential->username == sync.username && !credential->password.empty() &&
               !preparation.credential.empty();
    // A method outside the four known ones ends here, even when the stored credential names the
    // same one.
    return false;
}

// Copies the texts, so the preparation itself stays unchanged. The strategy is left out because
// prepare_sync takes it as a separate argument.
desktop::sync_setup::SetupTarget target_of(const Preparation& preparation) {
    return {.url = preparation.url,
            .credential = preparation.credential,
            .authMethod = preparation.authMethod,
            .folderPath = preparation.folderPath,
            .spaceIgnore = preparation.spaceIgnore,
            .syncIgnore = preparation.syncIgnore};
}

}  // namespace

// Must be given the settings as they are meant to end up, with sync enabled, and not the
// switched-off form that is stored first; that form would fail the check.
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

// The coroutine body starts only when it is awaited and then reads the members, so the Preparation
// must still be alive at that point. The settings and the id are taken by value and belong to the
// coroutine.
boost::asio::awaitable<std::expected<void, std::string>> Preparation::run(types::SyncConfig sync,
                                                                          std::string id) const {
    auto preparing = desktop::sync_setup::prepare_sync(target_of(*this), strategy);
    auto prepared = co_await std::move(preparing);
    // Leaving here skips the second store, so the settings stay as the command stored them before,
    // with sync switched off.
    if (!prepared)
        co_return std::unexpected(
            fmt::format("Sync preparation failed; sync remains disabled: {}", prepared.error()));
    // No new credential and no request to clear one: this second store is only about the settings.
    std::optional<types::StoredCredential> no_credential;
    co_return co_await persist_sync(std::move(id), std::move(sync), std::move(no_credential),
                                    false);
}

// Accepts two shapes, an object with named keys or an array read by position, and stops at the
// first problem. The folder path goes through the path reader, the other six members through the
// plain text reader.
std::expected<Preparation, std::string> preparation_from_json(const Json& value) {
    auto read_field = [](std::string Preparation::*member, const Json& item) {
        return member == &Preparation::folderPath ? common::json::as_path(item) : text(item);
    };
    Preparation preparation;
    if (value.is_object()) {
        for (const auto& [key, member] : kFields) {
            auto it = value.find(key);
            // Keys are checked in table order, not in request order. For {"credential": 5} the
            // answer is therefore the missing field `url`, and the wrong type of "credential" is
            // not reached.
            if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", key));
            auto read = read_field(member, *it);
            if (!read) return std::unexpected(read.error());
            preparation.*member = std::move(*read);
        }
        return preparation;
    }
    if (value.is_array()) {
        // The length is checked before any element is read, so the loop below can index without
        // going out of range. Six strings give "invalid length 6, expected struct Preparation with
        // 7 elements".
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
    // Only null means that no preparation was asked for; an empty object is still an error, for
    // its missing `url`.
    if (value.is_null()) return std::optional<Preparation>();
    auto read = preparation_from_json(value);
    if (!read) return std::unexpected(read.error());
    return std::optional<Preparation>(std::move(*read));
}

boost::asio::awaitable<std::expected<void, std::string>> persist_sync(
    std::string id, types::SyncConfig sync, std::optional<types::StoredCredential> credential,
    bool clear_credential) {
    // Looked up before anything is written, so an unknown id leaves the disk untouched.
    auto entry = space_registry::get_space(id);
    if (!entry) co_return std::unexpected(std::string("Space not found"));
    desktop::space_reconfigure::SyncChange change;
    change.sync = std::move(sync);
    change.credential = std::move(credential);
    change.clear_credential = clear_credential;
    // The space must be stopped. The write hands back the settings as written, and the registry
    // gets those rather than the requested ones, which is why this step has to come before the
    // registry update.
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

namespace {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// The part of the remote's folder path after its last "/".
std::string space_name_of(const Json& config) {
    // A missing or non-text path gives the default name. "/srv/notes" gives "notes", and a path
    // without a slash is used whole.
    auto it = config.find("spaceFolderPath");
    if (it == config.end() || !it->is_string()) return "Synced Space";
    const auto& path = it->get_ref<const std::string&>();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Values of the wrong type are treated like missing ones: the index page falls back to "index",
// and the space counts as read-only only for a real true, not for the text "true".
types::RemoteConfig remote_config_of(const Json& config, std::string credential) {
    types::RemoteConfig remote;
    auto index = config.find("indexPage");
    remote.indexPage = index != config.end() && index->is_string() ? index->get<std::string>()
                                                                   : std::string("index");
    auto read_only = config.find("readOnly");
    remote.readOnly =
        read_only != config.end() && read_only->is_boolean() && read_only->get<bool>();
    remote.spaceName = space_name_of(config);
    remote.credential = std::move(credential);
    return remote;
}

std::expected<types::AuthConfig, std::string> auth_config(const Json& value) {
    return types::auth_config_from_json(value);
}

// The six texts every setup command names, read in the dashboard's order;
// "prepare_sync" reads "strategy" after "folderPath".
std::expected<desktop::sync_setup::SetupTarget, std::string> setup_target(const Json& args,
                                                                          std::string* strategy) {
    desktop::sync_setup::SetupTarget target;
    // Each row points straight into the target, or at the caller's strategy, so the loop fills
    // them in place. The first argument that cannot be read ends the command with its error.
    std::pair<std::string_view, std::string*> fields[] = {
        {"url", &target.url},
        {"credential", &target.credential},
        {"authMethod", &target.authMethod},
        {"folderPath", &target.folderPath},
        {"strategy", strategy},
        {"spaceIgnore", &target.spaceIgnore},
        {"syncIgnore", &target.syncIgnore},
    };
    for (auto& [name, into] : fields) {
        // check_sync_status passes no strategy pointer, so "strategy" is neither required nor read
        // for it.
        if (into == nullptr) continue;
        auto value = arg(args, name, text);
        if (!value) return std::unexpected(value.error());
        *into = std::move(*value);
    }
    return target;
}

}  // namespace

// Goes through three stages that depend on each other: obtain a token, ping the server, then read
// its configuration with the same headers. The arguments are held by reference and read once the
// coroutine runs, so the caller must keep them alive until then.
boost::asio::awaitable<Outcome> connect_sync(const Json& args) {
    namespace remote = tw::desktop::http_server;
    auto url = arg(args, "url", text);
    if (!url) co_return std::unexpected(url.error());
    auto auth = arg(args, "auth", auth_config);
    if (!auth) co_return std::unexpected(auth.error());
    const std::string base(without_trailing_slashes(*url));

    // Both requests run on the blocking pool while this task waits; the
    // credential headers never follow a redirect to another origin.
    const remote::RemoteClient following(
        {.timeout = kConnectTimeout, .max_redirects = 10, .max_body = kConnectBodyLimit});
    // With redirects switched off, a 3xx status reaches the check below instead of the page it
    // points to.
    const remote::RemoteClient direct(
        {.timeout = kConnectTimeout, .max_redirects = 0, .max_body = kConnectBodyLimit});

    // Stays empty for any method not handled below, such as "none"; the requests then carry no
    // credential header.
    std::string token;
    if (auth->method == "password") {
        auto signing_in = desktop::sync_setup::authenticate(base, auth->username, auth->password);
        auto signed_in = co_await std::move(signing_in);
        if (!signed_in) co_return std::unexpected(signed_in.error());
        token = std::move(*signed_in);
    } else if (auth->method == "token" || auth->method == "browser") {
        token = auth->credential;
    }
    HeaderLines headers;
    if (!token.empty()) {
        // A password sign-in yields a session token that travels as a cookie, while "token" and
        // "browser" credentials are sent as a bearer token.
        if (auth->method == "password")
            headers.emplace_back("Cookie", common::space::http::auth_cookie_header(base, token));
        else
            headers.emplace_back("Authorization", "Bearer " + token);
    }

    auto pinging =
        following.send({.post = false, .url = base + "/.ping", .headers = headers, .body = {}});
    auto ping = co_await std::move(pinging);
    if (!answered(ping))
        co_return std::unexpected(fmt::format("Cannot reach server: {}", failure_of(ping)));
    if (ping.head->status < 200 || ping.head->status > 299)
        co_return std::unexpected(
            fmt::format("Server returned {}", common::space::http::status_text(ping.head->status)));

    auto fetching =
        direct.send({.post = false, .url = base + "/.config", .headers = headers, .body = {}});
    auto fetched = co_await std::move(fetching);
    if (!answered(fetched))
        co_return std::unexpected(fmt::format("Failed to fetch config: {}", failure_of(fetched)));
    const auto status = static_cast<unsigned>(fetched.head->status);
    // Has to come before the general status check, which would also catch a 302 but report it as a
    // failed fetch instead of a failed sign-in.
    if (status >= 300 && status <= 399)
        co_return std::unexpected(
            std::string("Authentication failed: server redirected to login page"));
    if (status < 200 || status > 299)
        co_return std::unexpected(
            fmt::format("Failed to fetch config: server returned {}",
                        common::space::http::status_text(static_cast<long>(status))));
    auto config = common::json::parse_strict(fetched.body);
    if (!config)
        co_return std::unexpected(
            fmt::format("Invalid config response (expected JSON): {}", config.error()));
    // Valid JSON that is not an object, such as a list, is no error; it is read as an empty object
    // and so yields the default values.
    const Json empty = Json::object();
    // The answer carries the token that was used. For a password sign-in this is the token
    // obtained above, not the password.
    co_return types::to_json(remote_config_of(config->is_object() ? *config : empty, token));
}

// The strategy is filled through the pointer given to setup_target, so it holds a value only once
// that call has succeeded.
boost::asio::awaitable<Outcome> prepare_sync(const Json& args) {
    std::string strategy;
    auto target = setup_target(args, &strategy);
    if (!target) co_return std::unexpected(target.error());
    auto preparing = desktop::sync_setup::prepare_sync(std::move(*target), std::move(strategy));
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(prepared.error());
    co_return Json();
}

boost::asio::awaitable<Outcome> check_sync_status(const Json& args) {
    auto target = setup_target(args, nullptr);
    if (!target) co_return std::unexpected(target.error());
    auto checking = desktop::sync_setup::check_sync_status(std::move(*target));
    auto status = co_await std::move(checking);
    if (!status) co_return std::unexpected(status.error());
    co_return types::to_json(*status);
}

// Having no stored credential is a success here, not an error, and is answered as null.
boost::asio::awaitable<Outcome> load_sync_credential(const Json& args) {
    auto id = arg(args, "id", text);
    if (!id) co_return std::unexpected(id.error());
    auto credential = co_await load_stored_credential(std::move(*id));
    if (!credential) co_return std::unexpected(credential.error());
    co_return types::to_json(*credential);
}

}  // namespace tw::backend::dashboard
