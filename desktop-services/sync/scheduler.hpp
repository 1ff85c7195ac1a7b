// The bridge from a synced space's file watcher to its dirty queue: the
// "sync-watcher-bridge" thread turns every file event into a queued path, so
// that changes made outside the application reach sync between full cycles.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "desktop-services/sync/runtime.hpp"
#include "server/watcher.hpp"

namespace tw::desktop::sync::scheduler {

// Subscribes to `events` before returning (every event sent after the call is
// seen; the sender handle is not kept) and starts the thread, which marks
// "change" and "delete" events as Local changes of their path and answers a
// "resync" event, or events it missed by falling behind, with a full-cycle
// request. The thread ends once `stop` is set (checked at least every half
// second) or when the event channel closes because the space stopped
// watching. The caller owns the returned thread (the assembly hands it to the
// space's sync manager, which joins it when sync stops).
std::thread spawn_watcher_bridge(std::shared_ptr<DirtyQueue> queue,
                                 const server::FsEventSender& events,
                                 std::shared_ptr<std::atomic<bool>> stop);

}  // namespace tw::desktop::sync::scheduler
