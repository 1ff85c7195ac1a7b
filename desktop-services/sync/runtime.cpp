/*
 * Holds the queue between the threads that report changed paths and the one that syncs them, and
 * the storage wrapper that feeds it local changes. A path lives in two places under one mutex, a
 * deque for order and a map for its merged origin, and both must change together. A full-cycle
 * request is a separate flag that is taken before any path.
 */
#include "desktop-services/sync/runtime.hpp"

#include <spdlog/spdlog.h>

#include "desktop-services/sync/manager.hpp"

namespace tw::desktop::sync {

SyncOrigin merge_origins(const SyncOrigin& waiting, const SyncOrigin& incoming) {
    using Kind = SyncOrigin::Kind;
    // Returns a reference, so the empty case needs a static object that outlives the call. A hash
    // set on a Local or Observed origin is ignored.
    auto carried = [](const SyncOrigin& origin) -> const std::optional<std::string>& {
        static const std::optional<std::string> none;
        const bool carries = origin.kind == Kind::Remote || origin.kind == Kind::Mixed;
        return carries ? origin.hash : none;
    };
    std::optional<std::string> hash = carried(incoming);
    if (!hash) hash = carried(waiting);
    if (waiting.kind == incoming.kind) {
        switch (waiting.kind) {
            case Kind::Local:
            case Kind::Observed:
                return waiting;
            case Kind::Remote:
                // If a waiting Remote has hash A and time 100, and a new one has no hash and time
                // 200, the result is Remote with hash A and time 200.
                return SyncOrigin::remote(std::move(hash), incoming.last_modified);
            case Kind::Mixed:
                break;
        }
    }
    return SyncOrigin::mixed(std::move(hash));
}

void DirtyQueue::mark(std::string path, SyncOrigin origin) {
    {
        std::lock_guard lock(mutex_);
        if (auto waiting = origins_.find(path); waiting != origins_.end()) {
            // Checked before the capacity, so a path already waiting can be merged even when the
            // queue is full.
            waiting->second = merge_origins(waiting->second, origin);
        } else if (queue_.size() >= capacity_) {
            spdlog::info("[sync] {} paths wait for sync; running a full sync instead",
                         queue_.size());
            // The new path is not queued either, since the full cycle covers it. With a capacity
            // of 10000, the 10001st distinct path empties the queue.
            queue_.clear();
            origins_.clear();
            full_scan_ = true;
        } else {
            // Copied here because the map entry below takes the original by move.
            queue_.push_back(path);
            origins_.emplace(std::move(path), std::move(origin));
        }
    }
    // Notified after the lock is released, so the woken thread does not block on it at once.
    wake_.notify_one();
}

void DirtyQueue::mark_full_scan() {
    {
        std::lock_guard lock(mutex_);
        full_scan_ = true;
    }
    wake_.notify_one();
}

// The caller must hold the mutex. Taking a full scan leaves the waiting paths for later calls.
std::optional<DirtyWork> DirtyQueue::take_locked() {
    if (full_scan_) {
        full_scan_ = false;
        return FullScan{};
    }
    while (!queue_.empty()) {
        std::string path = std::move(queue_.front());
        queue_.pop_front();
        auto entry = origins_.find(path);
        if (entry == origins_.end()) continue;
        SyncOrigin origin = std::move(entry->second);
        origins_.erase(entry);
        return DirtyPath{std::move(path), std::move(origin)};
    }
    return std::nullopt;
}

std::optional<DirtyWork> DirtyQueue::take(std::chrono::milliseconds limit) {
    // Fixed once, so wake-ups that bring no work do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (auto work = take_locked()) return work;
        // Work may arrive just as the time runs out, so the queue is looked at once more before
        // answering nothing.
        if (wake_.wait_until(lock, deadline) == std::cv_status::timeout) return take_locked();
    }
}

std::vector<std::string> DirtyQueue::pending() const {
    std::lock_guard lock(mutex_);
    return {queue_.begin(), queue_.end()};
}

// Counts paths only; a pending full-cycle request does not show here.
std::size_t DirtyQueue::size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void SyncNotifyingSpace::report_change(std::string_view name) const {
    if (diagnostics_) diagnostics_->publish(types::event::LocalChange{std::string(name)});
    if (dirty_queue_) dirty_queue_->mark(std::string(name), SyncOrigin::Local);
}

common::SpaceResult<common::FileMeta> SyncNotifyingSpace::write_file(
    std::string_view name, std::string_view data, const std::optional<common::FileMeta>& meta) {
    auto written = target()->write_file(name, data, meta);
    if (written) report_change(name);
    return written;
}

common::SpaceResult<void> SyncNotifyingSpace::delete_file(std::string_view name) {
    auto deleted = target()->delete_file(name);
    if (!deleted) return deleted;
    if (manager_) manager_->mark_deleted(name);
    report_change(name);
    return deleted;
}

namespace {

// The inner writer, reporting the change once its commit succeeded.
class NotifyingWriter final : public common::FileWriter {
  public:
    NotifyingWriter(std::unique_ptr<common::FileWriter> inner, const SyncNotifyingSpace& space,
                    std::string name)
        : inner_(std::move(inner)), space_(space), name_(std::move(name)) {}
    common::SpaceResult<void> append(std::string_view chunk) override {
        return inner_->append(chunk);
    }
    common::SpaceResult<common::FileMeta> commit(
        const std::optional<common::FileMeta>& meta) override {
        auto committed = inner_->commit(meta);
        // Appended chunks are not reported, so a writer dropped without a commit leaves no mark in
        // the queue.
        if (committed) space_.report_change(name_);
        return committed;
    }

  private:
    std::unique_ptr<common::FileWriter> inner_;
    // A plain reference: the writer must not outlive the space that opened it.
    const SyncNotifyingSpace& space_;
    std::string name_;
};

}  // namespace

common::SpaceResult<std::unique_ptr<common::FileWriter>> SyncNotifyingSpace::open_write(
    std::string_view name) {
    auto writer = target()->open_write(name);
    if (!writer) return writer;
    return std::make_unique<NotifyingWriter>(std::move(*writer), *this, std::string(name));
}

}  // namespace tw::desktop::sync
