/*
 * Runs the background sync of one space: start prunes the baseline and launches a thread, run
 * builds the engine, and run_cycles alternates full cycles with a timed wait that serves single
 * dirty paths. Engine results flow back as diagnostics events, as new marks in the dirty queue and
 * as snapshot saves. The baseline is shared with request threads under its own mutex, and saving
 * copies it there before writing under a second mutex, so the two are not held together. Two flags
 * end the work: stop_ is shared with the engine and adopted threads, while stopped_ closes the
 * snapshot file to later saves. A manager must be owned by a shared_ptr before start is called.
 */
#include "desktop-services/sync/manager.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <system_error>
#include <utility>

#include "server-common/revision.hpp"

namespace tw::desktop::sync {

namespace {

using namespace std::chrono_literals;
using common::SpaceError;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kThreadName = "sync-engine";

// A view over the bytes without a copy, so it is valid only while the buffer lives and stays
// unchanged.
std::string_view as_text(const common::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Unix time in nanoseconds modulo the jitter range, as milliseconds: spreads
// the full cycles of several spaces.
std::chrono::milliseconds jitter(std::chrono::milliseconds range) {
    // A range of zero would make the remainder below a division by zero.
    if (range.count() <= 0) return 0ms;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count, whose remainder would shorten the wait
    // instead of lengthening it.
    if (nanos < 0) return 0ms;
    // The result lies between 0 and range - 1. With a range of 5000, 1,000,012,345 ns leaves 2345,
    // which is then read as 2345 ms.
    return std::chrono::milliseconds(nanos % range.count());
}

// A thread cannot join itself: the caller's own thread is let go instead.
void join_unless_caller(std::thread& thread) {
    // Joining a thread that was already joined, detached or moved from would throw.
    if (!thread.joinable()) return;
    // This happens when the sync thread drops the last reference to the manager, so that the
    // destructor runs on that very thread. Detaching is needed because destroying a std::thread
    // that is still joinable terminates the process.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

// Puts SpaceSync behind the SyncEngine interface by plain forwarding, so the manager's loop works
// unchanged with an engine from another factory.
class SpaceSyncEngine final : public SyncEngine {
  public:
    explicit SpaceSyncEngine(SpaceSync::Parts parts) : sync_(std::move(parts)) {}

    SyncCount sync_files(Baseline& baseline, const Progress& progress, bool first) override {
        return sync_.sync_files(baseline, progress, first);
    }
    SyncCount sync_single_file(std::string_view path, Baseline& baseline,
                               const SyncOrigin& origin) override {
        return sync_.sync_single_file(path, baseline, origin);
    }
    std::vector<std::string> take_resync_paths() override { return sync_.take_resync_paths(); }
    std::vector<std::string> take_conflict_paths() override { return sync_.take_conflict_paths(); }
    std::vector<std::string> take_suppressed_deletion_paths() override {
        return sync_.take_suppressed_deletion_paths();
    }

  private:
    SpaceSync sync_;
};

}  // namespace

std::unique_ptr<SyncEngine> make_space_sync_engine(SpaceSync::Parts parts) {
    return std::make_unique<SpaceSyncEngine>(std::move(parts));
}

namespace manager {

std::optional<common::space::GitignoreMatcher> build_gitignore(std::string_view text,
                                                               const std::filesystem::path& root) {
    return common::space::GitignoreMatcher::from_text(text, root);
}

bool is_explicitly_excluded(std::string_view path,
                            const std::optional<common::space::GitignoreMatcher>& space,
                            const std::optional<common::space::GitignoreMatcher>& sync) {
    // A missing matcher excludes nothing, so with neither present every path is allowed.
    return (space && space->is_ignored(path, false)) || (sync && sync->is_ignored(path, false));
}

bool local_write_is_echo(common::SpacePrimitives& local, std::string_view path,
                         const std::optional<std::pair<std::int64_t, std::int64_t>>& files_entry,
                         const std::optional<std::string>& remote_hash) {
    // Without both records there is nothing to compare with, and the change counts as a real one.
    if (!files_entry || !remote_hash) return false;
    auto meta = local.get_file_meta(path);
    // The time check comes first because it spares reading and hashing the whole file. Only the
    // first time of the entry belongs to the local side; needs_sync compares the second with
    // remote announcements.
    if (!meta || meta->lastModified != files_entry->first) return false;
    auto content = local.read_file(path);
    return content && common::sha256_hex(as_text(content->data)) == *remote_hash;
}

}  // namespace manager

std::shared_ptr<SyncManager> SyncManager::create(Parts parts, Options options) {
    // The object has to be owned by a shared_ptr from the outset, because start calls
    // shared_from_this, which throws otherwise.
    return std::make_shared<SyncManager>(PassKey{}, std::move(parts), std::move(options));
}

SyncManager::SyncManager(PassKey, Parts parts, Options options)
    : parts_(std::move(parts)), options_(std::move(options)) {
    bases_ = options_.bases ? options_.bases : BaseStore::new_for_space(parts_.space_folder);
    baseline_->snapshot = manager::load_snapshot_from_path(parts_.snapshot_path);
}

SyncManager::~SyncManager() {
    stopped_.store(true);
    stop_->store(true);
    // No lock is taken on the thread members: the last reference is gone, so no other owner can be
    // using them.
    if (thread_) join_unless_caller(*thread_);
    for (std::thread& thread : adopted_) join_unless_caller(thread);
}

SyncManager::SnapshotCopy SyncManager::copy_locked() {
    // The increment comes before the use, so the first copy is number 1 and passes the check
    // against the initial saved generation of 0. Numbers follow the order of the baseline's
    // changes only because copy and count happen under the same lock.
    return SnapshotCopy{baseline_->snapshot, ++copies_taken_};
}

void SyncManager::write_copy(const SnapshotCopy& copy) {
    // Held through the write as well as the check, so two saves cannot overlap on the file or both
    // pass with the same saved generation.
    std::lock_guard lock(save_mutex_);
    // A copy older than the one in the file would take back what the newer
    // one recorded.
    if (stopped_.load() || copy.generation <= saved_generation_) return;
    auto saved = options_.write_snapshot(parts_.snapshot_path, copy.snapshot);
    if (!saved) {
        if (saved.error().kind == common::IoErrorKind::InvalidData) {
            spdlog::error("[sync:{}] Failed to serialize snapshot: {}", parts_.label,
                          saved.error().text);
        } else {
            spdlog::error("[sync:{}] Failed to save snapshot: {}", parts_.label,
                          saved.error().text);
        }
        // The saved generation stays as it was, so a failed write blocks no later one. The changes
        // remain in memory and go out with the next save that succeeds.
        return;
    }
    saved_generation_ = copy.generation;
}

void SyncManager::save_snapshot() {
    SnapshotCopy copy;
    {
        std::lock_guard lock(baseline_->mutex);
        copy = copy_locked();
    }
    write_copy(copy);
}

void SyncManager::mark_deleted(std::string_view path) {
    SnapshotCopy copy;
    {
        std::lock_guard lock(baseline_->mutex);
        baseline_->snapshot.deletedPaths.emplace(path);
        // Copied before the lock is released, so this copy is certain to contain the deletion just
        // recorded.
        copy = copy_locked();
    }
    write_copy(copy);
}

std::expected<void, std::string> SyncManager::start() {
    const auto space = manager::build_gitignore(parts_.space_ignore, parts_.root);
    const auto sync = manager::build_gitignore(parts_.sync_ignore, parts_.root);
    std::optional<SnapshotCopy> pruned;
    {
        std::lock_guard lock(baseline_->mutex);
        // The file is rewritten only when the pruning reports a change; otherwise its content is
        // left alone.
        if (engine::prune_snapshot_paths(baseline_->snapshot, [&](std::string_view path) {
                return manager::is_explicitly_excluded(path, space, sync);
            })) {
            pruned = copy_locked();
        }
    }
    if (pruned) {
        // The entries of ignored paths must not come back from the file: a
        // later start would find them and treat their files as deleted.
        auto saved = options_.write_snapshot(parts_.snapshot_path, pruned->snapshot);
        if (!saved) {
            std::error_code removal;
            std::filesystem::remove(parts_.snapshot_path, removal);
            // A file that is already absent is as good as a removed one, since the next load then
            // begins with an empty baseline. The pruned baseline in memory is kept, and this run
            // continues with it.
            if (removal && removal != std::errc::no_such_file_or_directory) {
                std::string message = fmt::format(
                    "Could not safely reset excluded sync paths: rewrite failed: {}; removal "
                    "failed: {}",
                    saved.error().text, common::os_error_text(removal.value()));
                spdlog::error("[sync:{}] {}", parts_.label, message);
                if (parts_.diagnostics)
                    parts_.diagnostics->publish(types::event::Error{std::move(message)});
                return {};
            }
        }
    }
    try {
        // The lambda owns a reference, so the manager outlives run even if every other owner lets
        // go of it.
        std::thread thread([self = shared_from_this()] { self->run(); });
        std::lock_guard lock(thread_mutex_);
        // Assigning over a joinable std::thread terminates the process, so a thread from an
        // earlier start is let go first.
        if (thread_) thread_->detach();
        thread_ = std::move(thread);
    } catch (const std::system_error&) {
        return std::unexpected(std::string("failed to spawn sync thread"));
    }
    return {};
}

void SyncManager::stop() {
    stopped_.store(true);
    // stopped_ is set before stop_, so a thread that sees the flag set here also finds the
    // snapshot file closed. The exchange lets a single caller through to the diagnostics, however
    // often stop is called.
    if (!stop_->exchange(true) && parts_.diagnostics) parts_.diagnostics->stop();
}

std::expected<void, std::string> SyncManager::stop_and_join() {
    stop();
    std::optional<std::thread> thread;
    std::vector<std::thread> adopted;
    {
        // The threads are moved out under the lock and joined after it is released, so adopt is
        // not blocked during a long join. A second call finds nothing left to join and returns
        // without waiting.
        std::lock_guard lock(thread_mutex_);
        thread.swap(thread_);
        adopted.swap(adopted_);
    }
    if (thread) join_unless_caller(*thread);
    for (std::thread& other : adopted) join_unless_caller(other);
    // panicked_ is read after the join, when run has finished setting it. Only the call that took
    // the thread reports the failure; a repeated call succeeds.
    if (thread && panicked_.load()) return std::unexpected(std::string("Sync thread panicked"));
    return {};
}

void SyncManager::adopt(std::thread thread) {
    std::lock_guard lock(thread_mutex_);
    // A thread adopted after stop_and_join has emptied the list is joined by the next such call or
    // by the destructor.
    adopted_.push_back(std::move(thread));
}

void SyncManager::publish_failure(const SpaceError& error, std::string message) {
    if (!parts_.diagnostics) return;
    // An authorization failure goes out as its own event type with the error's plain message; the
    // caller's wording, such as the path prefix of a single-file sync, is dropped.
    if (error.kind() == SpaceError::Kind::Unauthorized) {
        parts_.diagnostics->publish(types::event::AuthError{error.message()});
    } else {
        parts_.diagnostics->publish(types::event::Error{std::move(message)});
    }
}

// The callbacks below capture copies, moved matchers or shared pointers and never the manager
// itself, so the engine's predicates do not depend on its lifetime.
std::unique_ptr<SyncEngine> SyncManager::build_engine() {
    auto space = manager::build_gitignore(parts_.space_ignore, parts_.root);
    auto sync = manager::build_gitignore(parts_.sync_ignore, parts_.root);
    SpaceSync::Parts engine;
    engine.primary = parts_.local;
    engine.secondary = parts_.remote;
    // Matches whole names exactly, unlike the ignore patterns of the excluded predicate below.
    engine.may_sync = [names = parts_.excluded_base_paths](std::string_view path) {
        return !names.contains(std::string(path));
    };
    engine.excluded = [space = std::move(space), sync = std::move(sync)](std::string_view path) {
        return manager::is_explicitly_excluded(path, space, sync);
    };
    engine.conflict_resolver =
        [resolve = engine::resolver_with_base(bases_), diagnostics = parts_.diagnostics](
            std::string_view path, Baseline& baseline, common::SpacePrimitives& primary,
            common::space::ConditionalSpacePrimitives& secondary) {
            // Only a positive count is announced as a conflict; zero, busy and errors pass through
            // to the engine unannounced.
            SyncCount count = resolve(path, baseline, primary, secondary);
            if (count && *count > 0 && diagnostics)
                diagnostics->publish(types::event::Conflict{std::string(path)});
            return count;
        };
    engine.base_store = bases_;
    engine.attribution = parts_.attribution;
    // The same flag object, not a copy of its value, so stop reaches the engine in the middle of a
    // cycle.
    engine.stop_flag = stop_;
    return options_.engine(std::move(engine));
}

void SyncManager::run() {
    // Linux keeps 15 bytes of a thread's name; logs carry the full one.
    const std::string os_name(kThreadName.substr(0, 15));
    pthread_setname_np(pthread_self(), os_name.c_str());
    // An exception that left the thread function would terminate the process; here it is logged
    // and kept in panicked_ for stop_and_join.
    try {
        spdlog::info("[sync:{}] Sync thread started, using snapshot from {}", parts_.label,
                     parts_.snapshot_path.string());
        {
            std::lock_guard lock(baseline_->mutex);
            spdlog::info("[sync:{}] Loaded snapshot with {} tracked files, {} pending deletes",
                         parts_.label, baseline_->snapshot.files.size(),
                         baseline_->snapshot.deletedPaths.size());
        }
        spdlog::info("[sync:{}] Excluding {} base_fs paths from sync", parts_.label,
                     parts_.excluded_base_paths.size());
        // An empty factory is checked first because calling it would throw. Ending without an
        // engine is logged but does not count as a panic, so stop_and_join still succeeds.
        std::unique_ptr<SyncEngine> engine = options_.engine ? build_engine() : nullptr;
        if (!engine) {
            spdlog::error("[sync:{}] No sync engine; {} ends", parts_.label, kThreadName);
            return;
        }
        run_cycles(*engine);
    } catch (const std::exception& error) {
        spdlog::error("[sync:{}] {} ended by an exception: {}", parts_.label, kThreadName,
                      error.what());
        panicked_.store(true);
    } catch (...) {
        spdlog::error("[sync:{}] {} ended by an exception", parts_.label, kThreadName);
        panicked_.store(true);
    }
}

void SyncManager::run_cycles(SyncEngine& engine) {
    std::uint64_t cycle = 0;
    // Stays true through failed and busy cycles, so the engine is told "first" until one cycle has
    // completed.
    bool first = true;
    const SyncEngine::Progress progress = [this](std::uint64_t processed, std::uint64_t total) {
        if (parts_.diagnostics)
            parts_.diagnostics->publish(types::event::Status{{processed, total}});
    };
    for (;;) {
        if (stop_->load()) {
            spdlog::info("[sync:{}] Stop flag set, exiting sync loop", parts_.label);
            return;
        }
        ++cycle;
        spdlog::info("[sync:{}] Starting sync cycle #{}", parts_.label, cycle);
        const SyncCount result = engine.sync_files(*baseline_, progress, first);
        // A stopped cycle's partial result is neither reported nor saved.
        if (stop_->load()) return;
        if (!result) {
            spdlog::error("[sync:{}] Cycle #{} error: {}", parts_.label, cycle,
                          result.error().message());
            publish_failure(result.error(), result.error().message());
        } else if (*result < 0) {
            spdlog::warn("[sync:{}] Cycle #{} skipped: the engine is busy", parts_.label, cycle);
        } else {
            spdlog::info("[sync:{}] Cycle #{} complete: {} operations", parts_.label, cycle,
                         *result);
            if (parts_.diagnostics)
                parts_.diagnostics->publish(types::event::SpaceSyncComplete{*result});
            // Completion is published even for zero operations, but the snapshot is written only
            // when something was done.
            if (*result > 0) {
                spdlog::info("[sync:{}] Saving updated snapshot", parts_.label);
                save_snapshot();
            }
            first = false;
        }
        // After the cycle's own report: "space-sync-complete" clears the
        // conflicts shown, so the ones found in this cycle come after it.
        drain_reconcile_outcomes(engine);
        prune_stores();
        wait_for_next_cycle(engine);
    }
}

void SyncManager::prune_stores() {
    bases_->prune_safety();
    std::set<std::string> referenced;
    {
        // Only the hashes are gathered under the lock; the store is pruned after its release, so
        // the engine's workers are not held up. Paths that share a hash add it to the set once.
        std::lock_guard lock(baseline_->mutex);
        for (const auto& [path, hash] : baseline_->snapshot.baseHashes) referenced.insert(hash);
    }
    bases_->prune_bases(referenced);
}

void SyncManager::wait_for_next_cycle(SyncEngine& engine) {
    const ManagerTimings& timings = options_.timings;
    const Clock::time_point start = Clock::now();
    // Without a health object the stream counts as unhealthy and the shorter wait applies. Health
    // is read once, so a change during the wait does not move the deadline.
    const bool healthy = parts_.health && parts_.health->healthy_at(start);
    const auto wait =
        (healthy ? timings.healthy_wait : timings.unhealthy_wait) + jitter(timings.jitter);
    // Fixed before the loop, so a steady flow of dirty paths cannot postpone the next full cycle.
    // With the default timings and a jitter of 2345 ms it lies 62,345 ms ahead when healthy, else
    // 22,345 ms.
    const Clock::time_point deadline = start + wait;
    while (!stop_->load()) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return;
        // Rounded up because 0.4 ms left would otherwise become a wait of 0 ms, and the loop would
        // spin until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        // The slice bounds how long a set stop flag goes unnoticed. With 62,345 ms left the wait
        // is 500 ms, with 120 ms left it is 120 ms.
        auto work = parts_.dirty->take(std::min(left, timings.take_slice));
        if (!work) continue;
        if (std::holds_alternative<FullScan>(*work)) return;
        auto& dirty = std::get<DirtyPath>(*work);
        handle_dirty_path(engine, dirty.path, dirty.origin);
    }
}

bool SyncManager::needs_sync(const std::string& path, const SyncOrigin& origin) {
    std::optional<std::pair<std::int64_t, std::int64_t>> files_entry;
    std::optional<std::string> remote_hash;
    {
        // The two records are copied out so that reading and hashing the file below happens
        // without the baseline mutex.
        std::lock_guard lock(baseline_->mutex);
        const types::SyncSnapshot& snapshot = baseline_->snapshot;
        if (auto found = snapshot.files.find(path); found != snapshot.files.end())
            files_entry = found->second;
        if (auto found = snapshot.remoteHashes.find(path); found != snapshot.remoteHashes.end())
            remote_hash = found->second;
    }
    const bool healthy = parts_.health && parts_.health->healthy_at(Clock::now());
    switch (origin.kind) {
        case SyncOrigin::Kind::Local:
            return !manager::local_write_is_echo(*parts_.local, path, files_entry, remote_hash);
        case SyncOrigin::Kind::Remote: {
            // With a recorded remote time of 200, an announcement of 200 is known and skipped,
            // while 201 is synced. Equal times with differing hashes also sync; if either hash is
            // missing, the time alone decides. A path with no entry is never known.
            const bool known_state = files_entry && files_entry->second == origin.last_modified &&
                                     (!origin.hash || !remote_hash || *remote_hash == *origin.hash);
            return !known_state;
        }
        case SyncOrigin::Kind::Observed:
            // Remote changes arrive as events while the stream is healthy.
            return !healthy;
        case SyncOrigin::Kind::Mixed:
            return true;
    }
    return true;
}

void SyncManager::handle_dirty_path(SyncEngine& engine, const std::string& path,
                                    const SyncOrigin& origin) {
    if (!needs_sync(path, origin)) return;
    const SyncCount result = engine.sync_single_file(path, *baseline_, origin);
    if (!result) {
        spdlog::error("[sync:{}] Single-file sync error for '{}': {}", parts_.label, path,
                      result.error().message());
        publish_failure(result.error(), fmt::format("Single-file sync error for {}: {}", path,
                                                    result.error().message()));
        // A failed path is not put back into the queue; it is tried again by a full cycle or when
        // it is marked anew.
        return;
    }
    if (*result < 0) {
        // Busy with another sync: try again at the next turn.
        parts_.dirty->mark(path, origin);
        return;
    }
    spdlog::info("[sync:{}] Single-file sync for '{}': {} operations", parts_.label, path, *result);
    if (parts_.diagnostics)
        parts_.diagnostics->publish(types::event::FileSyncComplete{path, *result});
    drain_reconcile_outcomes(engine);
    if (*result > 0) save_snapshot();
}

void SyncManager::drain_reconcile_outcomes(SyncEngine& engine) {
    // Marked as mixed because needs_sync lets that kind through unconditionally; another origin
    // could be dismissed as an echo.
    for (std::string& path : engine.take_resync_paths())
        parts_.dirty->mark(std::move(path), SyncOrigin::mixed(std::nullopt));
    if (!parts_.diagnostics) {
        (void)engine.take_conflict_paths();
        (void)engine.take_suppressed_deletion_paths();
        return;
    }
    // These are the conflicts the engine collected itself; the resolver set up in build_engine
    // publishes its own at the moment it resolves them.
    for (std::string& path : engine.take_conflict_paths())
        parts_.diagnostics->publish(types::event::Conflict{std::move(path)});
    for (std::string& path : engine.take_suppressed_deletion_paths())
        parts_.diagnostics->publish(types::event::SuppressedDeletion{std::move(path)});
}

}  // namespace tw::desktop::sync
