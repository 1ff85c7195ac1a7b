// The engine record, its bookkeeping helpers and the per-path decision.
#include "desktop-services/sync/engine.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "server-common/revision.hpp"
#include "server-common/space/disk.hpp"
#include "server-common/unicode.hpp"

namespace tw::desktop::sync {

using common::FileMeta;
using common::SpaceError;
using common::space::WritePrecondition;

namespace {

// Decides, for one path at a time, whether a file is copied, deleted, reconciled or just recorded,
// and keeps the baseline in step with the outcome. sync_file copies the path's baseline state
// under the mutex, compares it with the metadata of both sides and picks a branch;
// decide_local_absent takes over when no local file exists. The helpers then do the reads, writes
// and deletes with the mutex released and lock it again to record the result. Remote content
// hashes from the baseline back up the timestamps and serve as preconditions, so a revision the
// engine has not seen leads to a pull or a conflict.
bool is_not_found(const SpaceError& error) { return error.kind() == SpaceError::Kind::NotFound; }

// Answers a copy of the mapped value, so callers can go on using it after they release the
// baseline mutex. The lookup itself has to run while that mutex is held.
template <class Map>
std::optional<typename Map::mapped_type> lookup(const Map& map, std::string_view key) {
    auto found = map.find(std::string(key));
    if (found == map.end()) return std::nullopt;
    return found->second;
}

// Forgets a path the decision found gone: every map but readOnlyPaths.
void forget_synced_path(Baseline& baseline, std::string_view path) {
    const std::string key(path);
    std::lock_guard lock(baseline.mutex);
    auto& snapshot = baseline.snapshot;
    snapshot.files.erase(key);
    snapshot.remoteHashes.erase(key);
    snapshot.baseHashes.erase(key);
    snapshot.nonSyncedFiles.erase(key);
    snapshot.deletedPaths.erase(key);
}

// Records a remote file the local side does not hold.
void record_non_synced(Baseline& baseline, std::string_view path, const FileMeta& remote) {
    std::lock_guard lock(baseline.mutex);
    // The pair is {local time, remote time}. With no local file there is no local time, so the
    // remote time fills both halves.
    baseline.snapshot.files[std::string(path)] = {remote.lastModified, remote.lastModified};
    baseline.snapshot.nonSyncedFiles[std::string(path)] = remote;
}

}  // namespace

// An empty std::function throws when it is called, so missing predicates are replaced here by ones
// that answer a constant. The other members get no default: a null base_store or stop_flag is
// tested where it is used.
SpaceSync::SpaceSync(Parts parts)
    : primary(std::move(parts.primary)),
      secondary(std::move(parts.secondary)),
      may_sync(parts.may_sync ? std::move(parts.may_sync)
                              : PathPredicate([](std::string_view) { return true; })),
      excluded(parts.excluded ? std::move(parts.excluded)
                              : PathPredicate([](std::string_view) { return false; })),
      conflict_resolver(std::move(parts.conflict_resolver)),
      base_store(std::move(parts.base_store)),
      attribution(std::move(parts.attribution)),
      stop_flag(std::move(parts.stop_flag)),
      primary_ignores_case(parts.primary_ignores_case) {}

// Passes a copy of the old attribution to the private constructor, which does the real work.
SpaceSync::SpaceSync(SpaceSync&& other) : SpaceSync(std::move(other), other.attribution) {}

// The handles, predicates and flags are const members and are therefore copied, not moved; `other`
// keeps its own. The attribution comes in separately because a const member cannot be replaced
// once the engine exists.
SpaceSync::SpaceSync(SpaceSync&& other, std::optional<Attribution> attribution)
    : primary(other.primary),
      secondary(other.secondary),
      may_sync(other.may_sync),
      excluded(other.excluded),
      conflict_resolver(other.conflict_resolver),
      base_store(other.base_store),
      attribution(std::move(attribution)),
      stop_flag(other.stop_flag),
      primary_ignores_case(other.primary_ignores_case),
      running(other.running.load()),
      reconcile_supported(other.reconcile_supported.load()) {
    // An Outbox holds a mutex and cannot be moved, so its paths are drained with take(). Paths
    // still waiting to be collected thus survive the change of engine, and the old one no longer
    // reports them.
    resync_paths_.paths = other.resync_paths_.take();
    conflict_paths_.paths = other.conflict_paths_.take();
    suppressed_deletion_paths_.paths = other.suppressed_deletion_paths_.take();
}

// Callable on an rvalue engine, since it empties the outboxes of the engine it is called on.
SpaceSync SpaceSync::with_attribution(std::shared_ptr<OriginTracker> origins,
                                      std::shared_ptr<server::FsGuard> guard) && {
    return SpaceSync(std::move(*this), Attribution{std::move(origins), std::move(guard)});
}

void SpaceSync::Outbox::append(std::string_view path) {
    std::lock_guard lock(mutex);
    paths.emplace_back(path);
}

// Swaps in an empty list under the lock, so each appended path is handed out once: one appended
// during the call lands either in this batch or in the next.
std::vector<std::string> SpaceSync::Outbox::take() {
    std::lock_guard lock(mutex);
    return std::exchange(paths, {});
}

std::vector<std::string> SpaceSync::take_resync_paths() { return resync_paths_.take(); }
std::vector<std::string> SpaceSync::take_conflict_paths() { return conflict_paths_.take(); }
std::vector<std::string> SpaceSync::take_suppressed_deletion_paths() {
    return suppressed_deletion_paths_.take();
}

// --- bookkeeping ---

common::SpaceResult<RemoteHashState> SpaceSync::known_remote_hash(std::string_view path,
                                                                  Baseline& baseline) {
    // Tries the recorded hash first and reads the remote file just when the baseline holds hashes
    // for other paths but none for this one. Callers must tell the answers apart: Absent means the
    // remote file is gone, Unknown that no hash can be named, and an error that the read failed.
    bool none_recorded = false;
    {
        std::lock_guard lock(baseline.mutex);
        if (auto hash = lookup(baseline.snapshot.remoteHashes, path)) {
            return RemoteHashState{RemoteHashState::Kind::Known, std::move(*hash)};
        }
        // Read under the same lock as the lookup, so both describe one state of the map.
        none_recorded = baseline.snapshot.remoteHashes.empty();
    }
    // An entirely empty map gives no sign that this remote supplies hashes, so the cost of reading
    // the file is avoided.
    if (none_recorded) return RemoteHashState{};
    auto remote = secondary->read_file_with_hash(path);
    if (!remote) {
        if (is_not_found(remote.error())) return RemoteHashState{RemoteHashState::Kind::Absent, {}};
        return std::unexpected(remote.error());
    }
    auto hash = engine::valid_hash(remote->hash);
    if (!hash) return RemoteHashState{};
    spdlog::info("[sync] No recorded revision for {}, read one before mutating", path);
    std::lock_guard lock(baseline.mutex);
    // Keeps the hash so that the next operation on this path needs no extra read. It names the
    // remote revision as of this read, not as of the last sync.
    baseline.snapshot.remoteHashes[std::string(path)] = *hash;
    return RemoteHashState{RemoteHashState::Kind::Known, *hash};
}

// Compares contents for a path whose timestamps show no change. Example: with recorded hash A,
// local content B and announced hash A the answer is 1; local A and announced C give 2; local B
// and announced C give 3. A local origin or a missing local file gives 0.
common::SpaceResult<int> SpaceSync::classify_signalled(std::string_view path, Baseline& baseline,
                                                       const SyncOrigin& origin) {
    if (origin.kind == SyncOrigin::Kind::Local) return 0;
    auto local = primary->read_file(path);
    if (!local) {
        if (is_not_found(local.error())) return 0;
        return std::unexpected(local.error());
    }
    const std::string local_hash = common::sha256_hex(local->data);
    std::optional<std::string> recorded;
    {
        std::lock_guard lock(baseline.mutex);
        recorded = lookup(baseline.snapshot.remoteHashes, path);
    }
    if (recorded) {
        int bits = local_hash != *recorded ? 1 : 0;
        auto announced = engine::valid_hash(origin.hash);
        // Needs a well-formed announced hash; a missing or malformed one says nothing about the
        // remote and leaves the bit clear.
        if (origin.kind == SyncOrigin::Kind::Remote && announced && *announced != *recorded) {
            bits |= 2;
        }
        return bits;
    }
    auto known = known_remote_hash(path, baseline);
    if (!known) return std::unexpected(known.error());
    if (known->kind != RemoteHashState::Kind::Known) return 0;
    // Without a recorded hash there is no common point to tell which side moved, so a difference
    // sets both bits and sends the path to conflict handling.
    return known->hash != local_hash ? 3 : 0;
}

// False also covers "cannot tell": no recorded hash, or no local file. In sync_file a false answer
// leads to the removal of the local copy, so a read error must be passed on and not turned into
// false.
common::SpaceResult<bool> SpaceSync::local_diverged_from_recorded(std::string_view path,
                                                                  Baseline& baseline) {
    std::optional<std::string> recorded;
    {
        std::lock_guard lock(baseline.mutex);
        recorded = lookup(baseline.snapshot.remoteHashes, path);
    }
    if (!recorded) return false;
    auto local = primary->read_file(path);
    if (!local) {
        if (is_not_found(local.error())) return false;
        return std::unexpected(local.error());
    }
    return common::sha256_hex(local->data) != *recorded;
}

namespace engine {

bool is_safe_sync_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    // A string_view may carry a NUL in its middle, where a C file API would cut the name short and
    // reach a different file.
    if (path.find('\0') != std::string_view::npos) return false;
    if (path.find('\\') != std::string_view::npos) return false;
    if (!common::unicode::is_valid_utf8(path)) return false;
    std::size_t start = 0;
    // Compares whole segments, so "a/../b" is refused while "a..b" passes. For "a/b" (size 3) the
    // segments end at 1 and 3; start then becomes 4 and the loop ends.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

// Hashes are compared as plain strings elsewhere, so an uppercase spelling is refused here instead
// of being converted.
std::optional<std::string> valid_hash(const std::optional<std::string>& hash) {
    if (!hash || hash->size() != 64) return std::nullopt;
    for (char c : *hash) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return hash;
}

void record_pull_hash(types::SyncSnapshot& snapshot, std::string_view path,
                      const std::optional<std::string>& hash) {
    if (hash) snapshot.remoteHashes[std::string(path)] = *hash;
}

// After a write the old entry names the content just replaced. If the answer brings no hash,
// keeping that entry would make a later conditional request name an outdated revision.
void record_write_hash(types::SyncSnapshot& snapshot, std::string_view path,
                       const std::optional<std::string>& hash) {
    if (hash) {
        snapshot.remoteHashes[std::string(path)] = *hash;
    } else {
        snapshot.remoteHashes.erase(std::string(path));
    }
}

void capture_base_into(const BaseStore* store, types::SyncSnapshot& snapshot, std::string_view path,
                       std::string_view content) {
    if (store == nullptr || !common::space::is_merge_eligible(path, content.size())) return;
    if (auto hash = store->put_base(content)) snapshot.baseHashes[std::string(path)] = *hash;
}

std::string make_conflict_name(std::string_view path, std::string_view content) {
    // The name depends on the path and the content alone, so resolving the same content again
    // yields the same copy name.
    const std::string prefix = common::sha256_hex(content).substr(0, 8);
    // Only the file name is split, so a "." in a folder name never moves the
    // copy into another folder.
    const std::size_t slash = path.rfind('/');
    const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    // The last dot counts: "notes/a.b.md" becomes "notes/a.b.conflicted-1a2b3c4d.md" for that
    // prefix. In "v1.2/readme" the dot is at 2 and the name starts at 5, so the suffix goes at the
    // end. A leading dot is a separator too: "dir/.env" gives "dir/.conflicted-1a2b3c4d.env".
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || dot < name_start) {
        return std::string(path) + ".conflicted-" + prefix;
    }
    return std::string(path.substr(0, dot)) + ".conflicted-" + prefix + "." +
           std::string(path.substr(dot + 1));
}

// Takes no lock itself, so the caller must hold the baseline's. Unlike forget_synced_path it also
// drops the read-only mark.
void forget_snapshot_path(types::SyncSnapshot& snapshot, std::string_view path) {
    const std::string key(path);
    snapshot.files.erase(key);
    snapshot.nonSyncedFiles.erase(key);
    snapshot.deletedPaths.erase(key);
    snapshot.readOnlyPaths.erase(key);
    snapshot.remoteHashes.erase(key);
    snapshot.baseHashes.erase(key);
}

}  // namespace engine

// --- the decision ---

SyncCount SpaceSync::sync_file(std::string_view path, const std::optional<FileMeta>& local_meta,
                               const std::optional<FileMeta>& remote_meta, bool wanted,
                               Baseline& baseline, bool initial_sync,
                               const SyncOrigin& origin_hint) {
    // Answers 0 and not an error, because a decision error ends the worker that meets it and one
    // bad name should not cost that.
    if (!engine::is_safe_sync_path(path)) {
        spdlog::warn("[sync] Skipping a path that is not a safe space name: {:?}", path);
        return 0;
    }
    std::optional<std::pair<std::int64_t, std::int64_t>> recorded;
    std::optional<std::int64_t> read_only_at;
    bool non_synced = false;
    bool tombstoned = false;
    {
        // All four facts are copied under one lock so that they fit together; the slow work below
        // then runs without it.
        std::lock_guard lock(baseline.mutex);
        const auto& snapshot = baseline.snapshot;
        recorded = lookup(snapshot.files, path);
        read_only_at = lookup(snapshot.readOnlyPaths, path);
        non_synced = snapshot.nonSyncedFiles.contains(std::string(path));
        tombstoned = snapshot.deletedPaths.contains(std::string(path));
    }
    // The tombstone is kept while the local file is absent and a remote file or a record remains,
    // as decide_local_absent still needs it. It is dropped once a local file exists again or
    // nothing is left to delete.
    if (tombstoned && !(!local_meta && (remote_meta || recorded))) {
        std::lock_guard lock(baseline.mutex);
        baseline.snapshot.deletedPaths.erase(std::string(path));
    }
    if (!local_meta) {
        return decide_local_absent(path, remote_meta, recorded.has_value(), non_synced, tombstoned,
                                   wanted, baseline, initial_sync);
    }
    // The remote refused this very local version as read-only. Any later local edit changes the
    // timestamp and lets the path through again.
    if (read_only_at && *read_only_at == local_meta->lastModified) return 0;
    if (!remote_meta) {
        if (!recorded) {
            spdlog::info("[sync] New file on primary, copying to secondary: {}", path);
            return upload_new(path, baseline);
        }
        if (non_synced) return remove_local(path, baseline);
        // An edit made after the last sync outweighs the remote deletion, so the file is put back
        // on the secondary.
        if (local_meta->lastModified != recorded->first) {
            return recreate_over_remote_deletion(path, baseline);
        }
        // Matching timestamps do not prove matching content, so the content is checked against the
        // recorded hash before the local file is deleted.
        auto diverged = local_diverged_from_recorded(path, baseline);
        if (!diverged) return std::unexpected(diverged.error());
        if (*diverged) return recreate_over_remote_deletion(path, baseline);
        return remove_local(path, baseline);
    }
    // The recorded pair holds {local time, remote time}, and any difference counts, an older time
    // included. Example: recorded {100, 205} with local 100 and remote 230 means that just the
    // remote changed.
    const bool local_changed = local_meta->lastModified != recorded.value_or(std::pair{0, 0}).first;
    const bool remote_changed =
        remote_meta->lastModified != recorded.value_or(std::pair{0, 0}).second;
    // Two files without a record have no known common version, so they are treated like a change
    // on both sides. Past this branch `recorded` holds a value, which the later `recorded->first`
    // relies on.
    if (!recorded || (local_changed && remote_changed)) {
        spdlog::info("[sync] File changed on both ends, potential conflict: {}", path);
        return reconcile_or_resolve(path, baseline);
    }
    if (local_changed) {
        spdlog::info("[sync] File changed on primary, copying to secondary: {}", path);
        return push_local_copy(path, baseline);
    }
    if (remote_changed && wanted) {
        spdlog::info("[sync] File changed on secondary, copying to primary: {}", path);
        return pull_remote_copy(path, baseline, recorded->first);
    }
    if (remote_changed) {
        spdlog::info("[sync] File changed on secondary, not syncing back: {}", path);
        record_non_synced(baseline, path, *remote_meta);
        if (!primary->delete_file(path)) return 0;
        spdlog::info("[sync] Deleted local (out of date) copy: {}", path);
        return 1;
    }
    if (!wanted) {
        spdlog::info("[sync] File present locally but no longer synced, deleting: {}", path);
        // Deletes before recording: if the delete fails, the baseline is unchanged and the next
        // decision tries again.
        if (auto deleted = primary->delete_file(path); !deleted) {
            return std::unexpected(deleted.error());
        }
        std::lock_guard lock(baseline.mutex);
        // The `files` entry stays. Together with this entry it tells decide_local_absent that the
        // missing local file is intended and not a deletion to pass on.
        baseline.snapshot.nonSyncedFiles[std::string(path)] = *remote_meta;
        return 1;
    }
    // Equal timestamps with unequal sizes do not show which side is newer, so neither copy simply
    // overwrites the other.
    if (local_meta->size != remote_meta->size) {
        spdlog::warn(
            "[sync] Size mismatch despite matching timestamps ({} vs {} bytes), forcing conflict "
            "resolution: {}",
            local_meta->size, remote_meta->size, path);
        return reconcile_or_resolve(path, baseline);
    }
    return classify_and_settle(path, baseline, origin_hint, recorded->first);
}

// Has to tell a file deleted locally from one that was not there to begin with. The order of the
// tests matters: non-synced paths are sorted out before any branch that deletes from the
// secondary.
SyncCount SpaceSync::decide_local_absent(std::string_view path,
                                         const std::optional<FileMeta>& remote_meta, bool recorded,
                                         bool non_synced, bool tombstoned, bool wanted,
                                         Baseline& baseline, bool initial_sync) {
    if (!remote_meta) {
        if (!recorded) return 0;
        spdlog::info("[sync] File deleted on both ends: {}", path);
        forget_synced_path(baseline, path);
        return 1;
    }
    if (!recorded || non_synced) {
        if (wanted) {
            spdlog::info("[sync] New file on secondary, copying to primary: {}", path);
            return pull_new(path, baseline, true);
        }
        // Already recorded as non-synced, so there is nothing to add.
        if (recorded) return 0;
        spdlog::info("[sync] New file on secondary, only updating metadata: {}", path);
        record_non_synced(baseline, path, *remote_meta);
        return 0;
    }
    // The path was synced but is no longer wanted here, so its local absence must not delete the
    // remote file.
    if (!wanted) return 0;
    // Tested before `initial_sync`, because a tombstone is explicit evidence of a deletion and
    // holds even in the first cycle.
    if (tombstoned) {
        spdlog::info("[sync] File tombstoned locally, deleting from secondary: {}", path);
        return delete_remote(path, baseline);
    }
    // Without a tombstone, a file missing in the first cycle may have gone for reasons other than
    // a user's deletion. Pulling it again costs a download, whereas deleting would lose the remote
    // copy.
    if (initial_sync) {
        spdlog::info(
            "[sync] Initial sync safety: re-pulling from secondary instead of deleting: {}", path);
        return pull_new(path, baseline, false);
    }
    spdlog::info("[sync] File deleted on primary, deleting from secondary: {}", path);
    return delete_remote(path, baseline);
}

// Reached when timestamps and sizes agree, so content hashes alone can still reveal a difference.
// The answer of classify_signalled selects the direction: 1 pushes, 2 pulls, 3 resolves and 0
// leaves the path alone.
SyncCount SpaceSync::classify_and_settle(std::string_view path, Baseline& baseline,
                                         const SyncOrigin& origin,
                                         std::int64_t recorded_local_modified) {
    auto signalled = classify_signalled(path, baseline, origin);
    if (!signalled) return std::unexpected(signalled.error());
    switch (*signalled) {
        case 1:
            spdlog::info(
                "[sync] Signalled path differs locally despite matching timestamps, pushing: {}",
                path);
            return push_local_copy(path, baseline);
        case 2:
            spdlog::info(
                "[sync] Signalled path holds another remote revision despite matching timestamps, "
                "pulling: {}",
                path);
            return pull_remote_copy(path, baseline, recorded_local_modified);
        case 3:
            spdlog::info(
                "[sync] Signalled path differs on both ends despite matching timestamps, "
                "resolving: {}",
                path);
            return reconcile_or_resolve(path, baseline);
        default:
            return 0;
    }
}

SyncCount SpaceSync::pull_new(std::string_view path, Baseline& baseline, bool forget_non_synced) {
    auto outcome = pull_from_secondary(path, baseline, std::nullopt);
    if (!outcome) return std::unexpected(outcome.error());
    // The outer result carries an error, the inner optional says whether a file was written. An
    // empty one means the local side changed meanwhile; the baseline stays as it is, so a later
    // decision judges the path afresh.
    if (!*outcome) return 0;
    record_pulled(path, baseline, **outcome, forget_non_synced, false);
    return 1;
}

// Deletes under the recorded hash, so a remote edit the engine has not seen makes the precondition
// fail. That edit then wins: it is pulled back and the deletion is given up.
SyncCount SpaceSync::delete_remote(std::string_view path, Baseline& baseline) {
    auto known = known_remote_hash(path, baseline);
    if (!known) return std::unexpected(known.error());
    if (known->kind == RemoteHashState::Kind::Absent) {
        spdlog::info("[sync] {} is already gone from the secondary", path);
        forget_synced_path(baseline, path);
        return 1;
    }
    std::optional<std::string> expected;
    // For Unknown, `expected` stays empty and the request names no revision.
    if (known->kind == RemoteHashState::Kind::Known) expected = known->hash;
    auto deleted = secondary->delete_file_conditional(path, expected);
    if (deleted) {
        forget_synced_path(baseline, path);
        return 1;
    }
    if (deleted.error().kind() != SpaceError::Kind::PreconditionFailed) {
        return std::unexpected(deleted.error());
    }
    spdlog::info("[sync] Remote changed since last sync, pulling instead of deleting: {}", path);
    auto outcome = pull_from_secondary(path, baseline, std::nullopt);
    if (!outcome) return std::unexpected(outcome.error());
    if (!*outcome) return 0;
    // Clears the tombstone as well. If it remained, the given-up deletion would still be marked as
    // pending for a file that has just been restored.
    record_pulled(path, baseline, **outcome, true, true);
    // Appended after the pull has been recorded, so the outbox lists deletions that were really
    // replaced by a restored file.
    suppressed_deletion_paths_.append(path);
    return 1;
}

SyncCount SpaceSync::upload_new(std::string_view path, Baseline& baseline) {
    auto local = primary->read_file(path);
    if (!local) return std::unexpected(local.error());
    std::optional<WritePrecondition> precondition;
    {
        std::lock_guard lock(baseline.mutex);
        if (!baseline.snapshot.remoteHashes.empty()) {
            // Asks the remote to accept the upload only if the path does not exist there, which
            // catches a file created since the listing. With no hash recorded for any path, the
            // upload goes out without a precondition.
            precondition = WritePrecondition::if_none_match();
        }
    }
    return write_secondary(path, baseline, *local, precondition, [&]() -> SyncCount {
        spdlog::info("[sync] Remote already has {}, resolving as a conflict", path);
        return conflict_resolver(path, baseline, *primary, *secondary);
    });
}

SyncCount SpaceSync::remove_local(std::string_view path, Baseline& baseline) {
    const std::string key(path);
    {
        std::lock_guard lock(baseline.mutex);
        auto& snapshot = baseline.snapshot;
        snapshot.files.erase(key);
        snapshot.remoteHashes.erase(key);
        snapshot.baseHashes.erase(key);
        // A local file under a non-synced path is left in place. Its `files` entry is gone as
        // well, so if the remote is still without it, the next decision treats it as new and
        // uploads it.
        if (snapshot.nonSyncedFiles.erase(key) > 0) {
            spdlog::info("[sync] File deleted on secondary, wasn't synced on primary, skipping: {}",
                         path);
            return 1;
        }
    }
    spdlog::info("[sync] File deleted on secondary, deleting from primary: {}", path);
    if (auto deleted = primary->delete_file(path); !deleted)
        return std::unexpected(deleted.error());
    return 1;
}

// The result is dropped on purpose: capture_base_into calls put_base again and records the hash
// just when that call succeeds.
void SpaceSync::store_base_unlocked(std::string_view path, std::string_view content) const {
    // Stored files are flushed to disk, which takes long enough to hold up
    // every other worker waiting for the baseline; under the lock
    // capture_base_into then finds the file there and only records it. Bases
    // are pruned only between syncs, so the file is not removed meanwhile.
    if (base_store && common::space::is_merge_eligible(path, content.size())) {
        (void)base_store->put_base(content);
    }
}

// Updates the times, hash and merge base under one lock, so no other worker sees the new times
// beside the old hash. The local time is the one the local write answered; any other value would
// make the next decision see a local change.
void SpaceSync::record_pulled(std::string_view path, Baseline& baseline, const PulledFile& pulled,
                              bool forget_non_synced, bool forget_tombstone) {
    const std::string key(path);
    store_base_unlocked(path, pulled.data);
    std::lock_guard lock(baseline.mutex);
    auto& snapshot = baseline.snapshot;
    snapshot.files[key] = {pulled.local_meta.lastModified, pulled.remote_meta.lastModified};
    if (forget_non_synced) snapshot.nonSyncedFiles.erase(key);
    if (forget_tombstone) snapshot.deletedPaths.erase(key);
    engine::record_pull_hash(snapshot, path, pulled.hash);
    engine::capture_base_into(base_store.get(), snapshot, path, pulled.data);
}

// `content` must be the bytes that were uploaded, since both sides now hold them and they become
// the base of the next merge. The hash in the answer is validated first, and an invalid one
// removes the old entry.
void SpaceSync::record_written(std::string_view path, Baseline& baseline,
                               std::int64_t local_modified,
                               const common::space::WrittenFile& written,
                               std::string_view content) {
    const std::string key(path);
    store_base_unlocked(path, content);
    std::lock_guard lock(baseline.mutex);
    auto& snapshot = baseline.snapshot;
    snapshot.files[key] = {local_modified, written.meta.lastModified};
    snapshot.nonSyncedFiles.erase(key);
    engine::record_write_hash(snapshot, path, engine::valid_hash(written.hash));
    engine::capture_base_into(base_store.get(), snapshot, path, content);
}

// Stores the local timestamp that sync_file compares on later runs. Answering 0 instead of the
// error keeps one refused file from ending the worker that met it.
std::int32_t SpaceSync::park_read_only(std::string_view path, Baseline& baseline,
                                       std::int64_t local_modified, const SpaceError& error) {
    spdlog::warn("[sync] Remote refuses {} as read-only, skipping: {}", path, error.message());
    std::lock_guard lock(baseline.mutex);
    baseline.snapshot.readOnlyPaths[std::string(path)] = local_modified;
    return 0;
}

}  // namespace tw::desktop::sync
