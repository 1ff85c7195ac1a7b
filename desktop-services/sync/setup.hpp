// Sync setup as the dashboard sees it: signing in to a remote space server,
// comparing a local folder with a remote space, preparing the first sync by
// strategy, the stored credential and the diagnostics snapshot of a space,
// and the small helpers around them (the credential of remote requests, the
// device name sent at browser sign-in).
//
// A first sync is prepared by one of three strategies:
// - "merge" forgets the folder's sync baseline, so the first sync compares
//   both sides and keeps the union;
// - "push" makes the remote look like the folder: it deletes every writable
//   remote file the ignore rules do not exclude, then forgets the baseline;
// - "pull" makes the folder look like the remote: it deletes every local file
//   the ignore rules do not exclude, then forgets the baseline.
// A mistyped URL or a wrong credential must never empty a side: push and pull
// list both sides before the first deletion and stop on any failure (the
// other side is what the following sync copies back), and every local file
// pull deletes is first kept in the space's safety-copy store, so a pull that
// was the wrong choice can be undone by hand.
//
// The strategies do not coordinate with a running sync of the same folder:
// the dashboard refuses them while the space runs. Failures are texts shown
// to the user as they are; remote URLs reach log lines only with their user
// information redacted, and credentials never do.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-services/space_registry.hpp"
#include "desktop-services/sync/base_store.hpp"
#include "desktop-services/sync/diagnostics.hpp"
#include "desktop-services/sync/types.hpp"
#include "server-common/space/conditional.hpp"
#include "server-common/space/gitignore.hpp"
#include "server-common/types.hpp"

namespace tw::desktop::sync_setup {

// The sync diagnostics of a space: "Space not found" without an entry; an
// empty snapshot in the state "disabled" when its sync is off; a copy of the
// live snapshot when the running space has diagnostics; otherwise (sync on,
// space not running) an empty snapshot in the state "stopped".
std::expected<sync::types::SyncDiagnosticsSnapshot, std::string> sync_diagnostics_snapshot(
    const std::optional<SpaceEntry>& entry,
    const std::shared_ptr<sync::SyncDiagnostics>& diagnostics);

// The credential of requests to the remote at `url`: none for an empty
// token; for the method "password" (exact spelling) the Cookie header value
// that carries the token as the remote's session cookie; otherwise a bearer
// token.
std::optional<common::space::AuthCredential> build_auth_credential(std::string_view method,
                                                                   std::string_view url,
                                                                   std::string_view token);

// The device name: HOSTNAME when set, valid UTF-8 and not empty (as it is);
// else the trimmed output of the `hostname` command when that is valid UTF-8
// and not empty; else "Tarnwick App". Blocking while the command runs.
std::string hostname();

// The optional members "origin" and "revision" of one event of a remote
// server's event stream (the event itself read by the strict JSON reader, so
// a literal other than null, or a key given twice, never gets here). Only
// "displayName" and "algorithm" with "hash" are used by sync.
struct RemoteEventOrigin {
    std::string kind;  // required
    std::optional<std::string> displayName;
    std::optional<std::string> clientId;
    std::optional<std::string> source;

    bool operator==(const RemoteEventOrigin&) const = default;
};
struct RemoteEventRevision {
    std::string algorithm;  // every member required
    std::string hash;
    std::int64_t size = 0;
    std::int64_t lastModified = 0;

    bool operator==(const RemoteEventRevision&) const = default;
};
// The member `key` of the event object: none when it is missing or null; the
// record when it is an object of the right shape (unknown keys skipped);
// otherwise the reader's error, which makes the whole event unreadable.
std::expected<std::optional<RemoteEventOrigin>, std::string> remote_event_origin(
    const sync::types::Json& event, std::string_view key = "origin");
std::expected<std::optional<RemoteEventRevision>, std::string> remote_event_revision(
    const sync::types::Json& event, std::string_view key = "revision");

// A local folder and the remote space it is to be synced with, as the
// dashboard names them.
struct SetupTarget {
    std::string url;          // the remote server's URL; trailing "/" do not matter
    std::string credential;   // access token, or the session token of a password sign-in
    std::string authMethod;   // "password" makes the credential a session cookie
    std::string folderPath;   // also names the folder's baseline
    std::string spaceIgnore;  // the space's own ignore lines
    std::string syncIgnore;   // the sync settings' ignore lines
};

// Whether a path is excluded from a first sync: ignored (itself or through a
// parent folder) by the space's or the sync settings' ignore lines, a later
// "!" line re-including it.
class Exclusion {
  public:
    explicit Exclusion(const SetupTarget& target);
    bool excluded(std::string_view path) const;

  private:
    std::optional<common::space::GitignoreMatcher> space_;
    std::optional<common::space::GitignoreMatcher> sync_;
};

// ---- Strategies over given storages ---------------------------------------------
// Blocking. `local` is the folder's storage, `remote` the remote space.

// Lists the remote ("Remote error: {}") and the local side ("Local error:
// {}"), then deletes every remote file whose "perm" is "rw" and that is not
// excluded, in listing order; the first failure stops with "Delete error:
// {}" (files deleted before it stay deleted). Nothing local is touched.
std::expected<void, std::string> push_deletions(common::SpacePrimitives& local,
                                                common::SpacePrimitives& remote,
                                                const Exclusion& exclusion);

// Lists the local ("Local error: {}") and the remote side ("Remote error:
// {}"), then, for every local file that is not excluded, in listing order:
// reads it and keeps it in the safety-copy store ("Local error: {}" when
// either fails; the file stays), then deletes it ("Delete error: {}").
std::expected<void, std::string> pull_deletions(common::SpacePrimitives& local,
                                                common::SpacePrimitives& remote,
                                                const Exclusion& exclusion,
                                                const sync::BaseStore& safety);

// ---- The dashboard's operations -------------------------------------------------

// Compares the folder with the remote: local files not excluded, writable
// remote files not excluded, and whether a baseline with entries exists for
// this very remote. Errors "Local error: {}" and "Remote error: {}". Writes
// nothing. Blocking.
std::expected<sync::types::SyncStatusInfo, std::string> check_sync_status_blocking(
    const SetupTarget& target);

// Prepares the first sync by `strategy` ("merge", "push" or "pull", exact
// spelling; otherwise "Unknown strategy: {}"), then forgets the folder's
// baseline. Blocking.
std::expected<void, std::string> prepare_sync_blocking(const SetupTarget& target,
                                                       std::string_view strategy);

// The following run their work on the blocking pool of the awaiting task's
// runtime and await it.

// The session token of a password sign-in at the remote; the sign-in's error
// text, or "Auth task failed: {}".
boost::asio::awaitable<std::expected<std::string, std::string>> authenticate(std::string url,
                                                                             std::string username,
                                                                             std::string password);
// check_sync_status_blocking; "Task error: {}" when the task ends abnormally.
boost::asio::awaitable<std::expected<sync::types::SyncStatusInfo, std::string>> check_sync_status(
    SetupTarget target);
// prepare_sync_blocking; "Task error: {}" when the task ends abnormally.
boost::asio::awaitable<std::expected<void, std::string>> prepare_sync(SetupTarget target,
                                                                      std::string strategy);
// The credential stored for the space's folder, none when nothing is stored.
// Errors: "Space not found"; "task failed: {}".
boost::asio::awaitable<std::expected<std::optional<sync::types::StoredCredential>, std::string>>
load_sync_credential(std::string id);

}  // namespace tw::desktop::sync_setup
