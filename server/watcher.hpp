// File watcher of a space: file-system notifications for the space folder
// become debounced, attributed change events (`FsEvent`) on a broadcast
// channel read by the event streams of clients, the history engine and the
// sync bridge.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "server/async/channels.hpp"
#include "server/platform/fs_watch.hpp"

namespace tw::common::space {
class DiskSpacePrimitives;
}

namespace tw::server {

class FsGuard;

enum class FsAction { Change, Delete, Resync };

// "change", "delete" or "resync".
std::string_view fs_action_name(FsAction action);

// The content revision of a file after a change.
struct EventRevision {
    std::string algorithm = "sha256";
    std::string hash;  // lowercase hexadecimal SHA-256 of the content
    std::int64_t size = 0;
    std::int64_t lastModified = 0;  // ms since the Unix epoch

    bool operator==(const EventRevision&) const = default;
};

enum class EventOriginKind { User, External };

// Who made a change: a client of this server (`User`) or anything else.
struct EventOrigin {
    std::optional<std::string> displayName;
    // Kept for the history engine's attribution; never written to JSON.
    std::optional<std::string> email;
    std::optional<std::string> clientId;
    std::optional<std::string> source;
    EventOriginKind kind = EventOriginKind::External;

    bool operator==(const EventOrigin&) const = default;
};

// One file change of a space.
struct FsEvent {
    std::string name;  // space-relative, '/'-separated; empty for a resync
    FsAction action = FsAction::Change;
    std::int64_t lastModified = 0;  // of the file for "change"; 0 otherwise
    std::optional<EventRevision> revision;
    std::optional<EventOrigin> origin;

    // {"name":"","action":"resync","lastModified":0}: tells clients to re-list
    // the space.
    static FsEvent resync();

    bool operator==(const FsEvent&) const = default;
};

// JSON objects with the keys in wire order; absent optional keys are omitted
// and the origin's e-mail is never written.
nlohmann::ordered_json to_json(const EventRevision& revision);
nlohmann::ordered_json to_json(const EventOrigin& origin);
nlohmann::ordered_json to_json(const FsEvent& event);
// Compact JSON text of an event, as sent on the event stream.
std::string to_json_text(const FsEvent& event);

// The file-event channel. Its strong handles are the senders (held by the
// server state and whoever was given a copy); the watcher thread keeps only
// a weak one, so the channel closes when the space's state is dropped.
using FsEventChannel = async::BroadcastChannel<FsEvent>;
using FsEventSender = std::shared_ptr<FsEventChannel>;
using WeakFsEventSender = std::weak_ptr<FsEventChannel>;

// How the space folder is watched: native notifications, a polling scanner,
// or not at all.
struct WatchMode {
    enum class Kind { Auto, Poll, Off };

    static constexpr std::chrono::seconds kDefaultPollInterval{30};

    Kind kind = Kind::Auto;
    std::chrono::milliseconds poll_interval = kDefaultPollInterval;  // Poll only

    // From TW_FS_WATCH ("auto", "poll", "off"; unset: auto; anything else:
    // auto after the warning "Unknown TW_FS_WATCH value {}, using auto") and,
    // for "poll", TW_FS_POLL_INTERVAL (whole seconds, white space trimmed, a
    // leading "+" accepted; unset: 30; unparsable or 0: 30 after the warning
    // "Invalid TW_FS_POLL_INTERVAL {}, using 30s").
    static WatchMode from_env();
    // The same rules over given values (absent = unset).
    static WatchMode from_values(const std::optional<std::string>& watch,
                                 const std::optional<std::string>& interval);

    bool operator==(const WatchMode&) const = default;
};

// The timing of the debounce thread. Defaults are the production values;
// tests shorten them.
struct WatcherTimings {
    // A path is published once it has been quiet this long.
    std::chrono::milliseconds quiet{75};
    // Wait for the next notification while paths are pending.
    std::chrono::milliseconds tick{25};
    // Wait while nothing is pending; also the longest the thread takes to
    // notice that the event channel has no sender any more.
    std::chrono::milliseconds idle_wait{30000};
};

// More events than this in one flush are published as one resync.
inline constexpr std::size_t kMaxEventsPerFlush = 20;

// The queue between the notification handler and the debounce thread:
// absolute paths, or a request to rescan everything. Unbounded; pushing never
// blocks. When a watch is attached, the receiving thread drives it while it
// waits (the watch's notifications arrive on that thread through the
// handler), so watching costs no thread of its own.
class RawPathQueue {
  public:
    struct Item {
        std::filesystem::path path;
        bool rescan = false;  // notifications were lost: tell clients to re-list
        // When the notification arrived; stamped by push when left empty, so
        // a burst delivered at once stays together however late it is read.
        std::chrono::steady_clock::time_point at{};
    };
    enum class Status { Received, TimedOut, Closed };

    RawPathQueue() = default;
    RawPathQueue(const RawPathQueue&) = delete;
    RawPathQueue& operator=(const RawPathQueue&) = delete;

    // From any thread; ignored once closed.
    void push(Item item);
    // Ends the queue: the receiver gets what is queued, then Closed. From any
    // thread; a receiver waiting in the attached watch is woken at once.
    void close();
    // The watch to drive while waiting, set and cleared by the receiving
    // thread. Once cleared, close() no longer touches the watch, so the
    // receiving thread may destroy it.
    void attach(platform::FsWatch* watch);

    // Waits up to `timeout` for one item.
    Status receive(std::chrono::milliseconds timeout, Item& out);
    // One item already queued, without waiting or driving the watch.
    bool try_receive(Item& out);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Item> items_;
    bool closed_ = false;
    platform::FsWatch* watch_ = nullptr;
};

// The handler given to the native or polling watch: puts the paths of every
// notification other than a mere access on the queue, in order, and logs
// watcher errors as "fs watcher error: {}", at most once per 30 seconds.
platform::ChangeHandler make_notification_handler(std::shared_ptr<RawPathQueue> queue);

// The body of the "tw-fs-watcher" thread: collects changed paths, waits
// until each has been quiet for `timings.quiet`, turns them into attributed
// events and publishes them. Paths outside `root`, paths with a component
// that begins with "." or is not valid UTF-8, folders, names without
// extension and names the space's ignore patterns exclude produce no event;
// more than 20 events in one flush become one resync. Returns when the event
// channel has no sender left (checked at every wake-up) or the queue closes.
void debounce_loop(const std::filesystem::path& root, common::space::DiskSpacePrimitives& storage,
                   RawPathQueue& raw, const WeakFsEventSender& events,
                   const std::shared_ptr<FsGuard>& guard, const WatcherTimings& timings = {});

// A started watcher: the strong sender for the server state, and a future
// that becomes ready once the "tw-fs-watcher" thread has released the watch,
// the storage and its FsGuard handle. The thread also ends by itself once
// every sender is gone, within the idle wait.
//
// The started watcher owns the thread: stop() (and the destructor, and a
// move assignment over it) closes the thread's queue, which wakes it at once,
// and joins it. Not copyable; one thread at a time. Events still pending in
// the quiet window when it stops are discarded.
class StartedWatcher {
  public:
    // How long stop() waits for the thread by default.
    static constexpr std::chrono::seconds kStopWait{5};

    StartedWatcher() = default;
    StartedWatcher(FsEventSender events, std::shared_future<void> ended,
                   std::shared_ptr<RawPathQueue> queue, std::thread thread);
    ~StartedWatcher();
    StartedWatcher(StartedWatcher&&) noexcept = default;
    StartedWatcher& operator=(StartedWatcher&& other) noexcept;
    StartedWatcher(const StartedWatcher&) = delete;
    StartedWatcher& operator=(const StartedWatcher&) = delete;

    // Ends the thread and waits at most `wait` for it: when it ended, joins
    // it; otherwise logs the warning "tw-fs-watcher thread did not end within
    // {}ms of its stop; leaving it" and lets it finish on its own. The sender
    // stays usable (nothing is published on it any more). Idempotent; never
    // call it from the thread itself.
    void stop(std::chrono::milliseconds wait = kStopWait) noexcept;

    FsEventSender events;
    std::shared_future<void> ended;

  private:
    std::shared_ptr<RawPathQueue> queue_;
    std::thread thread_;
};

// Starts watching the space folder: nothing for `Off`; otherwise canonicalises
// the folder, builds its folder storage with the ignore patterns, creates the
// event channel, starts the native or polling watch and the debounce thread.
// Every failure logs one warning ("Not starting fs watcher: {}", "Not
// starting poll watcher: {}", ...) and returns nothing; there is no fallback
// from the native watch to polling.
std::optional<StartedWatcher> start_watcher(const std::filesystem::path& folder,
                                            const std::optional<std::string>& ignore,
                                            const WatchMode& mode, std::shared_ptr<FsGuard> guard,
                                            const WatcherTimings& timings = {});

}  // namespace tw::server
