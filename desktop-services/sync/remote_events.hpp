// The remote event feed of a synced space: the "sync-remote-events" thread
// keeps the remote server's event stream ("{remote}/.events") open and turns
// every announced change into an entry of the space's dirty queue, so that a
// file edited on the remote reaches the folder within seconds instead of at
// the next full cycle. It also asks for a full cycle when the server says so
// or when events may have been missed (a stream that ended and was opened
// again), notes who made each remote change (OriginTracker), and records when
// the stream last delivered a line (SseHealth), from which the sync thread
// chooses how long it may wait between full cycles.
//
// No status, network error or bad line ends the thread: each leads to a wait
// and a new connection. Waits double from 2 s up to 60 s while connections
// fail, are 300 s after a 404 (a server without an event stream), and 1 s
// after a stream that was open and ended. A 401 or 403 with a password
// sign-in signs in again and reconnects at once, but only once in a row: a
// stream refused again right after a good sign-in waits like a failure, so a
// server that refuses the stream whatever the credential is not hammered.
//
// The transfer has no total time limit (it would cut a healthy stream): a
// connect limit, and a stream on which nothing arrives for 90 s is dropped.
// Only http and https are spoken and redirects are not followed. A line is
// read up to 64 KiB; a longer one is dropped with a warning, so an endless
// line costs bounded memory. Event paths that are absolute, hold a ".." or
// "." segment, a backslash or NUL, or are not valid UTF-8 are dropped with a
// warning. Log lines never carry the credential.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "desktop-services/sync/origin_tracker.hpp"
#include "desktop-services/sync/runtime.hpp"
#include "server-common/space/conditional.hpp"

namespace tw::desktop::sync {

// When the remote event stream last delivered a line. Healthy while that was
// less than 45 s ago. Safe for concurrent use; shared by the event thread and
// the sync thread.
class SseHealth {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kFresh{45};

    void record_receipt() { record_receipt_at(Clock::now()); }
    void record_receipt_at(Clock::time_point at);
    void mark_unhealthy();
    bool healthy_at(Clock::time_point now) const;

  private:
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> last_;
};

namespace remote_events {

// What the thread is given and owns.
struct RemoteEventsConfig {
    std::optional<common::space::AuthCredential> credential;  // replaced after a new sign-in
    std::string remote_url;                                   // without trailing '/'
    std::string label;                                        // shown as "[sync:{label}]"
    // User name and password for a new sign-in after a 401 or 403; only for
    // the password sign-in method.
    std::optional<common::space::ReAuthInfo> reauth;
};

// The waits and the sign-in of the thread, replaceable by tests.
struct Options {
    // Waits `duration` unless the flag is set first.
    std::function<void(std::chrono::milliseconds duration, const std::atomic<bool>& stop)> sleep;
    // Form sign-in at the URL: the session token or the error text.
    std::function<std::expected<std::string, std::string>(
        std::string_view url, std::string_view username, std::string_view password)>
        authenticate;
    std::chrono::milliseconds connect_timeout{10000};
    // A stream on which no byte arrives for this long is dropped.
    std::chrono::seconds silence_limit{90};
    std::size_t max_line_bytes = 64 * 1024;

    // sleep_interruptible and the remote client's form sign-in.
    static Options standard();
};

enum class Outcome {
    Ended,         // the stream was open and ended, or the stop flag was seen
    NotFound,      // 404
    Unauthorized,  // 401 or 403
    Failed,        // no answer, or another status
};

// Where one connection reports what it reads.
struct Sinks {
    DirtyQueue& queue;
    OriginTracker& origins;
    SseHealth& health;
    const std::atomic<bool>& stop;
};

// One connection attempt: GET "{remote}/.events" with "Accept:
// text/event-stream" and the credential, then, on 200, reads the stream line
// by line until it ends or the stop flag is set (seen within about a second,
// also while the stream is silent). With `reconnect` set a 200 first asks the
// queue for a full cycle: events sent while no stream was open are lost.
Outcome connect_and_stream(const RemoteEventsConfig& config, const Sinks& sinks, bool reconnect,
                           const Options& options);

// Handles one line of the stream, as connect_and_stream does: every line is a
// sign of life; "data: " lines carry one event each (other lines, and events
// that are not valid, are ignored).
void handle_line(std::string_view line, const Sinks& sinks, std::string_view label);

// Returns when `duration` has passed or `stop` is set, whichever comes
// first, looking at the flag at least every 250 ms.
void sleep_interruptible(std::chrono::milliseconds duration, const std::atomic<bool>& stop);

// The thread's loop, on the calling thread: connects, waits and reconnects
// until `stop` is set, then marks the stream unhealthy.
void run(RemoteEventsConfig config, const Sinks& sinks, const Options& options);

// Starts the "sync-remote-events" thread running `run`; the thread holds the
// shared objects until it ends. It ends within about a second of `stop`
// being set, in a wait, while connecting and while a stream is open; a new
// sign-in in progress finishes first (within its own time limit). Error
// "failed to spawn remote events thread" when no thread can be created.
std::expected<std::thread, std::string> spawn_remote_events(RemoteEventsConfig config,
                                                            std::shared_ptr<DirtyQueue> queue,
                                                            std::shared_ptr<OriginTracker> origins,
                                                            std::shared_ptr<SseHealth> health,
                                                            std::shared_ptr<std::atomic<bool>> stop,
                                                            Options options = Options::standard());

}  // namespace remote_events

}  // namespace tw::desktop::sync
