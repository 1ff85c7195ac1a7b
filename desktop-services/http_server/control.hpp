// The desktop routes through which a client window talks to the desktop
// around it: whether the script runtime of its window answers, a request for
// another window, and a notice that it moved to another page. Each runs only
// after the desktop's authorisation layer admitted the request.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "server/http/message.hpp"

namespace tw::desktop {
struct SpaceAppState;
}

namespace tw::desktop::http_server::control {

// The probe that asks a window whether its runtime answers: the global
// function it calls with an empty text, and how long the answer may take.
inline constexpr std::string_view kReadinessProbe = "twRuntime.evalLua";
inline constexpr std::chrono::milliseconds kReadinessLimit{500};

// GET "/.runtime/ready": 200 at once when the runtime backend reports itself
// ready; otherwise the probe runs on the blocking pool (the evaluation blocks
// its thread until the window answers or the limit passes) and any value it
// returns gives 200, any failure (no answer in time, a disconnected shell, a
// failed job, no runtime at all) 503. Empty body either way.
server::http::Task<server::http::Response> handle_runtime_ready(
    std::shared_ptr<const SpaceAppState> app, server::http::Request& request);

// POST "/.new-window": offers the body text (untrimmed, unchecked, possibly
// empty) to the state's new-window queue without waiting; a full or closed
// queue, or none, drops it silently. Always 200 with an empty body once the
// body is read; a body that is not valid UTF-8 is refused with 400 and
// nothing is queued, an unreadable one as the body reading answers it.
server::http::Task<server::http::Response> handle_new_window(
    std::shared_ptr<const SpaceAppState> app, server::http::Request& request);

// POST "/.notify-location-changed": the body is ignored; one empty notice is
// offered to the state's location-change queue, if any, without waiting.
// Always 200 with an empty body.
server::http::Task<server::http::Response> handle_notify_location_changed(
    std::shared_ptr<const SpaceAppState> app, server::http::Request& request);

}  // namespace tw::desktop::http_server::control
