// The history engine of one space: it learns of every changed file from the
// file watcher, remembers who changed it, and commits the changes through the
// space's RevisionStore in debounced groups, one commit per author. Around
// that core it makes the first commit of a repository that has none
// ("Initial space snapshot"), an hourly sweep of what the watcher never
// reported ("Periodic sweep"), manual snapshots ("Manual snapshot") and a last
// commit when the engine is dropped. With git-remote settings it also
// synchronises the repository with its remote on a timer, announces its sync
// state, and runs the conflict workflow of a merge the sync left open; the
// desktop gives no settings, so its engines never sync.
//
// Threads: "tw-history" (the timer loop: initial snapshot, automatic commits,
// sweeps, sync runs) and "tw-history-events" (records file-watcher events;
// named "tw-history-evts" in the thread list, which keeps 15 bytes). Both
// run only in auto-commit mode.
//
// Every operation blocks on git: call it from a worker thread (the blocking
// pool), never from an asynchronous task. The engine reads monotonic time
// through its FsGuard's clock, so tests drive its timing with a clock of
// their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "server/async/channels.hpp"
#include "server/auth/authorizer.hpp"
#include "server/revisions/conflicts.hpp"
#include "server/revisions/git.hpp"
#include "server/revisions/sync.hpp"
#include "server/revisions/sync_step.hpp"
#include "server/watcher.hpp"

namespace tw::server {
class FsGuard;
}

namespace tw::server::revisions {

class RevisionStore;
class EngineInner;

// The state of the engine's synchronisation with a git remote.
struct SyncIdle {
    bool operator==(const SyncIdle&) const = default;
};
// A sync run is past its commit step; never announced on the broadcast.
struct SyncRunning {
    bool operator==(const SyncRunning&) const = default;
};
struct SyncConflicted {
    std::vector<std::string> paths;
    bool operator==(const SyncConflicted&) const = default;
};
struct SyncPaused {
    std::string reason;
    bool operator==(const SyncPaused&) const = default;
};
struct SyncFailed {
    std::string kind;
    std::string message;  // left out of the JSON when empty
    bool operator==(const SyncFailed&) const = default;
};
using SyncState = std::variant<SyncIdle, SyncRunning, SyncConflicted, SyncPaused, SyncFailed>;

// Compact JSON tagged by "state": {"state":"idle"}, {"state":"syncing"},
// {"state":"conflicted","paths":[...]}, {"state":"paused","reason":...},
// {"state":"error","kind":...,"message":...}.
nlohmann::ordered_json sync_state_to_json(const SyncState& state);

// Who caused a recorded change; the grouping key of automatic commits.
struct Attribution {
    enum class Kind {
        User,         // a known user changed it through the application
        UnnamedUser,  // a user whose origin gives neither a name nor a usable e-mail
        External,     // outside the application, or the origin is unknown
        App,          // the application itself (initial and manual snapshots)
    };
    Kind kind = Kind::External;
    std::string name;                  // User only
    std::optional<std::string> email;  // User only

    static Attribution user(std::string name, std::optional<std::string> email) {
        return {Kind::User, std::move(name), std::move(email)};
    }
    static Attribution unnamed_user() { return {Kind::UnnamedUser, {}, {}}; }
    static Attribution external() { return {Kind::External, {}, {}}; }
    static Attribution app() { return {Kind::App, {}, {}}; }

    auto operator<=>(const Attribution&) const = default;
    bool operator==(const Attribution&) const = default;
};

// An author name and e-mail.
struct AuthorIdentity {
    std::string name;
    std::string email;
    bool operator==(const AuthorIdentity&) const = default;
};

// The git-remote settings of an engine, fixed at start.
struct SyncSettings {
    std::filesystem::path folder;  // holds the "git-keys" and "git-connections" stores
    std::string connection;        // this space's connection in those stores
    // Between two timed sync runs; absent: timed runs only while a merge or
    // an announced conflict is open.
    std::optional<std::chrono::milliseconds> interval;
    bool paused = false;       // the engine stays paused and never syncs
    bool managed_key = false;  // the connection uses a managed key

    bool operator==(const SyncSettings&) const = default;
};

namespace engine {

// The status record of the sync endpoints.
struct SyncSnapshot {
    SyncState sync = SyncIdle{};
    std::optional<std::uint64_t> last_attempt;
    std::optional<std::uint64_t> last_success;
    std::uint64_t version = 0;
    bool enabled = false;
    bool paused = false;
    std::optional<std::uint64_t> pending;
    std::optional<std::uint64_t> incoming;
    bool dirty = false;

    bool operator==(const SyncSnapshot&) const = default;
};

// {"sync":{...},"lastAttempt":n|null,"lastSuccess":n|null,"version":n,
// "enabled":b,"paused":b,"pending":n|null,"incoming":n|null,"dirty":b}.
nlohmann::ordered_json to_json(const SyncSnapshot& snapshot);

// The author of an event origin: External without an origin or for a kind
// other than user; User with the display name (and the e-mail) when there is
// one; else User named by the e-mail's local part (trimmed) when that is not
// empty; else UnnamedUser.
Attribution attribution_for(const std::optional<EventOrigin>& origin);

// The names of every file the folder storage of `folder` lists (no ignore
// rules), in listing order; nullopt after the warning "History space listing
// failed: {}".
std::optional<std::vector<std::string>> list_all_paths(const std::filesystem::path& folder);

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_millis();

// The kind and message of a failed sync as the state shows them: for Other
// "Other" and its text with credentials redacted, for every other kind its
// name and an empty message.
std::pair<std::string, std::string> describe_sync_error(const sync::SyncError& error);

// The text with the user information of every URL ("user:password@" before
// the host) replaced by "[redacted]@".
std::string redact_credentials(std::string_view text);

// The first three texts joined with ", ", followed by ", +N more" when there
// are more.
std::string sample(const std::vector<std::string>& texts);

// The back-off after `failures` consecutive failed sync runs (at least 1):
// 60 s times 2^min(n, 6), at most 3600 s.
std::chrono::seconds backoff(std::uint32_t failures);

}  // namespace engine

// The handle the server holds (std::shared_ptr<RevisionEngine>). Dropping the
// last handle stops the timer loop, waits for it, and commits what is still
// pending; the handles that start() gives out do that on the runtime's
// blocking pool when the last one goes on an I/O worker of the runtime, and
// on the dropping thread otherwise. Safe for concurrent use.
//
// Lock order (a lock may be held while one further down is taken, never the
// reverse):
//   1. the commit mutex: every commit, sweep, snapshot, sync run and conflict
//      operation, so that one at a time works on the repository;
//   2. the write gate, the space-wide gate of the engine's FsGuard (the space
//      server's own guard in the composed server), taken exclusively inside
//      the commit mutex only around writes to the working tree and the index:
//      a commit, a merge, a conflict resolution. File-API writes take it
//      shared, so they wait only for those;
//   3. the pending-state mutex;
//   4. the sync-state, last-broadcast, last-attempt and telemetry mutexes,
//      which are leaves.
// The file API's notify_file_saved takes none of the first three.
class RevisionEngine {
  public:
    static constexpr std::size_t kSyncStateCapacity = 16;

    // start_internal with a new FsGuard of the engine's own.
    static std::shared_ptr<RevisionEngine> start(
        std::shared_ptr<RevisionStore> store,
        std::optional<async::BroadcastReceiver<FsEvent>> events, std::chrono::milliseconds quiet,
        std::chrono::milliseconds max_age, std::chrono::milliseconds sweep_interval,
        std::chrono::milliseconds short_sync_interval, std::optional<SyncSettings> settings);

    // Starts the engine of `store` on `guard`: captures the conflicts of a
    // merge left open, lists the files of a repository without HEAD for the
    // initial snapshot, and in auto-commit mode starts "tw-history" and, with
    // `events`, "tw-history-events" (without `events` only the sweep finds
    // changes: warning "Managed revisions active but the file watcher is off;
    // auto-commit disabled"). Outside auto-commit mode no thread runs. The
    // composed server passes its own guard, so that file-API writes wait while
    // the engine commits or resolves, and the watcher finds the writes a
    // resolution expects. A thread that cannot be started is logged and left
    // out; the engine still answers and commits when dropped.
    static std::shared_ptr<RevisionEngine> start_internal(
        std::shared_ptr<RevisionStore> store,
        std::optional<async::BroadcastReceiver<FsEvent>> events, std::chrono::milliseconds quiet,
        std::chrono::milliseconds max_age, std::chrono::milliseconds sweep_interval,
        std::chrono::milliseconds short_sync_interval, std::optional<SyncSettings> settings,
        std::shared_ptr<FsGuard> guard);

    ~RevisionEngine();
    RevisionEngine(const RevisionEngine&) = delete;
    RevisionEngine& operator=(const RevisionEngine&) = delete;

    // The engine's shared state; its class is declared in
    // server/revisions/engine_inner.hpp, for the engine and its tests.
    const std::shared_ptr<EngineInner>& inner() const { return inner_; }
    const RevisionStore& store() const;

    // Commits what is pending, then everything else in the space folder as
    // the application ("Manual snapshot"). True when either made a commit.
    // Errors: "revisions are not managed for this space", or the store's.
    git::Result<bool> snapshot_now();

    SyncState sync_state() const;
    SyncState last_broadcast_sync_state() const;
    async::BroadcastReceiver<SyncState> subscribe_sync_states();
    // The status record; never fails.
    engine::SyncSnapshot sync_snapshot();
    void notify_file_saved();
    void request_sync();
    std::uint64_t status_version() const;

    // The conflicts of the unfinished merge. NoRemote without a repository.
    sync::SyncResult<conflicts::ConflictList> conflicts();
    // One side of a listed conflict. ResolutionFailed(NoRemote) without a
    // repository.
    std::expected<std::string, conflicts::ResolveError> conflict_side(std::string_view id,
                                                                      std::string_view generation,
                                                                      std::string_view side);
    // Resolves a conflict for `actor` and answers the new list. The write
    // gate is held only from the last check of the file's revision until the
    // file and the index are written, so no file-API write lands in between
    // and none waits for the git reads around it; the written file is
    // expected (under its space path) as the actor's change. The last
    // resolution completes the merge in auto-commit mode. Then a sync is
    // requested.
    std::expected<conflicts::ConflictList, conflicts::ResolveError> resolve_conflict(
        std::string_view id, const conflicts::ResolveRequest& request, const auth::Actor& actor);

  private:
    RevisionEngine(std::shared_ptr<EngineInner> inner, std::thread history);

    std::shared_ptr<EngineInner> inner_;
    std::thread history_;
};

}  // namespace tw::server::revisions
