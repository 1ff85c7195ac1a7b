/*
 * Turns the sync state of a space into the frames of a server-sent event stream. The handler
 * attaches a closure to the response, and each call of it runs next(), which gives one frame, or
 * nullopt at the end. After the opening frames, next() loops: it empties the ready queue, polls
 * the sources without waiting, and only then suspends until one of them has something. Events and
 * later snapshots pass through that queue, while the closing and ended flags decide when the
 * stream stops. The stream has no lock, so one call of next() must finish before the next begins.
 */
#include "desktop-services/http_server/sync.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <random>
#include <utility>

#include "desktop-services/app_builder.hpp"

namespace tw::desktop::http_server::sync {

namespace asio = boost::asio;
namespace types = desktop::sync::types;
using server::async::RecvError;

std::string enabled_event() { return "data: {\"type\":\"sync-enabled\"}\n\n"; }

std::string snapshot_event(const types::SyncDiagnosticsSnapshot& snapshot) {
    std::string frame = "event: sync-snapshot\ndata: ";
    frame += types::to_compact_text(snapshot);
    frame += "\n\n";
    return frame;
}

std::optional<std::string> event_frame(const types::SyncEvent& event) {
    try {
        std::string frame = "data: ";
        frame += types::to_compact_text(event);
        frame += "\n\n";
        return frame;
    } catch (const std::exception&) {
        // A throw while writing one event costs only that event: accept_event() queues nothing for
        // it and the stream goes on.
        return std::nullopt;
    }
}

namespace {

// Completes only when cancelled: the wait of a source that has nothing more
// to give.
asio::awaitable<void> wait_forever() {
    // The expiry is the last time point the clock can express, so in practice only cancellation
    // ends the wait, and use_awaitable turns that into an exception thrown from here.
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::steady_clock::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
}

// Which source to look at first when several are ready: a fresh random order
// each time, so a busy event channel cannot starve the snapshots or the
// shutdown signal.
std::array<int, 3> random_order() {
    // One engine per thread, so streams running on different threads shuffle without a lock; the
    // seed is drawn once per thread.
    thread_local std::minstd_rand engine{std::random_device{}()};
    std::array<int, 3> order{0, 1, 2};
    std::shuffle(order.begin(), order.end(), engine);
    return order;
}

// One open stream; its waits run on the executor of the connection that
// pulls it.
class SyncStatusStream {
  public:
    SyncStatusStream(const std::shared_ptr<desktop::sync::SyncDiagnostics>& diagnostics,
                     std::optional<server::async::ShutdownReceiver> shutdown)
        : shutdown_(std::move(shutdown)) {
        // Both receivers are set together or not at all. That is why next() tests only events_
        // before it and its helpers dereference snapshots_ as well.
        if (diagnostics) {
            events_.emplace(diagnostics->subscribe());
            snapshots_.emplace(diagnostics->watch());
        }
    }
    SyncStatusStream(const SyncStatusStream&) = delete;
    SyncStatusStream& operator=(const SyncStatusStream&) = delete;

    asio::awaitable<std::optional<std::string>> next() {
        if (ended_) co_return std::nullopt;
        // Tested before the queue and the opening frames, so a shutdown that has already fired
        // wins over frames still waiting in ready_.
        if (shutdown_fired()) co_return end();
        if (!events_) {
            // The first call gives the default snapshot, the second waits for shutdown and then
            // ends the stream.
            if (!opened_) {
                opened_ = true;
                co_return snapshot_event(types::SyncDiagnosticsSnapshot{});
            }
            co_await wait_shutdown();
            co_return end();
        }
        if (!opened_) {
            opened_ = true;
            co_return enabled_event();
        }
        if (!first_snapshot_sent_) {
            first_snapshot_sent_ = true;
            // poll() relies on this call to mark the snapshot as seen; if has_changed() stayed
            // true, the same snapshot would be queued again.
            co_return snapshot_event(snapshots_->borrow_and_update());
        }
        // One frame leaves per call. If wait_any() brings a snapshot and an event together, two
        // frames are queued: this call returns the first, and the following call returns the
        // second without waiting.
        for (;;) {
            if (!ready_.empty()) {
                std::string frame = std::move(ready_.front());
                ready_.pop_front();
                co_return frame;
            }
            // Looked at only once the queue is empty, so frames queued before a source closed
            // still go out.
            if (closing_) co_return end();
            // True does not promise a frame: a lag report or an event that could not be written
            // leaves the queue empty, hence another round rather than a return.
            if (poll()) continue;
            const bool stop = co_await wait_any();
            // Shutdown fired during the wait, so frames queued in the same round are not sent.
            if (stop) co_return end();
        }
    }

  private:
    std::optional<std::string> end() {
        ended_ = true;
        return std::nullopt;
    }

    bool shutdown_fired() const {
        return shutdown_ && (shutdown_->has_changed() || shutdown_->is_closed());
    }

    void take_snapshot() { ready_.push_back(snapshot_event(snapshots_->borrow_and_update())); }

    // Common path for results of try_recv() and recv(). A lag only leaves a log line and keeps the
    // stream open; Closed sets closing_, which next() acts on after the queue is empty.
    void accept_event(std::expected<types::SyncEvent, RecvError> got) {
        if (got) {
            if (auto frame = event_frame(*got)) ready_.push_back(std::move(*frame));
        } else if (got.error().kind == RecvError::Kind::Lagged) {
            spdlog::warn("SSE subscriber lagged, skipped {} events", got.error().missed);
        } else if (got.error().kind == RecvError::Kind::Closed) {
            closing_ = true;
        }
    }

    // Looks at the three sources without waiting, in random order, and acts
    // on the first that is ready. False when none is.
    bool poll() {
        for (int source : random_order()) {
            switch (source) {
                case 0:
                    if (shutdown_fired()) {
                        closing_ = true;
                        ready_.clear();
                        return true;
                    }
                    break;
                case 1:
                    // Within this case a change wins over a closed sender: the newer snapshot is
                    // queued now, and the closed state is left for a later round.
                    if (snapshots_->has_changed()) {
                        take_snapshot();
                        return true;
                    }
                    if (snapshots_->is_closed()) {
                        closing_ = true;
                        return true;
                    }
                    break;
                default: {
                    auto got = events_->try_recv();
                    // Empty is the one error that means "not ready"; Lagged and Closed count as
                    // news and go to accept_event().
                    if (got || got.error().kind != RecvError::Kind::Empty) {
                        accept_event(std::move(got));
                        return true;
                    }
                    break;
                }
            }
        }
        return false;
    }

    asio::awaitable<void> wait_shutdown() {
        // Without a receiver the wait leaves by exception when cancelled, so the dereference below
        // is reached only when there is a receiver.
        if (!shutdown_) co_await wait_forever();
        // A new value and a dropped sender both mean shutdown.
        (void)co_await shutdown_->changed();
    }

    asio::awaitable<std::expected<void, RecvError>> wait_snapshot() {
        co_return co_await snapshots_->changed();
    }

    asio::awaitable<std::expected<types::SyncEvent, RecvError>> wait_event() {
        co_return co_await events_->recv();
    }

    // Waits until a source has something. Every result is kept, also from
    // waits that completed while the others were being cancelled, so no event
    // taken from the channel is dropped. True when the shutdown signal fired.
    asio::awaitable<bool> wait_any() {
        // The group cancels the other two waits when the first completes, but resumes here only
        // after all three have finished, so none of them still uses this object afterwards. Each
        // reports an exception pointer, null when the wait ended normally, and the results of the
        // two channel waits come with a value that counts only in that case.
        auto executor = co_await asio::this_coro::executor;
        auto [order, shutdown_error, snapshot_error, snapshot, event_error, event] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(executor, wait_shutdown(), asio::deferred),
                asio::co_spawn(executor, wait_snapshot(), asio::deferred),
                asio::co_spawn(executor, wait_event(), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        if (!snapshot_error) {
            // changed() marked the newer snapshot seen; the current one is sent.
            if (snapshot) {
                take_snapshot();
            } else if (snapshot.error().kind == RecvError::Kind::Closed) {
                closing_ = true;
            }
        }
        if (!event_error) accept_event(std::move(event));
        // A null pointer means wait_shutdown() returned normally; a wait cancelled because another
        // source was ready carries an exception and gives false.
        co_return !shutdown_error;
    }

    std::optional<server::async::BroadcastReceiver<types::SyncEvent>> events_;
    std::optional<server::async::WatchReceiver<types::SyncDiagnosticsSnapshot>> snapshots_;
    std::optional<server::async::ShutdownReceiver> shutdown_;
    std::deque<std::string> ready_;
    bool opened_ = false;
    bool first_snapshot_sent_ = false;
    bool closing_ = false;  // a source ended: send what is ready, then end
    bool ended_ = false;
};

}  // namespace

server::http::Response::Stream sync_status_stream(
    const std::shared_ptr<desktop::sync::SyncDiagnostics>& diagnostics,
    std::optional<server::async::ShutdownReceiver> shutdown) {
    // The closure shares ownership of the stream, so copies of it continue the same stream instead
    // of starting a new one. next() works through the object's this pointer, so a closure must
    // stay alive until the awaitable it returned has finished.
    auto stream = std::make_shared<SyncStatusStream>(diagnostics, std::move(shutdown));
    return [stream]() { return stream->next(); };
}

server::http::Task<server::http::Response> handle_sync_status(
    std::shared_ptr<const SpaceAppState> app, server::http::Request& request) {
    (void)request;
    server::http::Response response;
    response.status = 200;
    response.headers.set("Content-Type", "text/event-stream");
    response.headers.set("Cache-Control", "no-cache");
    response.headers.set("Connection", "keep-alive");
    response.stream = sync_status_stream(app->sync_diagnostics, app->shutdown_rx);
    co_return response;
}

}  // namespace tw::desktop::http_server::sync
