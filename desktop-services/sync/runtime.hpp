// What an open space holds of a running desktop sync: the queue of paths
// waiting for sync, the manager that owns the sync threads, and the storage
// wrapper that reports every successful local change to them.
//
// The sync engine itself is not part of this build: the manager holds no
// thread and only keeps its stop flag, so a synced space opens, serves its
// folder and reports its diagnostics, and is stopped like any other.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop-services/sync/diagnostics.hpp"
#include "server-common/types.hpp"

namespace tw::desktop::sync {

enum class SyncOrigin { Local, Observed, Remote };

// Paths waiting for the sync thread, each queued once in the order first
// marked. Safe for concurrent use; marking never fails.
class DirtyQueue {
  public:
    void mark(std::string path, SyncOrigin origin);
    std::vector<std::string> pending() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
};

class SyncManager {
  public:
    explicit SyncManager(std::shared_ptr<SyncDiagnostics> diagnostics)
        : diagnostics_(std::move(diagnostics)) {}

    // Sets the stop flag and returns; the first call moves the diagnostics to
    // "stopped".
    void stop();
    // As stop; returns once no sync thread runs (at once here).
    std::expected<void, std::string> stop_and_join();
    const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_flag_; }
    bool stopped() const { return stop_flag_->load(); }

  private:
    std::shared_ptr<SyncDiagnostics> diagnostics_;
    std::shared_ptr<std::atomic<bool>> stop_flag_ = std::make_shared<std::atomic<bool>>(false);
};

// Passes every call to the inner storage; after a successful write (also a
// committed streaming write) or delete it reports the path as a local change
// to the diagnostics and the dirty queue, whichever are present.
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
