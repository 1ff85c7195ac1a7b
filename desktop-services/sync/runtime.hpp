// What an open space holds of a running desktop sync besides its manager
// (sync/manager): the queue of paths waiting for sync and the storage wrapper
// that reports every successful local change to it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "desktop-services/sync/diagnostics.hpp"
#include "server-common/types.hpp"

namespace tw::desktop::sync {

// Why a path was reported to sync.
struct SyncOrigin {
    enum class Kind {
        Local,     // written or deleted locally (by the application or seen by the watcher)
        Remote,    // announced by the remote server's event stream
        Observed,  // a client is looking at the file
        Mixed,     // reports of different kinds met, or queued again after a reconcile
    };

    Kind kind = Kind::Local;
    // Remote and Mixed: lowercase hexadecimal SHA-256 of the new remote
    // content, when the announcement carried one.
    std::optional<std::string> hash;
    // Remote: the announced last-modified time (ms since the Unix epoch).
    std::int64_t last_modified = 0;

    static SyncOrigin remote(std::optional<std::string> hash, std::int64_t last_modified) {
        return {Kind::Remote, std::move(hash), last_modified};
    }
    static SyncOrigin mixed(std::optional<std::string> hash) {
        return {Kind::Mixed, std::move(hash), 0};
    }
    static const SyncOrigin Local;
    static const SyncOrigin Observed;

    bool operator==(const SyncOrigin&) const = default;
};

inline const SyncOrigin SyncOrigin::Local{SyncOrigin::Kind::Local, std::nullopt, 0};
inline const SyncOrigin SyncOrigin::Observed{SyncOrigin::Kind::Observed, std::nullopt, 0};

// The origin a waiting path keeps when it is reported again: Local with
// Local stays Local, Observed with Observed stays Observed, Remote with
// Remote is Remote at the newer report's time; any other pair is Mixed. The
// hash is the newer report's when it has one, else the waiting one's.
SyncOrigin merge_origins(const SyncOrigin& waiting, const SyncOrigin& incoming);

// What the sync thread takes from the queue: a request for a full cycle, or
// one path with the merged reason it was reported for.
struct FullScan {
    bool operator==(const FullScan&) const = default;
};
struct DirtyPath {
    std::string path;
    SyncOrigin origin;
    bool operator==(const DirtyPath&) const = default;
};
using DirtyWork = std::variant<FullScan, DirtyPath>;

// The paths of one space waiting for single-path sync, each held once (in
// the order first reported) with its merged origin, and the flag that asks
// for a full cycle. Producers on any thread mark; the one sync thread takes.
// Every operation costs O(1) on average, whatever the number of waiting
// paths. The queue holds at most `capacity` paths: a new path beyond that
// drops every waiting path and asks for a full cycle instead, which compares
// every file anyway, so a burst of changes (a checkout, a bulk copy) costs
// one cycle and bounded memory. Safe for concurrent use; never fails.
class DirtyQueue {
  public:
    static constexpr std::size_t kDefaultCapacity = 10000;

    explicit DirtyQueue(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
    DirtyQueue(const DirtyQueue&) = delete;
    DirtyQueue& operator=(const DirtyQueue&) = delete;

    // Queues the path, or merges the origin into its waiting entry (which
    // keeps its place); wakes the sync thread.
    void mark(std::string path, SyncOrigin origin);
    // Asks for a full cycle; waiting paths stay queued. Wakes the sync thread.
    void mark_full_scan();
    // The full-cycle request first (clearing it), else the oldest waiting
    // path; otherwise waits up to `limit` for either and answers nothing when
    // the time runs out.
    std::optional<DirtyWork> take(std::chrono::milliseconds limit);

    // The waiting paths, oldest first.
    std::vector<std::string> pending() const;
    std::size_t size() const;

  private:
    std::optional<DirtyWork> take_locked();

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::unordered_map<std::string, SyncOrigin> origins_;
    bool full_scan_ = false;
};

class SyncManager;

// Passes every call to the inner storage; after a successful write (also a
// committed streaming write) or delete it reports the path as a local change
// to the diagnostics and the dirty queue, whichever are present. A deletion
// is first recorded in the manager's baseline, so the sync thread finds it
// there when it takes the path.
class SyncNotifyingSpace final : public common::SpacePrimitivesWrapper {
  public:
    SyncNotifyingSpace(common::SpaceHandle inner, std::shared_ptr<SyncDiagnostics> diagnostics,
                       std::shared_ptr<DirtyQueue> dirty_queue,
                       std::shared_ptr<SyncManager> manager)
        : SpacePrimitivesWrapper(std::move(inner)),
          diagnostics_(std::move(diagnostics)),
          dirty_queue_(std::move(dirty_queue)),
          manager_(std::move(manager)) {}

    common::SpaceResult<common::FileMeta> write_file(
        std::string_view name, std::string_view data,
        const std::optional<common::FileMeta>& meta) override;
    common::SpaceResult<void> delete_file(std::string_view name) override;
    common::SpaceResult<std::unique_ptr<common::FileWriter>> open_write(
        std::string_view name) override;
    // Reads pass through unchanged, the no-wait ones too.
    std::optional<common::FileData> read_file_now(std::string_view name,
                                                  std::uint64_t max_size) override {
        return forward_read_file_now(name, max_size);
    }
    std::optional<common::FileMeta> get_file_meta_now(std::string_view name) override {
        return forward_get_file_meta_now(name);
    }

    void report_change(std::string_view name) const;

  private:
    std::shared_ptr<SyncDiagnostics> diagnostics_;
    std::shared_ptr<DirtyQueue> dirty_queue_;
    std::shared_ptr<SyncManager> manager_;
};

}  // namespace tw::desktop::sync
