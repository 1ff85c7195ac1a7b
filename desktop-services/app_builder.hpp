// The assembly of one open space: the layered storage it serves (its own
// storage over the read-only built-in layers), and from it the complete state
// of the space server and of the desktop routes.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "desktop-services/brisel_libraries.hpp"
#include "desktop-services/http_server/authorizer.hpp"
#include "desktop-services/space_registry.hpp"
#include "desktop-services/space_server.hpp"
#include "desktop-services/sync/diagnostics.hpp"
#include "desktop-services/sync/manager.hpp"
#include "desktop-services/sync/runtime.hpp"
#include "server-common/boot_config.hpp"
#include "server-common/space/conditional.hpp"
#include "server-common/types.hpp"
#include "server/async/channels.hpp"
#include "server/async/once_cell.hpp"
#include "server/fs_guard.hpp"
#include "server/runtime/backend.hpp"
#include "server/watcher.hpp"

namespace tw::server::revisions {
class RevisionEngine;
}

namespace tw::desktop::app_builder {

// The context of one assembly.
struct SpaceBuildContext {
    // The space path as given (the entry's folderPath); bytes that are not
    // UTF-8 replaced by U+FFFD.
    std::string root;
    // The space folder; for a single-file space the folder of its file.
    std::filesystem::path root_dir;
    // The entry's environment, or the defaults for an unregistered path. The
    // index page changes when a read-me is adopted.
    SpaceEnvConfig env;
    std::optional<SpaceEntry> entry;
    std::optional<std::string> name;
    bool ephemeral = false;  // a single-file space
    bool builtin = false;    // the built-in Help space
};

// The storage objects of one space. Reads of the served space try `primary`,
// then `embedded` (meta-space overlay, library pages, base files, in that
// order); only `primary` is writable.
struct SpaceStack {
    common::SpaceHandle primary;
    common::SpaceHandle embedded;
    // Every name the base files folder lists and every library page name.
    std::set<std::string> builtin_names;
    // The client UI files; null when they cannot be opened.
    common::SpaceHandle client_bundle;
};

// Builds the stack and, for a local folder space without sync, makes sure it
// has an index page (adopting a read-me into `context.env.indexPage` and the
// registry, seeding "index.md", or writing the welcome page). Fails only when
// the space's own storage cannot be built, with "failed to create space
// primitives: {error}" (folder space), "failed to create single-file space
// primitives: {error}", "built-in Help space requires the tarnwick/docs
// directory" or "failed to create read-only docs space primitives: {error}".
std::expected<SpaceStack, std::string> build_space_stack(SpaceBuildContext& context);

// The outcome of wiring desktop sync for one space.
struct SyncSetup {
    std::optional<common::space::AuthCredential> credential;
    std::string remote_url;  // without trailing '/'
    std::shared_ptr<sync::SyncManager> manager;
    std::shared_ptr<sync::DirtyQueue> dirty_queue;
};

// Wires sync for a space whose sync configuration is enabled and starts its
// "sync-engine" and "sync-remote-events" threads (the manager owns both: its
// stop_and_join ends and joins them); nullopt when sync cannot
// start (the reason is published to `diagnostics`). Errors "failed to spawn
// sync thread" and "failed to spawn remote events thread" stop the assembly.
std::expected<std::optional<SyncSetup>, std::string> build_sync(
    const SpaceBuildContext& context, const SpaceStack& stack,
    const std::shared_ptr<server::FsGuard>& guard, const sync::types::SyncConfig& config,
    const std::shared_ptr<sync::SyncDiagnostics>& diagnostics);

}  // namespace tw::desktop::app_builder

namespace tw::desktop {

// The remote connection of a synced space's revision-history proxy, and the
// local history it answers from once the remote has shown that it keeps
// none (http_server/revisions_proxy.hpp). Shared by the space's desktop
// state for as long as the space is open.
struct RevisionsProxy {
    std::optional<common::space::AuthCredential> credential;
    std::string base_url;  // without trailing '/'
    std::filesystem::path space_folder;
    // A subscription of the space's file events, taken at assembly so that
    // the local history engine misses none of them (within the channel's
    // capacity); the engine takes it over when it starts.
    std::mutex events_mutex;
    std::optional<server::async::BroadcastReceiver<server::FsEvent>> events;
    // The local history engine, opened on first need; a stored null means
    // that the space's history could not be opened.
    server::async::OnceCell<std::shared_ptr<server::revisions::RevisionEngine>> fallback_engine;
    common::RevisionsMode mode = common::RevisionsMode::Disabled;
    // Set once the remote answered 404 to a history request; never cleared.
    std::atomic<bool> fallback{false};
    // The space's guard, so that the local engine's commits and the file
    // API's writes exclude each other as in a space with its own history.
    std::shared_ptr<server::FsGuard> guard;
};

// The remote connection of a synced space's accounts proxy.
struct AccountsProxy {
    std::optional<common::space::AuthCredential> credential;
    std::string base_url;  // without trailing '/'
    // Set once the remote showed that it has no usable accounts list; never
    // cleared.
    std::atomic<bool> fallback{false};
};

// The shared state of the desktop routes and layers of one space.
struct SpaceAppState {
    // The key of the space's search registration: its id (the folder's path
    // for a folder served without a registry entry).
    std::string space_key;
    std::shared_ptr<http_server::AppAuthorizer> authorizer;
    std::shared_ptr<server::runtime::RuntimeBackend> runtime;
    std::optional<server::async::QueueSender<std::monostate>> location_changed_tx;
    std::optional<server::async::QueueSender<std::string>> new_window_tx;
    std::shared_ptr<sync::SyncDiagnostics> sync_diagnostics;  // sync enabled, even when not set up
    std::shared_ptr<sync::DirtyQueue> dirty_queue;            // sync set up
    std::optional<server::async::ShutdownReceiver> shutdown_rx;
    std::shared_ptr<RevisionsProxy> revisions_proxy;  // sync set up
    std::shared_ptr<AccountsProxy> accounts_proxy;    // sync set up
};

struct AppStateOptions {
    std::string page_head;
    std::optional<std::string> token;
    std::shared_ptr<server::runtime::RuntimeBackend> runtime;
    sync::SyncDiagnosticsCallback on_sync_diagnostics;
};

struct BuiltSpace {
    std::string token;
    SpaceServer server;
    std::shared_ptr<sync::SyncManager> sync_manager;
    http_server::AppAuthorizer::Key signing_key{};
};

}  // namespace tw::desktop

namespace tw::desktop::app_builder {

// The timings of a space's history engine; the defaults are the desktop's:
// commit 30 s after the last change and at most 300 s after the first one,
// sweep every hour, 60 s between git syncs while a merge is open (unused:
// the desktop gives no git-remote settings).
struct HistoryTimings {
    std::chrono::milliseconds quiet = std::chrono::seconds(30);
    std::chrono::milliseconds max_age = std::chrono::seconds(300);
    std::chrono::milliseconds sweep = std::chrono::seconds(3600);
    std::chrono::milliseconds short_sync = std::chrono::seconds(60);
};

// The history engine of a space folder: opens its repository store in
// `mode` and starts the engine on the space server's guard (so file-API
// writes wait while it commits or resolves a conflict) with `events` (the
// space's file events) and no git-remote settings. nullptr when the mode is
// disabled or no usable repository exists. Runs git: call it on a worker
// thread (the blocking pool).
std::shared_ptr<server::revisions::RevisionEngine> open_history(
    const std::filesystem::path& folder, common::RevisionsMode mode,
    std::optional<server::async::BroadcastReceiver<server::FsEvent>> events,
    std::shared_ptr<server::FsGuard> guard, const HistoryTimings& timings = {});

// open_history with a fresh subscription of `events`. Called on an I/O
// worker of the runtime it runs on its blocking pool while the caller waits.
std::shared_ptr<server::revisions::RevisionEngine> start_history(
    const std::filesystem::path& folder, common::RevisionsMode mode,
    const server::FsEventSender& events, std::shared_ptr<server::FsGuard> guard,
    const HistoryTimings& timings = {});

// The version every space server reports ("/.ping" X-Server-Version).
inline constexpr std::string_view kServerVersion = "2.11.0-edge.20260929T0045";

// What is the same for every space one process serves.
struct ProcessContext {
    // The signing key of each space's authoriser (cookies and signed URLs);
    // by default a fresh random key per space.
    std::function<std::expected<http_server::AppAuthorizer::Key, std::string>()> signing_key;
    // The built-in library pages: a desktop space's lowest layer, and the
    // fallback route's storage of a space without a client bundle.
    std::shared_ptr<BriselLibraries> libraries;
    // The local user that requests carry and automatic commits are authored by.
    std::shared_ptr<const server::auth::IdentityResolver> identity;
    std::string version = std::string(kServerVersion);
};

// The desktop's context: random keys, the shared library pages and the
// profile identity of the settings.
ProcessContext desktop_context();

// How a space is composed.
enum class Composition {
    // A registered (or registrable) desktop space: registry entry, layers of
    // built-in pages, meta space, sync, search, the desktop routes.
    Desktop,
    // One folder alone, as the remote peer of sync and the tests' file server
    // serve it.
    Folder,
};

// What differs between the spaces of one process.
struct SpaceSpec {
    Composition composition = Composition::Desktop;
    std::filesystem::path path;
    // The space's bearer token. Desktop: absent takes the registry's token of
    // the space. Folder: absent serves without an authoriser (every caller
    // writes).
    std::optional<std::string> token;
    // Folder only: layered over this folder's pages as a desktop space is
    // layered over its meta space (its CONFIG.md shown as METACONFIG.md).
    std::optional<std::filesystem::path> meta_folder;
    // Folder only: the client bundle folder of the fallback route (absent:
    // the library pages), and whether pages are rendered into its template.
    std::optional<std::filesystem::path> bundle;
    bool ssr = false;
    // Folder only: the history mode (absent: no history) and its timings. A
    // desktop space takes its mode from its entry and the default timings.
    std::optional<common::RevisionsMode> revisions;
    HistoryTimings history_timings;
    // Folder only: the local-command backend ("local" runs commands; absent:
    // none run). A desktop space takes it from its entry.
    std::optional<std::string> shell_backend;
    // Folder only, without a token: the sign-in server of the space, and the
    // authoriser of its API requests (absent: every caller writes).
    std::shared_ptr<server::auth::LoginManager> login;
    std::shared_ptr<const server::auth::RequestAuthorizer> authorizer;
    // Folder only: registers the served folder with the process-wide search
    // service under its path text, as a desktop space is, and serves the
    // search routes (behind the authoriser, so they answer only with a
    // token). A desktop space is always registered.
    bool search = false;
    // Desktop only: the window's head HTML, the runtime bridge, the sync
    // diagnostics callback and the window queues.
    std::string page_head;
    std::shared_ptr<server::runtime::RuntimeBackend> runtime;
    sync::SyncDiagnosticsCallback on_sync_diagnostics;
    std::optional<server::async::QueueSender<std::monostate>> location_changed_tx;
    std::optional<server::async::QueueSender<std::string>> new_window_tx;
};

// Builds one space to serve; the one assembly of every served space.
//
// Desktop, in order: registry lookup, folder creation, storage stack, sync,
// the composed served storage, search registration, token and authoriser,
// shell configuration, file events and the server states. Stops (nothing of
// the space started) with the text of the failed step: the folder cannot be
// created, the space's own storage cannot be built, or the random source
// fails; every other problem leaves a smaller space.
//
// Folder: the folder's storage (over the meta folder when given), the bundle
// or the library pages, the watcher's file events, the history when asked
// for, and the authoriser when a token is given. Stops with the storage's
// text when the folder, the meta folder or the bundle cannot be opened.
std::expected<BuiltSpace, std::string> build_space(SpaceSpec spec, const ProcessContext& context);

// The desktop composition of `space_path` in the desktop's context.
std::expected<BuiltSpace, std::string> build_app_state(
    const std::filesystem::path& space_path,
    std::optional<server::async::QueueSender<std::monostate>> location_changed_tx,
    std::optional<server::async::QueueSender<std::string>> new_window_tx, AppStateOptions options);

}  // namespace tw::desktop::app_builder
