/*
 * Coordinates the writes of one space through a writer-preferring lock, a content-hash cache and a
 * table of writes to expect. A hash request fetches the file's metadata, tries the calling
 * thread's own slot, then the shared map, and reads and hashes the file only when the entry found
 * does not match. Cache changes raise a generation number, which makes the slots kept by other
 * threads stale. Expected writes enter through one insertion method and are found by exact key or
 * by path; lookups check the age, since expired entries stay until a later insertion prunes them.
 */
#include "server/fs_guard.hpp"

#include <array>
#include <atomic>
#include <cstdint>

#include "server-common/revision.hpp"

namespace tw::server {

void WriteGate::lock() {
    std::unique_lock guard(mutex_);
    // Counted before the wait, because lock_shared turns new readers away while this is non-zero.
    // Without it, overlapping readers could keep readers_ above zero for good.
    ++writers_waiting_;
    writers_cv_.wait(guard, [&] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
}

bool WriteGate::try_lock() {
    std::lock_guard guard(mutex_);
    // Waiting writers are not considered, so this call may overtake one that was notified but has
    // not run yet; that writer re-checks its condition and goes on sleeping.
    if (writer_ || readers_ != 0) return false;
    writer_ = true;
    return true;
}

void WriteGate::unlock() {
    {
        // The scope ends before the notifications, so a woken thread does not run straight into a
        // mutex this thread still holds.
        std::lock_guard guard(mutex_);
        writer_ = false;
    }
    // A waiting writer goes first; readers re-check and wait behind it.
    writers_cv_.notify_one();
    // Needed for when no writer waits. If one does, the woken readers see writers_waiting_ above
    // zero and sleep again until that writer's own unlock wakes them.
    readers_cv_.notify_all();
}

void WriteGate::lock_shared() {
    std::unique_lock guard(mutex_);
    readers_cv_.wait(guard, [&] { return !writer_ && writers_waiting_ == 0; });
    ++readers_;
}

bool WriteGate::try_lock_shared() {
    std::lock_guard guard(mutex_);
    if (writer_ || writers_waiting_ != 0) return false;
    ++readers_;
    return true;
}

void WriteGate::unlock_shared() {
    bool wake_writer = false;
    {
        std::lock_guard guard(mutex_);
        --readers_;
        // Only the last reader out wakes a writer: with three holders, the counts 2 and 1 wake
        // nobody and 0 does. Waiting readers need no signal, as they are held back by writer_ or
        // writers_waiting_, and neither changes here.
        wake_writer = readers_ == 0 && writers_waiting_ != 0;
    }
    if (wake_writer) writers_cv_.notify_one();
}

namespace {

// Starts at 1 so that the 0 in an unused RecentHash matches no guard. Relaxed order is enough
// because the ids only have to differ.
std::atomic<std::uint64_t> next_guard_id{1};

// A hash-cache entry as a thread last read it.
struct RecentHash {
    std::uint64_t guard = 0;  // 0 for none
    std::uint64_t generation = 0;
    std::string path;
    std::int64_t last_modified = 0;
    std::int64_t size = 0;
    std::string hash;
};

constexpr std::size_t kRecentHashes = 8;

// The entries this thread read last, one per path hash modulo the count.
RecentHash& recent_hash_slot(std::string_view path) {
    // Private to the thread, so no lock is needed, but shared by the guards that thread uses,
    // hence the guard id in each entry. Path hashes 3 and 11 both map to slot 3 and displace each
    // other.
    thread_local std::array<RecentHash, kRecentHashes> recent;
    return recent[std::hash<std::string_view>{}(path) % kRecentHashes];
}

}  // namespace

FsGuard::FsGuard(std::function<TimePoint()> now)
    : now_(std::move(now)), id_(next_guard_id.fetch_add(1, std::memory_order_relaxed)) {}

std::shared_ptr<std::mutex> FsGuard::path_lock(std::string_view path) {
    std::lock_guard guard(path_locks_mutex_);
    if (path_locks_.size() > kMaxEntries) {
        // A count of 1 means only the map holds the mutex, and it cannot rise meanwhile because
        // handles are copied out under path_locks_mutex_. Dropping a mutex still in use would give
        // the next caller a different one for the same path, and the two would not exclude each
        // other.
        std::erase_if(path_locks_, [](const auto& entry) { return entry.second.use_count() == 1; });
    }
    auto it = path_locks_.find(path);
    if (it == path_locks_.end())
        it = path_locks_.emplace(std::string(path), std::make_shared<std::mutex>()).first;
    return it->second;
}

std::optional<std::string> FsGuard::cached_hash(std::string_view path,
                                                const common::FileMeta& meta) const {
    // Read before the cache: a change made after it is seen at the next call.
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    RecentHash& recent = recent_hash_slot(path);
    // The full path is compared because different paths can share a slot.
    if (recent.guard != id_ || recent.generation != generation || recent.path != path) {
        std::shared_lock guard(hashes_mutex_);
        auto it = cache_entries_.find(path);
        // A miss leaves the slot as it was, still labelled with its own guard, generation and
        // path.
        if (it == cache_entries_.end()) return std::nullopt;
        recent.guard = id_;
        // This is the number loaded before the lock. If a record moves it from 5 to 6 in between,
        // the slot holds the new entry labelled 5, and the next call merely fetches it again.
        recent.generation = generation;
        recent.path.assign(path);
        recent.last_modified = it->second.last_modified;
        recent.size = it->second.size;
        recent.hash.assign(it->second.hash);
    }
    if (recent.last_modified != meta.lastModified || recent.size != meta.size) return std::nullopt;
    return recent.hash;
}

void FsGuard::record(std::string_view path, const common::FileMeta& meta, std::string hash) {
    std::unique_lock guard(hashes_mutex_);
    auto it = cache_entries_.find(path);
    if (it != cache_entries_.end()) {
        it->second = CacheEntry{meta.lastModified, meta.size, std::move(hash)};
    } else {
        cache_entries_.emplace(std::string(path),
                               CacheEntry{meta.lastModified, meta.size, std::move(hash)});
        cache_order_.emplace_back(path);
    }
    // Raised while the exclusive lock is held: a thread that already sees the new number finds no
    // slot labelled with it and waits at the map until the change, evictions included, is
    // complete.
    generation_.fetch_add(1, std::memory_order_release);
    // Forgotten paths still count in the queue, so eviction can begin while fewer than kMaxEntries
    // hashes are cached.
    while (cache_order_.size() > kMaxEntries) {
        // The front path leaves the cache whatever its age; a path queued
        // twice (forgotten, then recorded again) loses its newer entry here.
        auto front = cache_entries_.find(cache_order_.front());
        if (front != cache_entries_.end()) cache_entries_.erase(front);
        cache_order_.pop_front();
    }
}

void FsGuard::forget(std::string_view path) {
    std::unique_lock guard(hashes_mutex_);
    auto it = cache_entries_.find(path);
    if (it != cache_entries_.end()) cache_entries_.erase(it);
    generation_.fetch_add(1, std::memory_order_release);
}

common::SpaceResult<std::string> FsGuard::hash_for(common::SpacePrimitives& storage,
                                                   std::string_view path) {
    auto meta = storage.get_file_meta(path);
    if (!meta) return std::unexpected(meta.error());
    if (auto hash = cached_hash(path, *meta)) return *hash;
    auto file = storage.read_file(path);
    if (!file) return std::unexpected(file.error());
    std::string hash = common::sha256_hex(file->data);
    // Uses the metadata from the read, not the earlier lookup, as the file may have changed in
    // between. No lock is taken here across the two steps, so two threads that miss together both
    // hash the file and the later record stays.
    record(path, file->meta, hash);
    return hash;
}

void FsGuard::record_expected_write(std::string_view path, std::string_view hash,
                                    const auth::Actor& actor, std::optional<std::string> client_id,
                                    std::optional<std::string> source) {
    record_expected_write_at(path, hash, actor, std::move(client_id), std::move(source),
                             std::nullopt, std::nullopt, now_());
}

void FsGuard::record_expected_write_with_meta(std::string_view path, std::string_view hash,
                                              const auth::Actor& actor,
                                              std::optional<std::string> client_id,
                                              std::optional<std::string> source, std::int64_t size,
                                              std::int64_t last_modified) {
    record_expected_write_at(path, hash, actor, std::move(client_id), std::move(source), size,
                             last_modified, now_());
}

void FsGuard::record_expected_write_at(std::string_view path, std::string_view hash,
                                       const auth::Actor& actor,
                                       std::optional<std::string> client_id,
                                       std::optional<std::string> source,
                                       std::optional<std::int64_t> size,
                                       std::optional<std::int64_t> last_modified, TimePoint at) {
    std::lock_guard guard(expected_mutex_);
    if (expected_writes_.size() > kMaxEntries) {
        std::erase_if(expected_writes_, [&](const auto& entry) {
            // An entry stamped later than `at` counts as age zero instead of negative. With `at`
            // at 100 s, an entry from 70 s is dropped and one from 71 s stays, the same boundary
            // as in is_live.
            auto age = at > entry.second.at ? at - entry.second.at : TimePoint::duration::zero();
            return age >= kExpectedWriteLife;
        });
    }
    expected_writes_.insert_or_assign(ExpectedKey(std::string(path), std::string(hash)),
                                      ExpectedWrite{
                                          .size = size,
                                          .last_modified = last_modified,
                                          .actor = actor,
                                          .client_id = std::move(client_id),
                                          .source = std::move(source),
                                          .at = at,
                                      });
}

bool FsGuard::is_live(const ExpectedWrite& entry, TimePoint now) const {
    auto age = now > entry.at ? now - entry.at : TimePoint::duration::zero();
    return age < kExpectedWriteLife;
}

std::optional<ExpectedWrite> FsGuard::lookup_expected_write(std::string_view path,
                                                            std::string_view hash) const {
    // Read before the lock, so another thread may insert an entry with a later time first; is_live
    // treats that as age zero.
    TimePoint now = now_();
    std::lock_guard guard(expected_mutex_);
    auto it = expected_writes_.find(ExpectedKey(std::string(path), std::string(hash)));
    if (it == expected_writes_.end() || !is_live(it->second, now)) return std::nullopt;
    return it->second;
}

std::optional<std::pair<std::string, ExpectedWrite>> FsGuard::latest_expected_write_for_path(
    std::string_view path) const {
    TimePoint now = now_();
    std::lock_guard guard(expected_mutex_);
    const ExpectedMap::value_type* best = nullptr;
    // An empty hash sorts before any other, so the search lands on the path's first entry. Entries
    // then follow in hash order, not by time, which is why the loop visits them all.
    for (auto it = expected_writes_.lower_bound(ExpectedKey(std::string(path), std::string()));
         it != expected_writes_.end() && it->first.first == path; ++it) {
        if (!is_live(it->second, now)) continue;
        // On equal times the entry met last wins.
        if (best == nullptr || it->second.at >= best->second.at) best = &*it;
    }
    if (best == nullptr) return std::nullopt;
    // Copied while the lock is still held, because `best` points into the map.
    return std::pair(best->first.second, best->second);
}

}  // namespace tw::server
