// The sync engine of one synced space: the local space folder (the primary
// side), the client of the remote space server (the secondary side), and the
// per-path decision that copies, deletes, reconciles or only records a path
// against the persistent baseline.
//
// Every operation answers the number of file operations it performed or the
// SpaceError of the step that failed; an operation that hands a path on to
// another answers what that one answers. The baseline mutex is held only for
// map lookups and updates, never across a read, write or delete of either
// side, and never together with an outbox mutex. The one file written while
// it is held is the merge base that capture_base_into stores, so that the
// `baseHashes` entry and its file stay in step; the transfers store the base
// before they lock, so that capture_base_into only finds it there.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-services/sync/base_store.hpp"
#include "desktop-services/sync/origin_tracker.hpp"
#include "desktop-services/sync/runtime.hpp"
#include "desktop-services/sync/types.hpp"
#include "server-common/space/conditional.hpp"
#include "server-common/types.hpp"
#include "server/fs_guard.hpp"

namespace tw::desktop::sync {

// The baseline of a space together with the mutex that guards it.
struct Baseline {
    std::mutex mutex;
    types::SyncSnapshot snapshot;
};

using SyncCount = common::SpaceResult<std::int32_t>;

// What the remote content hash of a path is, as a conditional write or delete
// must name it.
struct RemoteHashState {
    enum class Kind {
        Known,    // `hash` holds it
        Absent,   // the remote has no such file
        Unknown,  // no hash can be named
    };
    Kind kind = Kind::Unknown;
    std::string hash;
};

// A download that was written locally.
struct PulledFile {
    common::Bytes data;
    common::FileMeta local_meta;  // as the local write answered it
    common::FileMeta remote_meta;
    std::optional<std::string> hash;  // the remote content hash, when valid
};

// Where a download announces its local write: the names the remote event
// feed noted, and the file guard whose watcher reports the write as made by
// that user rather than by an outside program.
struct Attribution {
    std::shared_ptr<OriginTracker> origins;
    std::shared_ptr<server::FsGuard> guard;
};

// The answer of a download; absent when the local copy changed meanwhile and
// nothing was written.
using PullOutcome = std::optional<PulledFile>;

class SpaceSync {
  public:
    using PathPredicate = std::function<bool(std::string_view path)>;
    using ConflictResolver = std::function<SyncCount(
        std::string_view path, Baseline& baseline, common::SpacePrimitives& primary,
        common::space::ConditionalSpacePrimitives& secondary)>;

    struct Parts {
        common::SpaceHandle primary;
        common::space::ConditionalSpaceHandle secondary;
        PathPredicate may_sync;  // default: every path
        PathPredicate excluded;  // default: no path
        ConflictResolver conflict_resolver;
        std::shared_ptr<BaseStore> base_store;   // null: no merge bases are kept
        std::optional<Attribution> attribution;  // none: downloads are not announced
        std::shared_ptr<std::atomic<bool>> stop_flag;
        // The primary is a folder on a case-insensitive volume: names that
        // differ only in letter case are one local file there.
        bool primary_ignores_case = false;
    };

    // The answer of a full cycle or single-path sync that found the engine
    // busy with another one and did nothing.
    static constexpr std::int32_t kBusy = -1;
    // The full cycle's workers.
    static constexpr std::size_t kWorkers = 3;

    // Called after each path of a full cycle that needed at least one
    // operation, with the paths finished so far and the length of the work
    // list; called from several worker threads at once.
    using ProgressCallback = std::function<void(std::uint64_t processed, std::uint64_t total)>;

    explicit SpaceSync(Parts parts);
    // Takes the engine over; only while it is not shared with other threads.
    SpaceSync(SpaceSync&& other);
    SpaceSync(const SpaceSync&) = delete;
    SpaceSync& operator=(const SpaceSync&) = delete;

    // The engine taken over, with downloads announced through `origins` and
    // `guard` (an earlier pair is released).
    SpaceSync with_attribution(std::shared_ptr<OriginTracker> origins,
                               std::shared_ptr<server::FsGuard> guard) &&;

    // A full cycle: lists both sides and runs the per-path decision for every
    // path of the baseline and of either listing that is not excluded,
    // ".plug.js" names first, on three worker threads ("sync-worker-1" to
    // "-3"). Answers the sum of the operations, kBusy when another sync holds
    // the engine, or an error:
    // - a listing error of either side ends the cycle before any path;
    // - a decision error ends only the worker that met it, the others take
    //   its remaining paths; after all joins the cycle answers the first
    //   Unauthorized error, else the first error;
    // - a name listed twice by one side is decided on what that side
    //   answers for the name alone (left out of the cycle when that fails);
    //   on a primary that ignores letter case only one of the names that
    //   differ only in case is decided per cycle, and two such remote names
    //   can never both be synced. Each is reported as one error after the
    //   other paths are done; a path left out keeps its baseline entries.
    // The stop flag is tested after the listings and before every path: paths
    // not yet taken keep their baseline entries as they were. An exception
    // thrown inside a worker is rethrown here once all workers have ended.
    SyncCount sync_files(Baseline& baseline, const ProgressCallback& progress, bool initial_sync);

    // One path between full cycles, with the origin it was queued with. An
    // excluded path is forgotten from the baseline (answer 0, without taking
    // the engine); a non-synced path answers 0; otherwise the decision runs
    // on the two sides' current metadata. kBusy while another sync holds the
    // engine.
    SyncCount sync_single_file(std::string_view path, Baseline& baseline, SyncOrigin origin);

    // Removes every path the `excluded` predicate matches from all baseline
    // maps; true when anything was removed.
    bool prune_excluded_snapshot(Baseline& baseline);

    // The per-path decision. `local_meta` and `remote_meta` are absent when
    // that side has no such file; `wanted` is false for a remote path the
    // local side keeps no copy of; `initial_sync` holds until a full cycle of
    // the sync thread has finished without error.
    SyncCount sync_file(std::string_view path, const std::optional<common::FileMeta>& local_meta,
                        const std::optional<common::FileMeta>& remote_meta, bool wanted,
                        Baseline& baseline, bool initial_sync, const SyncOrigin& origin_hint);

    // Bookkeeping.
    common::SpaceResult<RemoteHashState> known_remote_hash(std::string_view path,
                                                           Baseline& baseline);
    // Bit 1: the local content differs from the recorded remote content;
    // bit 2: the remote announced another content hash than the recorded one.
    common::SpaceResult<int> classify_signalled(std::string_view path, Baseline& baseline,
                                                const SyncOrigin& origin);
    common::SpaceResult<bool> local_diverged_from_recorded(std::string_view path,
                                                           Baseline& baseline);

    // Transfers.
    SyncCount push_local_copy(std::string_view path, Baseline& baseline);
    SyncCount pull_remote_copy(std::string_view path, Baseline& baseline,
                               std::int64_t recorded_local_modified);
    common::SpaceResult<PullOutcome> pull_from_secondary(
        std::string_view path, Baseline& baseline,
        std::optional<std::int64_t> expected_local_modified);
    SyncCount recreate_over_remote_deletion(std::string_view path, Baseline& baseline);

    // Server-side merge against the stored base, else the conflict resolver.
    SyncCount reconcile_or_resolve(std::string_view path, Baseline& baseline);

    // The outboxes, emptied in the order the paths were appended.
    std::vector<std::string> take_resync_paths();
    std::vector<std::string> take_conflict_paths();
    std::vector<std::string> take_suppressed_deletion_paths();

    const common::SpaceHandle primary;
    const common::space::ConditionalSpaceHandle secondary;
    const PathPredicate may_sync;
    const PathPredicate excluded;
    const ConflictResolver conflict_resolver;
    const std::shared_ptr<BaseStore> base_store;
    const std::optional<Attribution> attribution;
    const std::shared_ptr<std::atomic<bool>> stop_flag;
    const bool primary_ignores_case;
    // Held by one full cycle or one single-path sync at a time.
    std::atomic<bool> running{false};
    // Cleared for the engine's life when the remote offers no reconcile.
    std::atomic<bool> reconcile_supported{true};

  private:
    struct Outbox {
        std::mutex mutex;
        std::vector<std::string> paths;

        void append(std::string_view path);
        std::vector<std::string> take();
    };
    struct Cycle;

    SpaceSync(SpaceSync&& other, std::optional<Attribution> attribution);
    bool stopping() const { return stop_flag && stop_flag->load(); }
    // Runs the decisions of one cycle's work list on the workers.
    void run_workers(Cycle& cycle, Baseline& baseline, const ProgressCallback& progress,
                     bool initial_sync);

    SyncCount decide_local_absent(std::string_view path,
                                  const std::optional<common::FileMeta>& remote_meta, bool recorded,
                                  bool non_synced, bool tombstoned, bool wanted, Baseline& baseline,
                                  bool initial_sync);
    SyncCount pull_new(std::string_view path, Baseline& baseline, bool forget_non_synced);
    SyncCount delete_remote(std::string_view path, Baseline& baseline);
    SyncCount upload_new(std::string_view path, Baseline& baseline);
    SyncCount remove_local(std::string_view path, Baseline& baseline);
    SyncCount classify_and_settle(std::string_view path, Baseline& baseline,
                                  const SyncOrigin& origin, std::int64_t recorded_local_modified);
    void announce_pull(std::string_view path, const common::space::HashedFile& remote);
    void record_pulled(std::string_view path, Baseline& baseline, const PulledFile& pulled,
                       bool forget_non_synced, bool forget_tombstone);
    // Writes the merge base of a transfer before the baseline is locked.
    void store_base_unlocked(std::string_view path, std::string_view content) const;
    void record_written(std::string_view path, Baseline& baseline, std::int64_t local_modified,
                        const common::space::WrittenFile& written, std::string_view content);
    std::int32_t park_read_only(std::string_view path, Baseline& baseline,
                                std::int64_t local_modified, const common::SpaceError& error);
    // Writes the local bytes to the secondary under `precondition` and records
    // the result; a failed precondition is handed to `on_conflict`.
    SyncCount write_secondary(std::string_view path, Baseline& baseline,
                              const common::FileData& local,
                              std::optional<common::space::WritePrecondition> precondition,
                              const std::function<SyncCount()>& on_conflict);

    Outbox resync_paths_;
    Outbox conflict_paths_;
    Outbox suppressed_deletion_paths_;
};

namespace engine {

// A remote-supplied path the engine may touch: not empty, no leading "/", no
// "." or ".." segment, no backslash, no NUL, valid UTF-8.
bool is_safe_sync_path(std::string_view path);
// `hash` when it is 64 lowercase hexadecimal digits, else none.
std::optional<std::string> valid_hash(const std::optional<std::string>& hash);

// With a hash: sets the path's remoteHashes entry; without: leaves it.
void record_pull_hash(types::SyncSnapshot& snapshot, std::string_view path,
                      const std::optional<std::string>& hash);
// With a hash: sets the path's remoteHashes entry; without: removes it.
void record_write_hash(types::SyncSnapshot& snapshot, std::string_view path,
                       const std::optional<std::string>& hash);
// Stores merge-eligible content as the path's merge base and records its
// hash; a base that cannot be stored is not recorded. Called with the
// baseline locked.
void capture_base_into(const BaseStore* store, types::SyncSnapshot& snapshot, std::string_view path,
                       std::string_view content);
// The name of the conflict copy of `path` holding `content`, beside it:
// "dir/stem.conflicted-{8 hex}.ext", or "dir/name.conflicted-{8 hex}" for a
// file name without ".".
std::string make_conflict_name(std::string_view path, std::string_view content);
// Removes the path from all six path maps of the baseline.
void forget_snapshot_path(types::SyncSnapshot& snapshot, std::string_view path);
// Forgets every path of any of the six path maps that `excluded` matches;
// true when anything was removed. The caller holds the baseline's lock.
bool prune_snapshot_paths(types::SyncSnapshot& snapshot,
                          const std::function<bool(std::string_view path)>& excluded);

// Keeps the remote version as a conflict copy on both sides, then uploads the
// local version over the remote one. Answers the copies written plus one for
// the upload.
SyncCount primary_conflict_resolver_with_base(std::string_view path, Baseline& baseline,
                                              common::SpacePrimitives& primary,
                                              common::space::ConditionalSpacePrimitives& secondary,
                                              const BaseStore* base_store);
// That resolver bound to `base_store`, for the engine's resolver slot.
SpaceSync::ConflictResolver resolver_with_base(std::shared_ptr<BaseStore> base_store);

}  // namespace engine

}  // namespace tw::desktop::sync
