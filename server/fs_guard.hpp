// The write guard of one space server: it serialises writers (a space-wide
// gate and one lock per path), caches content hashes so entity tags and
// preconditions do not re-read unchanged files, and remembers the writes this
// server made itself so the file watcher can attribute the resulting changes
// to the client that made them.
//
// Lock order, outermost first: write_gate (shared for file-API writes,
// deletes and reconciles; exclusive for the history engine), then one path
// lock, then at most one of the internal locks (lock map, hash cache,
// expected-write table), each held only for a single operation and never
// across a storage call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "server-common/text_hash.hpp"
#include "server-common/types.hpp"
#include "server/auth/authorizer.hpp"

namespace tw::server {

// A reader-writer lock that prefers writers: once an exclusive locker waits,
// new shared lockers wait behind it, so a steady stream of file-API writes
// cannot starve the history engine's commit. Not recursive: a thread holding
// it shared must not take it shared again while a writer may be waiting.
// Meets the SharedMutex requirements (std::unique_lock, std::shared_lock).
class WriteGate {
  public:
    WriteGate() = default;
    WriteGate(const WriteGate&) = delete;
    WriteGate& operator=(const WriteGate&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

  private:
    std::mutex mutex_;
    std::condition_variable readers_cv_;
    std::condition_variable writers_cv_;
    std::size_t readers_ = 0;          // shared holders
    std::size_t writers_waiting_ = 0;  // exclusive lockers waiting
    bool writer_ = false;              // an exclusive holder exists
};

// One write or delete this server performed whose file-system notification
// has not been consumed yet.
struct ExpectedWrite {
    std::optional<std::int64_t> size;           // bytes of the written content
    std::optional<std::int64_t> last_modified;  // ms since the epoch, as stored
    auth::Actor actor;
    std::optional<std::string> client_id;  // the request's X-Client-Id
    std::optional<std::string> source;     // the request's X-Source
    std::chrono::steady_clock::time_point at;

    bool operator==(const ExpectedWrite&) const = default;
};

// The locks of one file-API write: the write gate held shared, then the
// path's lock. Released in the opposite order when it goes. Move-only.
class WriteLock {
  public:
    WriteLock(WriteGate& gate, std::shared_ptr<std::mutex> path_mutex)
        : gate_(gate), path_mutex_(std::move(path_mutex)), path_(*path_mutex_) {}

  private:
    std::shared_lock<WriteGate> gate_;
    std::shared_ptr<std::mutex> path_mutex_;
    std::unique_lock<std::mutex> path_;
};

// Safe for concurrent use from any thread. Shared (std::shared_ptr) by the
// server state, the watcher's debounce thread and the history engine.
class FsGuard {
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    // How long an expected write stays attributable.
    static constexpr std::chrono::seconds kExpectedWriteLife{30};
    // The lock map and the expected-write table are pruned at an insertion
    // that finds more than this many entries; the hash cache keeps at most
    // this many paths.
    static constexpr std::size_t kMaxEntries = 10000;

    // `now` is the monotonic clock; tests inject their own.
    explicit FsGuard(std::function<TimePoint()> now = &Clock::now);
    FsGuard(const FsGuard&) = delete;
    FsGuard& operator=(const FsGuard&) = delete;

    // The guard's monotonic clock: the time to pass to
    // record_expected_write_at for a write made now.
    TimePoint now() const { return now_(); }

    // The space-wide gate. File-API writes, deletes and reconciles hold it
    // shared for all their blocking work, taking it before the path lock; the
    // history engine holds it exclusively while it commits, syncs with a git
    // remote, lists or resolves conflicts. File-API reads do not take it.
    WriteGate& write_gate() { return write_gate_; }

    // The mutex of the path, created on first use. The caller locks it itself
    // and drops the handle when done; unreferenced mutexes are freed by the
    // pruning step once the map holds more than kMaxEntries.
    std::shared_ptr<std::mutex> path_lock(std::string_view path);

    // Takes the gate shared, then the path's lock, blocking until both are
    // held: what every file-API write, delete and reconcile holds for its
    // blocking work.
    WriteLock lock_for_write(std::string_view path) {
        return WriteLock(write_gate_, path_lock(path));
    }

    // The cached hash of the path when its recorded last-modified time and
    // size equal those of `meta`; a mismatching entry stays in place. Each
    // thread keeps the last few entries it read, valid until the cache next
    // changes, so reading a hash that did not change writes nothing shared.
    std::optional<std::string> cached_hash(std::string_view path,
                                           const common::FileMeta& meta) const;
    // Stores or replaces the path's entry. A new path joins the back of the
    // first-in-first-out order; a replaced one keeps its place. Beyond
    // kMaxEntries paths the front path is evicted.
    void record(std::string_view path, const common::FileMeta& meta, std::string hash);
    // Removes the path's entry; the path keeps its place in the order, so a
    // later record queues it a second time.
    void forget(std::string_view path);
    // The cached hash when still valid for the storage's current metadata;
    // else reads the file, hashes it and records it with the metadata the
    // read returned. Storage errors pass through unchanged and record nothing.
    common::SpaceResult<std::string> hash_for(common::SpacePrimitives& storage,
                                              std::string_view path);

    // Records a write at the current time without size or modification time.
    void record_expected_write(std::string_view path, std::string_view hash,
                               const auth::Actor& actor, std::optional<std::string> client_id,
                               std::optional<std::string> source);
    // Records a write at the current time with the stored size and time.
    void record_expected_write_with_meta(std::string_view path, std::string_view hash,
                                         const auth::Actor& actor,
                                         std::optional<std::string> client_id,
                                         std::optional<std::string> source, std::int64_t size,
                                         std::int64_t last_modified);
    // Prunes entries 30 s or older (measured from `at`) when the table holds
    // more than kMaxEntries, then inserts under (path, hash), replacing an
    // entry of the same key.
    void record_expected_write_at(std::string_view path, std::string_view hash,
                                  const auth::Actor& actor, std::optional<std::string> client_id,
                                  std::optional<std::string> source,
                                  std::optional<std::int64_t> size,
                                  std::optional<std::int64_t> last_modified, TimePoint at);
    // A copy of the live entry of exactly (path, hash); nothing is removed.
    std::optional<ExpectedWrite> lookup_expected_write(std::string_view path,
                                                       std::string_view hash) const;
    // The most recent live entry of the path under any hash, with its hash.
    std::optional<std::pair<std::string, ExpectedWrite>> latest_expected_write_for_path(
        std::string_view path) const;

  private:
    struct CacheEntry {
        std::int64_t last_modified;
        std::int64_t size;
        std::string hash;
    };
    using PathMap = std::unordered_map<std::string, std::shared_ptr<std::mutex>, common::TextHash,
                                       std::equal_to<>>;
    using CacheMap = std::unordered_map<std::string, CacheEntry, common::TextHash, std::equal_to<>>;
    // Ordered by path first, so the entries of one path are adjacent.
    using ExpectedKey = std::pair<std::string, std::string>;
    using ExpectedMap = std::map<ExpectedKey, ExpectedWrite>;

    bool is_live(const ExpectedWrite& entry, TimePoint now) const;

    std::function<TimePoint()> now_;
    WriteGate write_gate_;

    std::mutex path_locks_mutex_;
    PathMap path_locks_;

    mutable std::mutex expected_mutex_;
    ExpectedMap expected_writes_;

    mutable std::shared_mutex hashes_mutex_;
    CacheMap cache_entries_;
    std::deque<std::string> cache_order_;
    // Never reused, so the entries a thread kept for a guard that has gone
    // never answer for another.
    const std::uint64_t id_;
    // Counts the changes of the hash cache (record, forget), made under
    // hashes_mutex_: an entry a thread kept is valid while it is unchanged.
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace tw::server
