#include "server/watcher.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server-common/ascii.hpp"
#include "server-common/space/disk.hpp"
#include "server-common/strict_json.hpp"
#include "server-common/types.hpp"
#include "server-common/unicode.hpp"
#include "server/fs_guard.hpp"
#include "server/state.hpp"

namespace tw::server {

std::string_view fs_action_name(FsAction action) {
    switch (action) {
        case FsAction::Change:
            return "change";
        case FsAction::Delete:
            return "delete";
        case FsAction::Resync:
            return "resync";
    }
    return "change";
}

FsEvent FsEvent::resync() { return FsEvent{"", FsAction::Resync, 0, std::nullopt, std::nullopt}; }

nlohmann::ordered_json to_json(const EventRevision& revision) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["algorithm"] = revision.algorithm;
    j["hash"] = revision.hash;
    j["size"] = revision.size;
    j["lastModified"] = revision.lastModified;
    return j;
}

nlohmann::ordered_json to_json(const EventOrigin& origin) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["kind"] = origin.kind == EventOriginKind::User ? "user" : "external";
    if (origin.displayName) j["displayName"] = *origin.displayName;
    if (origin.clientId) j["clientId"] = *origin.clientId;
    if (origin.source) j["source"] = *origin.source;
    return j;
}

nlohmann::ordered_json to_json(const FsEvent& event) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = event.name;
    j["action"] = fs_action_name(event.action);
    j["lastModified"] = event.lastModified;
    if (event.revision) j["revision"] = to_json(*event.revision);
    if (event.origin) j["origin"] = to_json(*event.origin);
    return j;
}

std::string to_json_text(const FsEvent& event) { return common::json::to_compact(to_json(event)); }

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How often a run-time watcher error may be logged.
constexpr std::chrono::seconds kErrorLogInterval{30};

// Longest poll interval taken: a larger value would overflow the clock.
constexpr std::chrono::seconds kMaxPollInterval{std::chrono::hours(24 * 365 * 100)};

// Unsigned decimal with an optional leading "+"; nothing on any other
// character, an empty value or overflow.
std::optional<std::uint64_t> parse_seconds(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The space name of an absolute path below the root: its components below
// the root joined with "/". None for a path outside the root, the root
// itself, or a path with a component that begins with "." (dot files, dot
// folders, temporary siblings of writes, "." and "..") or is not UTF-8.
std::optional<std::string> space_name(const fs::path& root, const fs::path& path) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return std::nullopt;
    }
    std::string name;
    for (; p != path.end(); ++p) {
        const std::string& component = p->native();
        if (component.empty()) continue;
        if (component.front() == '.' || !common::unicode::is_valid_utf8(component))
            return std::nullopt;
        if (!name.empty()) name.push_back('/');
        name += component;
    }
    if (name.empty()) return std::nullopt;
    return name;
}

EventOrigin user_origin(const ExpectedWrite& write) {
    EventOrigin origin;
    origin.kind = EventOriginKind::User;
    origin.displayName = write.actor.full_name ? write.actor.full_name : write.actor.user;
    origin.email = write.actor.email;
    origin.clientId = write.client_id;
    origin.source = write.source;
    return origin;
}

struct Collected {
    FsEvent event;
    std::optional<common::FileMeta> meta;
};

// Fills in the revision and origin of one event (see debounce_loop).
void attribute(Collected& item, common::space::DiskSpacePrimitives& storage, FsGuard* guard) {
    if (guard == nullptr) return;
    FsEvent& event = item.event;
    if (event.action == FsAction::Change) {
        auto hash = guard->hash_for(storage, event.name);
        if (!hash) return;
        event.revision =
            EventRevision{"sha256", *hash, item.meta ? item.meta->size : 0, event.lastModified};
        if (auto write = guard->lookup_expected_write(event.name, *hash)) {
            event.origin = user_origin(*write);
        } else {
            event.origin = EventOrigin{};  // external, no other field
        }
    } else if (event.action == FsAction::Delete) {
        auto latest = guard->latest_expected_write_for_path(event.name);
        if (!latest) return;
        const auto& [hash, write] = *latest;
        if (write.size && write.last_modified) {
            event.revision = EventRevision{"sha256", hash, *write.size, *write.last_modified};
        }
        event.origin = user_origin(write);
    }
}

}  // namespace

WatchMode WatchMode::from_values(const std::optional<std::string>& watch,
                                 const std::optional<std::string>& interval) {
    WatchMode mode;
    if (!watch || !common::unicode::is_valid_utf8(*watch)) return mode;
    if (*watch == "off") {
        mode.kind = Kind::Off;
        return mode;
    }
    if (*watch == "auto") return mode;
    if (*watch != "poll") {
        spdlog::warn("Unknown TW_FS_WATCH value {}, using auto",
                     common::ascii::debug_quoted(*watch));
        return mode;
    }
    mode.kind = Kind::Poll;
    mode.poll_interval = kDefaultPollInterval;
    if (!interval || !common::unicode::is_valid_utf8(*interval)) return mode;
    auto seconds = parse_seconds(common::unicode::trim_white_space(*interval));
    if (!seconds || *seconds == 0) {
        spdlog::warn("Invalid TW_FS_POLL_INTERVAL {}, using {}s",
                     common::ascii::debug_quoted(*interval), kDefaultPollInterval.count());
        return mode;
    }
    auto capped =
        std::min<std::uint64_t>(*seconds, static_cast<std::uint64_t>(kMaxPollInterval.count()));
    mode.poll_interval = std::chrono::seconds(static_cast<std::int64_t>(capped));
    return mode;
}

WatchMode WatchMode::from_env() {
    return from_values(env_value("TW_FS_WATCH"), env_value("TW_FS_POLL_INTERVAL"));
}

void RawPathQueue::push(Item item) {
    if (item.at == Clock::time_point{}) item.at = Clock::now();
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        items_.push_back(std::move(item));
    }
    cv_.notify_one();
}

void RawPathQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Under the lock: attach(nullptr), and so the watch's destruction,
        // waits for the wake.
        if (watch_ != nullptr) watch_->wake();
    }
    cv_.notify_all();
}

void RawPathQueue::attach(platform::FsWatch* watch) {
    std::lock_guard lock(mutex_);
    watch_ = watch;
}

RawPathQueue::Status RawPathQueue::receive(std::chrono::milliseconds timeout, Item& out) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!items_.empty()) {
            out = std::move(items_.front());
            items_.pop_front();
            return Status::Received;
        }
        if (closed_) return Status::Closed;
        const auto now = Clock::now();
        if (now >= deadline) return Status::TimedOut;
        if (auto* watch = watch_) {
            // The watch delivers on this thread, through the handler, into
            // this queue: drive it without holding the lock. Only this thread
            // clears watch_, so it stays valid meanwhile.
            lock.unlock();
            watch->pump(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
            lock.lock();
        } else {
            cv_.wait_until(lock, deadline);
        }
    }
}

bool RawPathQueue::try_receive(Item& out) {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
}

platform::ChangeHandler make_notification_handler(std::shared_ptr<RawPathQueue> queue) {
    struct State {
        std::mutex mutex;
        std::optional<Clock::time_point> last_logged;
    };
    auto state = std::make_shared<State>();
    return [queue = std::move(queue),
            state](std::expected<platform::Change, std::string>&& notification) {
        if (!notification) {
            std::lock_guard lock(state->mutex);
            const auto now = Clock::now();
            if (state->last_logged && now - *state->last_logged < kErrorLogInterval) return;
            spdlog::warn("fs watcher error: {}", notification.error());
            state->last_logged = now;
            return;
        }
        if (notification->kind == platform::ChangeKind::Access) return;
        if (notification->rescan) queue->push(RawPathQueue::Item{{}, true});
        for (auto& path : notification->paths)
            queue->push(RawPathQueue::Item{std::move(path), false});
    };
}

void debounce_loop(const fs::path& root, common::space::DiskSpacePrimitives& storage,
                   RawPathQueue& raw, const WeakFsEventSender& events,
                   const std::shared_ptr<FsGuard>& guard, const WatcherTimings& timings) {
    // Name → time of its last notification. The empty name, never a file's,
    // stands for a pending rescan, so that it too waits for the quiet window.
    std::unordered_map<std::string, Clock::time_point> pending;
    // No pending name is older than this: a newer notification only moves a
    // name's time forward. Lets a burst skip the scan of the whole map until
    // something can be ready.
    Clock::time_point oldest = Clock::time_point::max();
    for (;;) {
        // The thread lives only while somebody holds a sender; it keeps no
        // strong handle while it waits, so dropping the space's state closes
        // the channel at once and ends the thread at its next wake-up.
        if (events.expired()) return;

        RawPathQueue::Item item;
        auto status = raw.receive(pending.empty() ? timings.idle_wait : timings.tick, item);
        if (status == RawPathQueue::Status::Closed) return;
        if (status == RawPathQueue::Status::Received) {
            // Everything already queued is taken in before the quiet check,
            // so one delivery of the watch is judged as a whole.
            do {
                auto note = [&](const std::string& name) {
                    auto& last = pending[name];
                    last = std::max(last, item.at);
                };
                if (item.rescan) note(std::string());
                if (!item.path.empty()) {
                    if (auto name = space_name(root, item.path)) note(*name);
                }
                if (!pending.empty()) oldest = std::min(oldest, item.at);
            } while (raw.try_receive(item));
        }

        const auto now = Clock::now();
        if (pending.empty() || now - oldest < timings.quiet) continue;
        std::vector<std::string> ready;
        bool rescan = false;
        oldest = Clock::time_point::max();
        for (auto it = pending.begin(); it != pending.end();) {
            if (now - it->second >= timings.quiet) {
                if (it->first.empty()) {
                    rescan = true;
                } else {
                    ready.push_back(it->first);
                }
                it = pending.erase(it);
            } else {
                oldest = std::min(oldest, it->second);
                ++it;
            }
        }
        if (ready.empty() && !rescan) continue;

        auto sender = events.lock();
        if (!sender) return;
        if (rescan) {
            // Clients re-list the whole space, which covers the ready names.
            sender->send(FsEvent::resync());
            continue;
        }

        std::sort(ready.begin(), ready.end());
        const auto matcher = storage.gitignore_matcher();
        std::vector<Collected> collected;
        for (auto& name : ready) {
            if (matcher.is_ignored(name, false)) continue;
            auto meta = storage.get_file_meta_if_listable(name);
            if (meta) {
                if (!*meta) continue;  // a folder, no extension, other letter case
                std::int64_t modified = (*meta)->lastModified;
                collected.push_back(Collected{
                    FsEvent{std::move(name), FsAction::Change, modified, {}, {}}, **meta});
            } else if (meta.error().kind() == common::SpaceError::Kind::NotFound) {
                collected.push_back(
                    Collected{FsEvent{std::move(name), FsAction::Delete, 0, {}, {}}, std::nullopt});
            }
        }
        if (collected.size() > kMaxEventsPerFlush) {
            sender->send(FsEvent::resync());
            continue;
        }
        for (auto& item_ready : collected) {
            attribute(item_ready, storage, guard.get());
            sender->send(std::move(item_ready.event));
        }
    }
}

std::optional<StartedWatcher> start_watcher(const fs::path& folder,
                                            const std::optional<std::string>& ignore,
                                            const WatchMode& mode, std::shared_ptr<FsGuard> guard,
                                            const WatcherTimings& timings) {
    if (mode.kind == WatchMode::Kind::Off) return std::nullopt;

    std::error_code ec;
    fs::path root = fs::canonical(folder, ec);
    if (ec) {
        spdlog::warn("Not starting fs watcher, cannot canonicalize root: {}",
                     common::os_error_text(ec.value()));
        return std::nullopt;
    }
    auto storage = common::space::DiskSpacePrimitives::create(root, ignore.value_or(std::string()));
    if (!storage) {
        spdlog::warn("Not starting fs watcher, disk primitives failed: {}",
                     storage.error().message());
        return std::nullopt;
    }

    auto sender = std::make_shared<FsEventChannel>(kFsEventCapacity);
    auto queue = std::make_shared<RawPathQueue>();
    auto handler = make_notification_handler(queue);
    const bool native = mode.kind == WatchMode::Kind::Auto;
    const char* failure = native ? "Not starting fs watcher: {}" : "Not starting poll watcher: {}";
    auto made = native ? platform::make_native_watch(handler)
                       : platform::make_poll_watch(handler, mode.poll_interval);
    if (!made) {
        spdlog::warn(fmt::runtime(failure), made.error());
        return std::nullopt;
    }
    std::unique_ptr<platform::FsWatch> watch = std::move(*made);
    if (auto started = watch->watch(root); !started) {
        spdlog::warn(fmt::runtime(failure), started.error());
        return std::nullopt;
    }
    queue->attach(watch.get());

    std::promise<void> ended;
    std::shared_future<void> ended_future = ended.get_future().share();
    WeakFsEventSender weak = sender;
    std::thread thread;
    try {
        thread = std::thread([watch = std::move(watch), storage = std::move(*storage), queue, weak,
                              guard = std::move(guard), root, timings,
                              ended = std::move(ended)]() mutable {
            // Thread names hold 15 bytes; "tw-fs-watcher" fits.
            pthread_setname_np(pthread_self(), "tw-fs-watcher");
            try {
                debounce_loop(root, *storage, *queue, weak, guard, timings);
            } catch (const std::exception& e) {
                spdlog::error("tw-fs-watcher thread failed: {}", e.what());
            }
            // Paths still pending are discarded; the operating-system watch
            // ends here.
            queue->attach(nullptr);
            watch.reset();
            storage.reset();
            guard.reset();
            queue.reset();
            weak.reset();
            // Everything the thread held is released: ready now rather than at
            // thread exit, whose deferred result a process ending meanwhile
            // would report as leaked.
            ended.set_value();
        });
    } catch (const std::system_error& e) {
        spdlog::warn("Not starting fs watcher, cannot spawn thread: {}", e.what());
        return std::nullopt;
    }
    return StartedWatcher(std::move(sender), std::move(ended_future), std::move(queue),
                          std::move(thread));
}

StartedWatcher::StartedWatcher(FsEventSender events, std::shared_future<void> ended,
                               std::shared_ptr<RawPathQueue> queue, std::thread thread)
    : events(std::move(events)),
      ended(std::move(ended)),
      queue_(std::move(queue)),
      thread_(std::move(thread)) {}

StartedWatcher::~StartedWatcher() { stop(); }

StartedWatcher& StartedWatcher::operator=(StartedWatcher&& other) noexcept {
    if (this != &other) {
        stop();
        events = std::move(other.events);
        ended = std::move(other.ended);
        queue_ = std::move(other.queue_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void StartedWatcher::stop(std::chrono::milliseconds wait) noexcept {
    if (queue_) queue_->close();
    queue_.reset();
    if (!thread_.joinable()) return;
    if (ended.valid() && ended.wait_for(wait) != std::future_status::ready) {
        // A stop never hangs: the thread still ends on its own once its
        // current work is done and it finds the queue closed.
        spdlog::warn("tw-fs-watcher thread did not end within {}ms of its stop; leaving it",
                     wait.count());
        thread_.detach();
        return;
    }
    thread_.join();
}

}  // namespace tw::server
