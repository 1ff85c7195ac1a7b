#include "server/handlers/events.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <tuple>
#include <utility>

#include "server-common/strict_json.hpp"
#include "server/auth/middleware.hpp"

namespace tw::server::handlers::events {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using revisions::SyncState;

std::string open_item() { return ": open\n\n"; }

std::string data_item(const FsEvent& event) {
    std::string item;
    item.reserve(128);
    item += "data: ";
    item += to_json_text(event);
    item += "\n\n";
    return item;
}

std::string sync_event(const SyncState& state) {
    std::string item;
    item.reserve(128);
    item += "event: sync\ndata: ";
    item += common::json::to_compact(revisions::sync_state_to_json(state));
    item += "\n\n";
    return item;
}

std::string ping_item() { return "event: ping\ndata: {}\n\n"; }

namespace {

// Completes only when cancelled (by throwing operation_aborted): the wait of
// a source that has nothing more to give.
asio::awaitable<void> wait_forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
}

// One open stream. Its waits run on the executor of the connection that
// pulls it; the receivers it holds keep only the channels' buffers alive.
class EventStream {
  public:
    EventStream(EventSources sources, EventStreamTimings timings)
        : sources_(std::move(sources)),
          timings_(timings),
          sync_done_(!sources_.sync.has_value()),
          ping_due_(Clock::now() + timings.ping) {
        // The first sync item comes right after ": open", before any file
        // event that is already waiting.
        if (sources_.sync && sources_.first_sync) {
            sync_ready_.push_back(sync_event(*sources_.first_sync));
            prefer_sync_ = true;
        }
    }
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    asio::awaitable<std::optional<std::string>> next() {
        if (ended_) co_return std::nullopt;
        // The shutdown signal is looked at before anything else, so items
        // still waiting are not sent once it fired.
        if (shutdown_fired()) co_return end();
        if (!opened_) {
            opened_ = true;
            restart_ping();
            co_return open_item();
        }
        bool ping = false;
        for (;;) {
            if (auto item = take_ready()) {
                restart_ping();
                co_return item;
            }
            if (files_done_ && sync_done_) co_return end();
            if (ping) {
                restart_ping();
                co_return ping_item();
            }
            auto woke = co_await wait_any();
            if (woke.shutdown || woke.cancelled) co_return end();
            ping = woke.ping;
        }
    }

  private:
    struct Wake {
        bool shutdown = false;
        bool ping = false;
        bool cancelled = false;  // the puller gave up the wait (its client left)
    };

    std::optional<std::string> end() {
        ended_ = true;
        return std::nullopt;
    }

    void restart_ping() { ping_due_ = Clock::now() + timings_.ping; }

    bool shutdown_fired() const {
        return sources_.shutdown &&
               (sources_.shutdown->has_changed() || sources_.shutdown->is_closed());
    }

    // A file-channel result as an item to send; marks the end of the source.
    void accept_file(std::expected<FsEvent, async::RecvError> got) {
        if (got) {
            files_ready_.push_back(data_item(*got));
        } else if (got.error().kind == async::RecvError::Kind::Lagged) {
            // Events were lost: the client re-lists the space.
            files_ready_.push_back(data_item(FsEvent::resync()));
        } else if (got.error().kind == async::RecvError::Kind::Closed) {
            files_done_ = true;
        }
    }

    void accept_sync(std::expected<SyncState, async::RecvError> got) {
        if (got) {
            sync_ready_.push_back(sync_event(*got));
        } else if (got.error().kind == async::RecvError::Kind::Lagged) {
            // A lost state is replaced by the latest one.
            if (sources_.latest_sync) {
                if (auto latest = sources_.latest_sync())
                    sync_ready_.push_back(sync_event(*latest));
            }
        } else if (got.error().kind == async::RecvError::Kind::Closed) {
            sync_done_ = true;
        }
    }

    std::optional<std::string> take_files() {
        if (files_ready_.empty() && !files_done_) accept_file(sources_.files.try_recv());
        if (files_ready_.empty()) return std::nullopt;
        std::string item = std::move(files_ready_.front());
        files_ready_.pop_front();
        return item;
    }

    std::optional<std::string> take_sync() {
        if (sync_ready_.empty() && !sync_done_) accept_sync(sources_.sync->try_recv());
        if (sync_ready_.empty()) return std::nullopt;
        std::string item = std::move(sync_ready_.front());
        sync_ready_.pop_front();
        return item;
    }

    // The next ready item; when both sources have one, they take turns.
    std::optional<std::string> take_ready() {
        if (prefer_sync_) {
            if (auto item = take_sync()) return prefer_sync_ = false, item;
            if (auto item = take_files()) return item;
        } else {
            if (auto item = take_files()) return prefer_sync_ = true, item;
            if (auto item = take_sync()) return item;
        }
        return std::nullopt;
    }

    asio::awaitable<std::expected<FsEvent, async::RecvError>> wait_file() {
        if (files_done_) co_await wait_forever();
        co_return co_await sources_.files.recv();
    }

    asio::awaitable<std::expected<SyncState, async::RecvError>> wait_sync() {
        if (sync_done_) co_await wait_forever();
        co_return co_await sources_.sync->recv();
    }

    asio::awaitable<bool> wait_shutdown() {
        if (!sources_.shutdown) co_await wait_forever();
        // A new value and a dropped sender both mean shutdown.
        (void)co_await sources_.shutdown->changed();
        co_return true;
    }

    // Waits until a source has something, the shutdown signal fires or the
    // ping is due. Every result is kept, also from waits that completed while
    // the others were being cancelled, so no value taken from a channel is
    // ever dropped.
    asio::awaitable<Wake> wait_any() {
        auto executor = co_await asio::this_coro::executor;
        // A timer of this wait only: nothing bound to the connection's
        // executor outlives the wait.
        asio::steady_timer timer(executor, ping_due_);
        auto [order, file_error, file, sync_error, sync, shutdown_error, shutdown, timer_error] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(executor, wait_file(), asio::deferred),
                asio::co_spawn(executor, wait_sync(), asio::deferred),
                asio::co_spawn(executor, wait_shutdown(), asio::deferred),
                timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        Wake wake;
        if (!file_error) accept_file(std::move(file));
        if (!sync_error) accept_sync(std::move(sync));
        wake.shutdown = !shutdown_error && shutdown;
        wake.ping = !timer_error;
        // A cancelled pull ends the stream: its client is gone, and the
        // receivers are released with it.
        asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
        wake.cancelled = cancel.cancelled() != asio::cancellation_type::none;
        co_return wake;
    }

    EventSources sources_;
    EventStreamTimings timings_;
    bool opened_ = false;
    bool ended_ = false;
    bool files_done_ = false;
    bool sync_done_;
    bool prefer_sync_ = false;
    std::deque<std::string> files_ready_;
    std::deque<std::string> sync_ready_;
    Clock::time_point ping_due_;
};

}  // namespace

http::Response::Stream make_event_stream(EventSources sources, EventStreamTimings timings) {
    auto stream = std::make_shared<EventStream>(std::move(sources), timings);
    return [stream]() { return stream->next(); };
}

http::Task<http::Response> events_response(std::shared_ptr<const ServerState> state,
                                           http::Request& request, EventStreamTimings timings) {
    const auto* access = request.extensions.get<auth::RevisionAccess>();
    if (access == nullptr) {
        co_return http::Response::text(
            500, "Missing request extension: the revision access flag was not attached");
    }
    if (!state->fs_events) co_return http::Response::empty(404);

    // Subscribed before the answer starts: every event published from now
    // on reaches this client.
    EventSources sources{
        state->fs_events->subscribe(), std::nullopt, std::nullopt, {}, state->shutdown};
    if (state->revisions && access->identified) {
        const auto& engine = state->revisions;
        sources.sync.emplace(engine->subscribe_sync_states());
        sources.first_sync = engine->last_broadcast_sync_state();
        // Only a weak handle: an open stream must not keep the history
        // engine (and with it the space) alive.
        sources.latest_sync = [weak = std::weak_ptr<revisions::RevisionEngine>(
                                   engine)]() -> std::optional<SyncState> {
            if (auto engine = weak.lock()) return engine->last_broadcast_sync_state();
            return std::nullopt;
        };
    }

    http::Response response;
    response.status = 200;
    response.headers.set("Content-Type", "text/event-stream");
    response.headers.set("Cache-Control", "no-cache");
    response.stream = make_event_stream(std::move(sources), timings);
    co_return response;
}

http::Task<http::Response> handle_events(std::shared_ptr<const ServerState> state,
                                         http::Request& request) {
    co_return co_await events_response(std::move(state), request, EventStreamTimings{});
}

}  // namespace tw::server::handlers::events
