#include "desktop-services/sync/runtime.hpp"

#include <algorithm>

namespace tw::desktop::sync {

void DirtyQueue::mark(std::string path, SyncOrigin) {
    std::lock_guard lock(mutex_);
    if (std::find(paths_.begin(), paths_.end(), path) == paths_.end())
        paths_.push_back(std::move(path));
}

std::vector<std::string> DirtyQueue::pending() const {
    std::lock_guard lock(mutex_);
    return paths_;
}

void SyncManager::stop() {
    if (!stop_flag_->exchange(true) && diagnostics_) diagnostics_->stop();
}

std::expected<void, std::string> SyncManager::stop_and_join() {
    stop();
    return {};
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
    if (deleted) report_change(name);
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
        if (committed) space_.report_change(name_);
        return committed;
    }

  private:
    std::unique_ptr<common::FileWriter> inner_;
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
