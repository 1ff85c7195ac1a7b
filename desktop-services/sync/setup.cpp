/*
 * Prepares a local folder and a remote space for their first sync and answers questions about that
 * pair. The blocking functions build a disk storage and an HTTP client from one target, list both
 * sides and filter the listings through the same exclusion rules, either to count files or to
 * delete them. The coroutines at the end move such work to the blocking pool and merge a failed
 * task with the work's own error into one text. Separate helpers choose the credential, find the
 * device name and decode the optional parts of remote events.
 */
#include "desktop-services/sync/setup.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "desktop-services/app_settings.hpp"
#include "desktop-services/sync/config.hpp"
#include "server-common/space/disk.hpp"
#include "server-common/space/http.hpp"
#include "server-common/strict_json.hpp"
#include "server-common/unicode.hpp"
#include "server/async/blocking.hpp"

namespace tw::desktop::sync_setup {

namespace {

using common::FileMeta;
using common::SpacePrimitives;

// Strips every slash at the end, so "host/a//" becomes "host/a" and the "/.fs" added by the caller
// follows exactly one separator. An input of slashes alone becomes empty.
std::string without_trailing_slashes(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

std::string prefixed(std::string_view prefix, const common::SpaceError& error) {
    return fmt::format("{}{}", prefix, error.message());
}

// The remote space of the target: its file API below the URL, with the
// target's credential and the application's client id, the source "sync"
// marking the deletions it sends.
common::SpaceResult<std::shared_ptr<common::space::HttpSpacePrimitives>> remote_client(
    const SetupTarget& target) {
    auto credential = build_auth_credential(target.authMethod, target.url, target.credential);
    // Exceptions from building the client become an error value here, so callers handle this
    // failure the same way as a failed listing.
    try {
        auto client = common::space::HttpSpacePrimitives::create(
            without_trailing_slashes(target.url) + "/.fs", std::move(credential));
        return client->with_client_headers(app_settings::get_client_id(), std::string("sync"));
    } catch (const std::exception& error) {
        return std::unexpected(common::SpaceError::write_error(error.what()));
    }
}

common::SpaceResult<std::shared_ptr<common::space::DiskSpacePrimitives>> local_storage(
    const SetupTarget& target) {
    // Just the space's own ignore lines reach the storage. The sync settings' lines take effect
    // through Exclusion, which is why callers still filter the listing.
    auto created =
        common::space::DiskSpacePrimitives::create(target.folderPath, target.spaceIgnore);
    if (!created) return std::unexpected(created.error());
    return *created;
}

std::expected<std::vector<FileMeta>, std::string> list(SpacePrimitives& space,
                                                       std::string_view prefix) {
    auto listed = space.fetch_file_list();
    if (!listed) return std::unexpected(prefixed(prefix, listed.error()));
    return std::move(*listed);
}

constexpr std::string_view kLocalError = "Local error: ";
constexpr std::string_view kRemoteError = "Remote error: ";
constexpr std::string_view kDeleteError = "Delete error: ";

// The output of `hostname`, whatever its exit status; none when it cannot run.
std::optional<std::string> hostname_command_output() {
    std::FILE* pipe = ::popen("hostname 2>/dev/null", "r");
    if (pipe == nullptr) return std::nullopt;
    std::string output;
    std::array<char, 256> buffer{};
    std::size_t got = 0;
    // Reads chunks of up to 256 bytes until nothing more arrives. The command's final newline
    // stays in the result and is trimmed by hostname().
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        output.append(buffer.data(), got);
    ::pclose(pipe);
    return output;
}

}  // namespace

std::expected<sync::types::SyncDiagnosticsSnapshot, std::string> sync_diagnostics_snapshot(
    const std::optional<SpaceEntry>& entry,
    const std::shared_ptr<sync::SyncDiagnostics>& diagnostics) {
    if (!entry) return std::unexpected(std::string("Space not found"));
    sync::types::SyncDiagnosticsSnapshot snapshot;
    // Tested before the live diagnostics, so a space with sync switched off reports Disabled even
    // if a diagnostics object is passed in.
    if (!entry->sync.enabled) {
        snapshot.state = sync::types::SyncState::Disabled;
        return snapshot;
    }
    if (diagnostics) return diagnostics->snapshot();
    snapshot.state = sync::types::SyncState::Stopped;
    return snapshot;
}

std::optional<common::space::AuthCredential> build_auth_credential(std::string_view method,
                                                                   std::string_view url,
                                                                   std::string_view token) {
    using common::space::AuthCredential;
    // Comes before the method is looked at: an empty token yields no credential for "password" as
    // well. Past this point any method other than "password", including "Password", gives a bearer
    // token.
    if (token.empty()) return std::nullopt;
    if (method == "password")
        return AuthCredential::cookie(common::space::http::auth_cookie_header(url, token));
    return AuthCredential::bearer(std::string(token));
}

std::string hostname() {
    if (const char* value = std::getenv("HOSTNAME");
        value != nullptr && *value != '\0' && common::unicode::is_valid_utf8(value))
        return value;
    // Reached when the variable is unset, empty or not valid UTF-8. Output such as "studio\n"
    // gives "studio"; output of white space alone falls through to the fixed name.
    if (auto output = hostname_command_output();
        output && common::unicode::is_valid_utf8(*output)) {
        const std::string_view trimmed = common::unicode::trim_white_space(*output);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return "Tarnwick App";
}

namespace {

// The member as an object; none when missing or null.
std::expected<const sync::types::Json*, std::string> optional_member(const sync::types::Json& event,
                                                                     std::string_view key,
                                                                     std::string_view record) {
    auto it = event.find(key);
    // Success with a null pointer means "absent", which callers must tell apart from the error
    // case before they dereference.
    if (it == event.end() || it->is_null()) return nullptr;
    if (!it->is_object())
        return std::unexpected(
            fmt::format("invalid type: {}, expected struct {}", it->type_name(), record));
    // Points into the event itself and copies nothing, so the event must outlive the pointer and
    // stay unchanged while it is used.
    return &*it;
}

}  // namespace

std::expected<std::optional<RemoteEventOrigin>, std::string> remote_event_origin(
    const sync::types::Json& event, std::string_view key) {
    namespace json = common::json;
    auto member = optional_member(event, key, "RemoteEventOrigin");
    if (!member) return std::unexpected(member.error());
    // The outer value says the lookup worked, the inner pointer whether there is a member; hence
    // the double dereference below.
    if (*member == nullptr) return std::optional<RemoteEventOrigin>();
    const auto& object = **member;
    RemoteEventOrigin origin;
    auto kind = json::get_string(object, "kind");
    if (!kind) return std::unexpected(kind.error());
    origin.kind = std::move(*kind);
    // Pairs each key with the field it fills, so one loop reads all three texts. The first one
    // that cannot be read ends the call, and the partly filled record is dropped.
    std::pair<std::string_view, std::optional<std::string>*> texts[] = {
        {"displayName", &origin.displayName},
        {"clientId", &origin.clientId},
        {"source", &origin.source},
    };
    for (auto& [name, into] : texts) {
        auto value = json::optional_string(object, name);
        if (!value) return std::unexpected(value.error());
        *into = std::move(*value);
    }
    return origin;
}

std::expected<std::optional<RemoteEventRevision>, std::string> remote_event_revision(
    const sync::types::Json& event, std::string_view key) {
    namespace json = common::json;
    auto member = optional_member(event, key, "RemoteEventRevision");
    if (!member) return std::unexpected(member.error());
    if (*member == nullptr) return std::optional<RemoteEventRevision>();
    const auto& object = **member;
    // The four members are read one after another and the record is built at the end, so the first
    // unreadable member decides the error text.
    auto algorithm = json::get_string(object, "algorithm");
    if (!algorithm) return std::unexpected(algorithm.error());
    auto hash = json::get_string(object, "hash");
    if (!hash) return std::unexpected(hash.error());
    auto size = json::get_i64(object, "size");
    if (!size) return std::unexpected(size.error());
    auto modified = json::get_i64(object, "lastModified");
    if (!modified) return std::unexpected(modified.error());
    return RemoteEventRevision{std::move(*algorithm), std::move(*hash), *size, *modified};
}

// Both rule lists are matched relative to the same folder, also when the paths tested later come
// from the remote listing. A list for which no matcher results excludes nothing.
Exclusion::Exclusion(const SetupTarget& target)
    : space_(common::space::GitignoreMatcher::from_text(target.spaceIgnore, target.folderPath)),
      sync_(common::space::GitignoreMatcher::from_text(target.syncIgnore, target.folderPath)) {}

bool Exclusion::excluded(std::string_view path) const {
    // The lists are judged separately and either one is enough. A "!" line therefore works within
    // its own list: with "*.tmp" in the space's lines and "!a.tmp" in the sync settings, a.tmp
    // stays excluded.
    return (space_ && space_->is_ignored(path, false)) || (sync_ && sync_->is_ignored(path, false));
}

std::expected<void, std::string> push_deletions(SpacePrimitives& local, SpacePrimitives& remote,
                                                const Exclusion& exclusion) {
    auto remote_files = list(remote, kRemoteError);
    if (!remote_files) return std::unexpected(remote_files.error());
    // The folder is what the first sync uploads in place of what is deleted
    // here: when it cannot be read, the remote stays as it is.
    if (auto local_files = list(local, kLocalError); !local_files)
        return std::unexpected(local_files.error());
    for (const FileMeta& file : *remote_files) {
        // With a.md "rw", b.md "ro" and c.tmp ignored, a.md alone is deleted. Files skipped here
        // remain on the remote whatever the folder holds.
        if (file.perm != "rw" || exclusion.excluded(file.name)) continue;
        if (auto deleted = remote.delete_file(file.name); !deleted)
            return std::unexpected(prefixed(kDeleteError, deleted.error()));
    }
    return {};
}

std::expected<void, std::string> pull_deletions(SpacePrimitives& local, SpacePrimitives& remote,
                                                const Exclusion& exclusion,
                                                const sync::BaseStore& safety) {
    auto local_files = list(local, kLocalError);
    if (!local_files) return std::unexpected(local_files.error());
    // The remote is what the first sync downloads in place of what is
    // deleted here: when it cannot be listed, the folder stays as it is.
    if (auto remote_files = list(remote, kRemoteError); !remote_files)
        return std::unexpected(remote_files.error());
    for (const FileMeta& file : *local_files) {
        // Unlike the push side, the file's "perm" plays no part here.
        if (exclusion.excluded(file.name)) continue;
        // Each file goes through read, copy and delete before the next one starts. The order
        // matters: a failed read or copy returns while the file is still in place, and each file
        // deleted earlier already has its copy. Deleting first would leave nothing to copy.
        auto content = local.read_file(file.name);
        if (!content) return std::unexpected(prefixed(kLocalError, content.error()));
        if (auto kept = safety.put_safety_copy(content->data); !kept)
            return std::unexpected(prefixed(kLocalError, kept.error()));
        if (auto deleted = local.delete_file(file.name); !deleted)
            return std::unexpected(prefixed(kDeleteError, deleted.error()));
    }
    return {};
}

std::expected<sync::types::SyncStatusInfo, std::string> check_sync_status_blocking(
    const SetupTarget& target) {
    // The same rules as in the deletions, so for unchanged listings localFileCount is the number
    // of files "pull" would delete and remoteFileCount the number "push" would.
    const Exclusion exclusion(target);
    auto local = local_storage(target);
    if (!local) return std::unexpected(prefixed(kLocalError, local.error()));
    auto local_files = list(**local, kLocalError);
    if (!local_files) return std::unexpected(local_files.error());

    sync::types::SyncStatusInfo info;
    for (const FileMeta& file : *local_files) {
        if (!exclusion.excluded(file.name)) ++info.localFileCount;
    }
    // Built after the local side has been read, so when both sides are unavailable the local error
    // is the one reported.
    auto remote = remote_client(target);
    if (!remote) return std::unexpected(prefixed(kRemoteError, remote.error()));
    auto remote_files = list(**remote, kRemoteError);
    if (!remote_files) return std::unexpected(remote_files.error());
    for (const FileMeta& file : *remote_files) {
        if (file.perm == "rw" && !exclusion.excluded(file.name)) ++info.remoteFileCount;
    }

    const auto baseline = sync::manager::load_snapshot_from_path(
        sync::manager::snapshot_path_for_space(target.folderPath));
    // A baseline without files counts as none, even if its identity fits. The identity is optional
    // and is tested before it is dereferenced; one recorded for a different remote gives false.
    info.hasMatchingBaseline =
        !baseline.files.empty() && baseline.remoteIdentity &&
        *baseline.remoteIdentity == sync::config::remote_identity(target.url);
    return info;
}

std::expected<void, std::string> prepare_sync_blocking(const SetupTarget& target,
                                                       std::string_view strategy) {
    // Rejects unknown names before anything is opened or deleted. The choice further down relies
    // on this: once "merge" is ruled out, whatever is not "push" must be "pull".
    if (strategy != "merge" && strategy != "push" && strategy != "pull")
        return std::unexpected(fmt::format("Unknown strategy: {}", strategy));
    spdlog::info("[sync] Preparing the first sync of {} with {} by {}", target.folderPath,
                 sync::diagnostics::redact_userinfo(target.url), strategy);
    // "merge" deletes no files and so needs neither storage nor client; it succeeds even while the
    // remote is unreachable.
    if (strategy != "merge") {
        const Exclusion exclusion(target);
        auto local = local_storage(target);
        if (!local) return std::unexpected(prefixed(kLocalError, local.error()));
        auto remote = remote_client(target);
        if (!remote) return std::unexpected(prefixed(kRemoteError, remote.error()));
        // The safety store is created for "pull" alone, and the temporary lives until the whole
        // statement ends, which covers the call that uses it.
        auto prepared = strategy == "push"
                            ? push_deletions(**local, **remote, exclusion)
                            : pull_deletions(**local, **remote, exclusion,
                                             *sync::BaseStore::new_for_space(target.folderPath));
        // Returning here keeps the baseline, although files deleted before the failure are gone.
        // The log gets the text with its URLs redacted, while the caller receives it unchanged.
        if (!prepared) {
            spdlog::warn("[sync] First sync of {} not prepared: {}", target.folderPath,
                         sync::diagnostics::redact_urls(prepared.error()));
            return prepared;
        }
    }
    sync::config::delete_snapshot(target.folderPath);
    return {};
}

boost::asio::awaitable<std::expected<std::string, std::string>> authenticate(std::string url,
                                                                             std::string username,
                                                                             std::string password) {
    // The job owns its strings, so it does not depend on the coroutine's parameters while it runs
    // on another thread.
    auto job = [url = std::move(url), username = std::move(username),
                password = std::move(password)] {
        return common::space::http::authenticate_blocking(url, username, password);
    };
    auto done = co_await server::async::run_blocking(std::move(job));
    // Two layers of failure: this one means the task itself did not finish, while a refused
    // sign-in is a normal result and travels inside the value returned below.
    if (!done)
        co_return std::unexpected(fmt::format("Auth task failed: {}", done.error().message()));
    co_return std::move(*done);
}

boost::asio::awaitable<std::expected<sync::types::SyncStatusInfo, std::string>> check_sync_status(
    SetupTarget target) {
    // The target moves into the job, and the blocking function borrows it from there for the whole
    // run.
    auto job = [target = std::move(target)] { return check_sync_status_blocking(target); };
    auto done = co_await server::async::run_blocking(std::move(job));
    if (!done) co_return std::unexpected(fmt::format("Task error: {}", done.error().message()));
    co_return std::move(*done);
}

boost::asio::awaitable<std::expected<void, std::string>> prepare_sync(SetupTarget target,
                                                                      std::string strategy) {
    auto job = [target = std::move(target), strategy = std::move(strategy)] {
        return prepare_sync_blocking(target, strategy);
    };
    auto done = co_await server::async::run_blocking(std::move(job));
    if (!done) co_return std::unexpected(fmt::format("Task error: {}", done.error().message()));
    co_return std::move(*done);
}

boost::asio::awaitable<std::expected<std::optional<sync::types::StoredCredential>, std::string>>
load_sync_credential(std::string id) {
    // The registry is asked before the switch to the blocking pool, so an unknown id returns
    // without starting a task. The job then needs just the folder path, not the entry.
    auto entry = space_registry::get_space(id);
    if (!entry) co_return std::unexpected(std::string("Space not found"));
    auto job = [folder = entry->folderPath] { return sync::config::load_auth_credential(folder); };
    auto loaded = co_await server::async::run_blocking(std::move(job));
    if (!loaded)
        co_return std::unexpected(fmt::format("task failed: {}", loaded.error().message()));
    co_return std::move(*loaded);
}

}  // namespace tw::desktop::sync_setup
