// GET "/.sync-status": a client window's live view of desktop sync for its
// space, as one long server-sent event stream.
//
// Frames, each one piece (one chunk) of the body and each ending with an
// empty line; there are no comments, keep-alives, "id:" or "retry:" lines:
//   sync enabled  "data: {"type":"sync-enabled"}\n\n" (31 bytes)
//   snapshot      "event: sync-snapshot\ndata: {snapshot JSON}\n\n"
//   event         "data: {event JSON, tagged by "type"}\n\n"
//
// A space without sync diagnostics gets one snapshot frame with the default
// snapshot (state "disabled") and then nothing until its server shuts down.
// A space with diagnostics gets the sync-enabled frame, its current snapshot,
// and then every published event and every newer snapshot until shutdown or
// until the diagnostics go away. Snapshots published in quick succession may
// arrive as one frame (the latest); a reader more than 64 events behind loses
// the oldest ones, logged as "SSE subscriber lagged, skipped {} events", and
// goes on with the oldest event still kept.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "desktop-services/sync/diagnostics.hpp"
#include "server/async/channels.hpp"
#include "server/http/message.hpp"

namespace tw::desktop {
struct SpaceAppState;
}

namespace tw::desktop::http_server::sync {

// "data: {"type":"sync-enabled"}" and two line feeds.
std::string enabled_event();

// "event: sync-snapshot", a line feed, "data: ", the snapshot's compact JSON
// and two line feeds.
std::string snapshot_event(const desktop::sync::types::SyncDiagnosticsSnapshot& snapshot);

// "data: ", the event's compact JSON and two line feeds; none when the event
// cannot be written as JSON (such an event is skipped).
std::optional<std::string> event_frame(const desktop::sync::types::SyncEvent& event);

// The frames of one stream. The event subscription and the snapshot receiver
// are taken here, before the first frame is produced, so every event
// published from this call on reaches the stream (within the 64 kept). The
// stream holds only its receivers and its copy of `shutdown`, never the
// diagnostics themselves. Without `shutdown` it ends only with the
// diagnostics (or never, without diagnostics).
server::http::Response::Stream sync_status_stream(
    const std::shared_ptr<desktop::sync::SyncDiagnostics>& diagnostics,
    std::optional<server::async::ShutdownReceiver> shutdown);

// 200 at once with Content-Type "text/event-stream", Cache-Control
// "no-cache", Connection "keep-alive" and the stream of the state's sync
// diagnostics, ended by the state's shutdown signal. Never fails.
server::http::Task<server::http::Response> handle_sync_status(
    std::shared_ptr<const SpaceAppState> app, server::http::Request& request);

}  // namespace tw::desktop::http_server::sync
