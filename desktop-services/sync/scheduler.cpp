/*
 * Forwards file events from a broadcast channel to a dirty queue on a thread of its own. The
 * spawning call subscribes on the caller's thread, then moves the receiver and shared ownership of
 * the queue and stop flag into the new thread. There a loop waits for one event at a time and ends
 * on the flag or on a closed channel.
 */
#include "desktop-services/sync/scheduler.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <string_view>

namespace tw::desktop::sync::scheduler {

namespace {

constexpr std::string_view kThreadName = "sync-watcher-bridge";
// How often a bridge with no events looks at its stop flag.
constexpr std::chrono::milliseconds kStopCheck{500};

void run_bridge(server::async::BroadcastReceiver<server::FsEvent> events, DirtyQueue& queue,
                const std::atomic<bool>& stop) {
    using server::async::RecvError;
    while (!stop.load()) {
        // The bounded wait lets a quiet channel still reach the flag test above: a stop set just
        // after a wait begins is noticed about 500 ms later at worst.
        auto event = events.recv_for(kStopCheck);
        if (!event) {
            switch (event.error().kind) {
                case RecvError::Kind::Closed:
                    return;
                // The names of the missed events are lost, so single paths cannot be marked.
                case RecvError::Kind::Lagged:
                    queue.mark_full_scan();
                    break;
                case RecvError::Kind::Empty:
                case RecvError::Kind::Timeout:
                    break;
            }
            continue;
        }
        switch (event->action) {
            case server::FsAction::Resync:
                queue.mark_full_scan();
                break;
            case server::FsAction::Change:
            case server::FsAction::Delete:
                queue.mark(std::move(event->name), SyncOrigin::Local);
                break;
        }
    }
}

}  // namespace

std::thread spawn_watcher_bridge(std::shared_ptr<DirtyQueue> queue,
                                 const server::FsEventSender& events,
                                 std::shared_ptr<std::atomic<bool>> stop) {
    // Subscribing inside the thread instead would lose events sent between this call's return and
    // the thread's first instructions.
    auto receiver = events->subscribe();
    return std::thread([receiver = std::move(receiver), queue = std::move(queue),
                        stop = std::move(stop)]() mutable {
        // Linux keeps 15 bytes of a thread's name; logs carry the full one.
        const std::string os_name(kThreadName.substr(0, 15));
        // The cut name is "sync-watcher-br"; Linux refuses a longer one with an error instead of
        // shortening it.
        pthread_setname_np(pthread_self(), os_name.c_str());
        spdlog::debug("[sync] {} started", kThreadName);
        run_bridge(std::move(receiver), *queue, *stop);
        spdlog::debug("[sync] {} ended", kThreadName);
    });
}

}  // namespace tw::desktop::sync::scheduler
