// GET /.events: one long-lived server-sent event stream per client with
// everything it needs to keep an up-to-date view of the space: the file
// changes published by the watcher, the history engine's sync state (for
// callers allowed to see revision data), and a ping after a quiet spell.
//
// The stream holds its own receivers and a copy of the shutdown receiver,
// never the server state: an open stream does not keep a suspended space
// alive, and it ends when the server shuts down, when both of its sources
// have closed, or when the client goes away.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/async/channels.hpp"
#include "server/http/message.hpp"
#include "server/revisions/engine.hpp"
#include "server/state.hpp"
#include "server/watcher.hpp"

namespace tw::server::handlers::events {

// The ping timing; tests shorten it.
struct EventStreamTimings {
    // A ping is sent after this long without any other item.
    std::chrono::milliseconds ping{30000};
};

// The items of the stream, each ended by an empty line.
// ": open"
std::string open_item();
// "data: " and the compact JSON of the event.
std::string data_item(const FsEvent& event);
// "event: sync" and "data: " with the compact JSON of the state.
std::string sync_event(const revisions::SyncState& state);
// "event: ping" and "data: {}".
std::string ping_item();

// What one stream reads from.
struct EventSources {
    async::BroadcastReceiver<FsEvent> files;
    // The history engine's sync states, for callers with revision access on a
    // space with a history engine.
    std::optional<async::BroadcastReceiver<revisions::SyncState>> sync;
    // The first sync item, sent right after ": open".
    std::optional<revisions::SyncState> first_sync;
    // The engine's last broadcast state, sent in place of states this stream
    // missed; none once the engine is gone.
    std::function<std::optional<revisions::SyncState>()> latest_sync;
    // The server's shutdown signal; absent: the stream never ends by it.
    std::optional<async::ShutdownReceiver> shutdown;
};

// The body of one stream: ": open", then file events and sync states as they
// arrive (alternating when both are ready), a lost-events report from the
// file channel as a resync item, a ping after `timings.ping` without any other
// item. Ends at shutdown (items still queued are not sent) or once both
// sources have closed.
http::Response::Stream make_event_stream(EventSources sources, EventStreamTimings timings = {});

// The route handler: 404 with an empty body when the server has no file-event
// channel; otherwise 200 with "text/event-stream", "no-cache" and the stream.
// Reads the RevisionAccess extension that the access-control middleware
// attaches (its absence is answered 500).
http::Task<http::Response> handle_events(std::shared_ptr<const ServerState> state,
                                         http::Request& request);
// The same with the given timings.
http::Task<http::Response> events_response(std::shared_ptr<const ServerState> state,
                                           http::Request& request, EventStreamTimings timings);

}  // namespace tw::server::handlers::events
