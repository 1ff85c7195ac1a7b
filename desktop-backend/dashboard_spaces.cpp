/*
 * Registers, joins, changes, deletes and lists spaces, and keeps the meta space setting. Creating
 * and joining share one procedure that validates, registers the space without its sync settings,
 * and then saves those separately through persist_sync. When a sync preparation is requested,
 * creating and updating both store sync as disabled first and then hand the intended configuration
 * to the preparation. The order of steps decides what remains after a failure, so moving one
 * changes what a caller finds when a command answers with an error.
 */
#include "desktop-backend/dashboard_spaces.hpp"

#include <dirent.h>
#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "desktop-backend/dashboard_sync.hpp"
#include "desktop-backend/space_resolution.hpp"
#include "desktop-services/app_settings.hpp"
#include "desktop-services/sync/config.hpp"
#include "server-common/strict_json.hpp"
#include "server-common/types.hpp"
#include "server-common/unicode.hpp"
#include "server/async/blocking.hpp"

namespace tw::backend::dashboard {

namespace {

namespace fs = std::filesystem;
namespace space_registry = desktop::space_registry;
namespace types = desktop::sync::types;
using desktop::NewSpace;
using desktop::SpaceUpdate;

constexpr std::string_view kAlreadyRegistered = "This folder is already registered as a space";

// Returns a full Outcome, so the same call works after both return and co_return.
Outcome failure(std::string_view text) { return std::unexpected(std::string(text)); }

// Whether a readable directory holds any entry; an entry that cannot be read
// counts as one.
std::expected<bool, int> has_entries(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    // errno is taken at once, before another call can overwrite it; the caller turns it into text.
    if (dir == nullptr) return std::unexpected(errno);
    bool found = false;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // must be cleared before each call, or an older value would make an empty folder look
        // occupied.
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (item == nullptr) {
            found = errno != 0;
            break;
        }
        const std::string_view name = item->d_name;
        // These two names are listed even in an empty directory, so they do not count.
        if (name != "." && name != "..") {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// The shared procedure of "create_space" and "join_space".
boost::asio::awaitable<Outcome> register_new_space(const Json& args, bool join) {
    auto entry = arg(args, "entry", space_registry::new_space_from_json);
    if (!entry) co_return std::unexpected(entry.error());
    if (join) {
        // Tests for the key and not its value, so a join with "prepare": null is refused too.
        if (args.is_object() && args.contains("prepare"))
            co_return failure("Join does not accept sync preparation");
        if (auto valid = validate_join_entry(*entry); !valid)
            co_return std::unexpected(valid.error());
    } else if (!entry->folderPath.empty()) {
        std::error_code ec;
        // Creates missing parents as well, and an existing directory is not an error. A join never
        // gets here, because its folder must already exist.
        fs::create_directories(entry->folderPath, ec);
        if (ec) co_return std::unexpected(common::os_error_text(ec.value()));
    }
    auto canonical = resolution::canonicalize(entry->folderPath);
    if (!canonical) co_return std::unexpected(canonical.error());
    // The canonical path replaces the given one before the duplicate check and the registration,
    // so both work with the same form.
    entry->folderPath = resolution::path_text(*canonical);
    // For a join validate_join_entry has already checked this; for a create it is the only check.
    if (resolution::registered_space(*canonical)) co_return failure(kAlreadyRegistered);

    // Sync and credential are copied out first because entry is moved from below and both are
    // cleared in the request. A missing sync becomes the default configuration.
    const types::SyncConfig sync = entry->sync.value_or(types::SyncConfig{});
    const std::optional<types::StoredCredential> credential = entry->credential;
    auto prepare = arg(args, "prepare", optional_preparation);
    if (!prepare) co_return std::unexpected(prepare.error());
    if (*prepare) {
        // Validated before the registration, so a refused preparation leaves no registry entry
        // behind.
        auto valid = (*prepare)->validate(
            entry->folderPath, sync, entry->env.value_or(desktop::SpaceEnvConfig{}), credential);
        if (!valid) co_return std::unexpected(valid.error());
    }

    NewSpace request = std::move(*entry);
    request.sync.reset();
    request.credential.reset();
    auto created =
        join ? space_registry::create_join_space(request) : space_registry::create_space(request);
    if (!created) co_return std::unexpected(created.error());

    types::SyncConfig stored = sync;
    // Only the stored copy is switched off. If sync was requested as enabled, the file says
    // disabled while run still receives the enabled configuration.
    if (*prepare) stored.enabled = false;
    if (auto persisted = co_await persist_sync(created->id, stored, credential, false);
        !persisted) {
        // Undo the registration so no space is left with settings never written.
        (void)space_registry::delete_space(created->id);
        desktop::sync::config::delete_sync_config(created->folderPath);
        co_return std::unexpected(persisted.error());
    }
    if (*prepare) {
        // Unlike a failed persist, a failed preparation is not undone here: its error is answered
        // and the registration is left in place.
        if (auto ran = co_await (*prepare)->run(sync, created->id); !ran)
            co_return std::unexpected(ran.error());
    }
    // Read again because created dates from before the sync settings were saved and the
    // preparation ran. A space that is gone by now answers null.
    auto registered = space_registry::get_space(created->id);
    co_return registered ? space_registry::to_json(*registered) : Json();
}

}  // namespace

// Runs before anything is registered or stored and writes nothing itself. The checks go from the
// sign-in data to the folder, and the first failure decides the message.
std::expected<void, std::string> validate_join_entry(const NewSpace& entry) {
    if (!entry.sync) return std::unexpected(std::string("Sync is required to join a space"));
    if (!entry.credential)
        return std::unexpected(std::string("Browser sign-in is required to join a space"));
    const auto& sync = *entry.sync;
    const auto& credential = *entry.credential;
    // Both the configuration and the credential must say "browser", and both tokens must be
    // present. A remoteUrl of only spaces is trimmed to nothing and refused.
    const bool signed_in = sync.enabled && sync.authMethod == "browser" &&
                           !common::unicode::trim_white_space(sync.remoteUrl).empty() &&
                           credential.method == "browser" && !credential.token.empty() &&
                           !credential.refreshToken.empty();
    if (!signed_in) return std::unexpected(std::string("Join requires a signed-in server space"));
    std::error_code ec;
    // With the error code overload an unreadable or missing path gives false instead of throwing,
    // so it ends in the same message.
    if (entry.folderPath.empty() || !fs::is_directory(entry.folderPath, ec))
        return std::unexpected(std::string("Choose an existing empty folder"));
    auto entries = has_entries(entry.folderPath);
    if (!entries)
        return std::unexpected(
            fmt::format("Cannot read local folder: {}", common::os_error_text(entries.error())));
    if (*entries) return std::unexpected(std::string("Choose an empty folder"));
    auto canonical = resolution::canonicalize(entry.folderPath);
    if (!canonical) return std::unexpected(canonical.error());
    if (resolution::registered_space(*canonical))
        return std::unexpected(std::string(kAlreadyRegistered));
    return {};
}

Outcome list_spaces(const Json&) {
    // Starts as an array, so having no spaces answers [] and not null.
    Json listing = Json::array();
    for (const auto& entry : space_registry::list_spaces()) {
        // Entries without a folder and ephemeral ones stay registered but are not shown.
        if (entry.folderPath.empty() || entry.ephemeral) continue;
        listing.push_back(space_registry::to_json(entry));
    }
    return listing;
}

boost::asio::awaitable<Outcome> create_space(const Json& args) {
    co_return co_await register_new_space(args, false);
}

boost::asio::awaitable<Outcome> join_space(const Json& args) {
    co_return co_await register_new_space(args, true);
}

boost::asio::awaitable<Outcome> update_space(const Json& args) {
    auto id = arg(args, "id", text);
    if (!id) co_return std::unexpected(id.error());
    auto updates = arg(args, "updates", space_registry::space_update_from_json);
    if (!updates) co_return std::unexpected(updates.error());
    auto entry = space_registry::get_space(*id);
    if (!entry) co_return failure("Space not found");

    const std::optional<types::SyncConfig> sync = updates->sync;
    const std::optional<types::StoredCredential> credential = updates->credential;
    const bool clear = updates->clearCredential;
    // Carries only the name and environment to the registry; sync and credential go through
    // persist_sync instead.
    SpaceUpdate rest;
    rest.name = updates->name;
    rest.env = updates->env;

    auto prepare = arg(args, "prepare", optional_preparation);
    if (!prepare) co_return std::unexpected(prepare.error());
    if (*prepare) {
        if (!sync) co_return failure("Sync preparation requires the intended sync configuration");
        // Used only for validation. persist_sync below still gets the credential as sent, so a
        // stored one loaded here is not written back.
        std::optional<types::StoredCredential> chosen = credential;
        // The stored credential counts only when the update neither brings a new one nor clears
        // the old. With clearCredential set and none sent, validation sees no credential.
        if (!chosen && !clear) {
            auto stored = co_await load_stored_credential(*id);
            if (!stored) co_return std::unexpected(stored.error());
            chosen = std::move(*stored);
        }
        // Checks against the environment as it will be after the update: the new one if sent,
        // otherwise the registered one.
        auto valid = (*prepare)->validate(entry->folderPath, *sync,
                                          updates->env ? *updates->env : entry->env, chosen);
        if (!valid) co_return std::unexpected(valid.error());
        types::SyncConfig off = *sync;
        off.enabled = false;
        // Sync is saved as disabled, then name and environment are updated, and only then does the
        // preparation run. An error at any step skips the later ones, and earlier steps are not
        // rolled back.
        if (auto persisted = co_await persist_sync(*id, off, credential, clear); !persisted)
            co_return std::unexpected(persisted.error());
        if (auto updated = space_registry::update_space(*id, rest); !updated)
            co_return std::unexpected(updated.error());
        if (auto ran = co_await (*prepare)->run(*sync, *id); !ran)
            co_return std::unexpected(ran.error());
        co_return Json();
    }
    // An update of only the name or environment leaves the sync settings alone. If just the
    // credential changes or is cleared, the registered sync configuration is saved again with it.
    if (sync || credential || clear) {
        types::SyncConfig settings = sync ? *sync : entry->sync;
        auto persisted = co_await persist_sync(*id, std::move(settings), credential, clear);
        if (!persisted) co_return std::unexpected(persisted.error());
    }
    // Comes after the sync settings, so if saving those fails, name and environment keep their old
    // values.
    if (auto updated = space_registry::update_space(*id, rest); !updated)
        co_return std::unexpected(updated.error());
    co_return Json();
}

boost::asio::awaitable<Outcome> delete_space(const Json& args) {
    auto id = arg(args, "id", text);
    if (!id) co_return std::unexpected(id.error());
    auto entry = space_registry::get_space(*id);
    if (!entry) co_return failure("Space not found");
    // The registry entry goes first; if that fails, none of the files has been touched.
    if (!space_registry::delete_space(*id)) co_return failure("Failed to delete space");
    // Each file goes regardless of the others; the folder is never touched.
    auto job = [folder = entry->folderPath] {
        desktop::sync::config::delete_snapshot(folder);
        desktop::sync::config::delete_sync_config(folder);
        (void)desktop::sync::config::delete_credential(folder);
    };
    // An error here means the blocking run failed, and by then the space is already unregistered.
    // The result of deleting the credential is deliberately dropped inside the job.
    auto removed = co_await tw::server::async::run_blocking(std::move(job));
    if (!removed) co_return std::unexpected(removed.error().message());
    co_return Json();
}

Outcome check_folder(const Json& args) {
    auto path = arg(args, "path", common::json::as_path);
    if (!path) return std::unexpected(path.error());
    return space_registry::to_json(space_registry::check_folder(*path));
}

Outcome get_meta_space_id(const Json&) {
    auto id = desktop::app_settings::get_meta_space_id();
    return id ? Json(*id) : Json();
}

Outcome set_meta_space(const Json& args) {
    auto id = arg(args, "spaceId", optional_text);
    if (!id) return std::unexpected(id.error());
    // Null or a missing "spaceId" skips these checks and passes none on to the setting. A given id
    // must belong to a registered space with a local folder.
    if (*id) {
        auto entry = space_registry::get_space(**id);
        if (!entry) return failure("Space not found");
        if (entry->folderPath.empty())
            return failure("Remote spaces cannot be used as a meta space");
    }
    if (auto saved = desktop::app_settings::set_meta_space_id(std::move(*id)); !saved)
        return std::unexpected(saved.error());
    return Json();
}

}  // namespace tw::backend::dashboard
