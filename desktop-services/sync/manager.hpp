// The sync manager of one synced space: it owns the space's sync baseline (in
// memory and in its file), drives the sync engine on the "sync-engine"
// thread, and reports progress, results and errors to the space's
// diagnostics.
//
// The thread runs a full cycle, then serves the dirty queue path by path
// until the next cycle is due (60 s plus up to 5 s of jitter while the remote
// event stream is healthy, else 20 s plus jitter; a full-scan request starts
// the next cycle at once), and repeats until it is stopped. A path is synced
// alone unless it is an echo of sync's own work: a watcher event for a file
// whose content is what the engine last downloaded, or a remote announcement
// of the state the baseline already records.
//
// The baseline file is written from a copy taken under the baseline mutex,
// never while holding it (no storage I/O under the lock the engine's workers
// take for every path). Copies are numbered as they are taken, and writes go
// through a separate save mutex that skips a copy older than the one already
// written: when a cycle's save and a deletion recorded by a request race, the
// file ends with the newer of the two, which holds both changes. Once stopped
// the manager writes the baseline file no more, so a space reopened at once
// never sees an older manager's write.
//
// The manager also owns the space's other sync threads (the remote event
// feed, the watcher bridge): they end once its stop flag is set, and
// stop_and_join joins them after the sync thread, so none of them runs on
// after the space's sync was stopped.
//
// Safe for concurrent use: mark_deleted from request threads, stop and
// stop_and_join from the supervisor, everything else from the sync thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop-services/sync/base_store.hpp"
#include "desktop-services/sync/config.hpp"
#include "desktop-services/sync/diagnostics.hpp"
#include "desktop-services/sync/engine.hpp"
#include "desktop-services/sync/remote_events.hpp"
#include "desktop-services/sync/runtime.hpp"
#include "server-common/space/gitignore.hpp"

namespace tw::desktop::sync {

// What the sync thread asks of the engine. The product's is SpaceSync; tests
// script their own. Both syncs answer the number of operations, -1 when the
// engine is busy with another sync, or the error.
class SyncEngine {
  public:
    using Progress = std::function<void(std::uint64_t processed, std::uint64_t total)>;

    virtual ~SyncEngine() = default;
    virtual SyncCount sync_files(Baseline& baseline, const Progress& progress, bool first) = 0;
    virtual SyncCount sync_single_file(std::string_view path, Baseline& baseline,
                                       const SyncOrigin& origin) = 0;
    virtual std::vector<std::string> take_resync_paths() = 0;
    virtual std::vector<std::string> take_conflict_paths() = 0;
    virtual std::vector<std::string> take_suppressed_deletion_paths() = 0;
};

// Builds the engine from the parts the manager supplies (the two sides, the
// predicates, the conflict resolver, the base store, the attribution and the
// stop flag).
using EngineFactory = std::function<std::unique_ptr<SyncEngine>(SpaceSync::Parts parts)>;

// The engine over SpaceSync.
std::unique_ptr<SyncEngine> make_space_sync_engine(SpaceSync::Parts parts);

// The waits of the sync thread; tests shorten them.
struct ManagerTimings {
    std::chrono::milliseconds healthy_wait{60000};    // the event stream is healthy
    std::chrono::milliseconds unhealthy_wait{20000};  // otherwise
    std::chrono::milliseconds jitter{5000};           // added: Unix time in ns modulo this, as ms
    std::chrono::milliseconds take_slice{500};        // longest single wait on the queue
};

using SnapshotWriter = std::function<std::expected<void, common::IoError>(
    const std::filesystem::path& path, const types::SyncSnapshot& snapshot)>;

class SyncManager : public std::enable_shared_from_this<SyncManager> {
    struct PassKey {};

  public:
    struct Parts {
        common::SpaceHandle local;  // the space's own storage
        common::space::ConditionalSpaceHandle remote;
        std::filesystem::path snapshot_path;
        std::shared_ptr<SyncDiagnostics> diagnostics;
        std::set<std::string> excluded_base_paths;  // base-file names, never synced
        std::string space_ignore;                   // gitignore text of the space
        std::string sync_ignore;                    // gitignore text of the sync settings
        std::filesystem::path root;                 // both are matched against this folder
        std::shared_ptr<DirtyQueue> dirty;
        std::shared_ptr<SseHealth> health;
        std::string label;         // shown as "[sync:{label}]"
        std::string space_folder;  // keys the merge-base and safety-copy store
        std::optional<Attribution> attribution;
    };
    struct Options {
        ManagerTimings timings;
        EngineFactory engine = &make_space_sync_engine;
        SnapshotWriter write_snapshot = &manager::save_snapshot_to_path;
        std::shared_ptr<BaseStore> bases;  // null: the space's own store
    };

    // Loads the baseline (empty when missing or damaged) and builds the base
    // store and a new stop flag. Starts nothing.
    static std::shared_ptr<SyncManager> create(Parts parts, Options options);
    static std::shared_ptr<SyncManager> create(Parts parts) { return create(std::move(parts), {}); }
    SyncManager(PassKey, Parts parts, Options options);
    // Dropped without stop_and_join (the sync thread holds the manager, so
    // it has ended or is the caller): sets the stop flag without touching
    // the diagnostics and joins every thread that is not the caller.
    ~SyncManager();
    SyncManager(const SyncManager&) = delete;
    SyncManager& operator=(const SyncManager&) = delete;

    // Forgets the baseline entries of ignored paths and starts the
    // "sync-engine" thread. When the pruned baseline can neither be written
    // nor removed, publishes "Could not safely reset excluded sync paths:
    // ..." and starts nothing (success all the same: the space opens
    // unsynced). Error "failed to spawn sync thread" when no thread can be
    // created.
    std::expected<void, std::string> start();
    // Asks the threads to stop and returns at once; the first call turns the
    // diagnostics to "stopped".
    void stop();
    // As stop, then waits for the sync thread (a single-path sync in progress
    // finishes first; a wait or a cycle ends within about half a second),
    // then for every adopted thread. Error "Sync thread panicked" when the
    // sync thread ended by an exception.
    std::expected<void, std::string> stop_and_join();
    // Takes over a thread that ends on its own once the stop flag is set;
    // stop_and_join and the destructor join it. Never adopt a thread that
    // holds this manager.
    void adopt(std::thread thread);

    // Records a local deletion in the baseline and writes it (not once stopped).
    void mark_deleted(std::string_view path);
    // Writes a copy of the current baseline (not once stopped).
    void save_snapshot();

    const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }
    bool stopped() const { return stopped_.load(); }
    Baseline& baseline() { return *baseline_; }

  private:
    struct SnapshotCopy {
        types::SyncSnapshot snapshot;
        std::uint64_t generation = 0;
    };

    // Called with the baseline mutex held.
    SnapshotCopy copy_locked();
    void write_copy(const SnapshotCopy& copy);

    void run();
    void run_cycles(SyncEngine& engine);
    void wait_for_next_cycle(SyncEngine& engine);
    void handle_dirty_path(SyncEngine& engine, const std::string& path, const SyncOrigin& origin);
    bool needs_sync(const std::string& path, const SyncOrigin& origin);
    void drain_reconcile_outcomes(SyncEngine& engine);
    void prune_stores();
    void publish_failure(const common::SpaceError& error, std::string message);
    std::unique_ptr<SyncEngine> build_engine();

    const Parts parts_;
    const Options options_;
    std::shared_ptr<BaseStore> bases_;
    std::shared_ptr<Baseline> baseline_ = std::make_shared<Baseline>();
    std::uint64_t copies_taken_ = 0;  // under the baseline mutex

    std::mutex save_mutex_;
    std::uint64_t saved_generation_ = 0;  // under save_mutex_

    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> stopped_{false};
    std::atomic<bool> panicked_{false};
    std::mutex thread_mutex_;
    std::optional<std::thread> thread_;  // under thread_mutex_
    std::vector<std::thread> adopted_;   // under thread_mutex_
};

namespace manager {

// A matcher of the gitignore lines of `text` (blank lines skipped, white
// space trimmed, invalid patterns ignored) relative to `root`; none when no
// line was added.
std::optional<common::space::GitignoreMatcher> build_gitignore(std::string_view text,
                                                               const std::filesystem::path& root);
// True when either matcher ignores the path or one of its parent folders (a
// "!" whitelist match does not count).
bool is_explicitly_excluded(std::string_view path,
                            const std::optional<common::space::GitignoreMatcher>& space,
                            const std::optional<common::space::GitignoreMatcher>& sync);
// A local change of `path` that is the file watcher's echo of the engine's
// own download: the file's last-modified time is the one the baseline
// records and its content hashes to the recorded remote hash. Read failures
// count as no echo.
bool local_write_is_echo(common::SpacePrimitives& local, std::string_view path,
                         const std::optional<std::pair<std::int64_t, std::int64_t>>& files_entry,
                         const std::optional<std::string>& remote_hash);

}  // namespace manager

}  // namespace tw::desktop::sync
