// Broadcast, watch and queue channels between threads and coroutines.
//
// BroadcastChannel<T>: a fixed-capacity fan-out queue. Every receiver sees
// every value sent after it subscribed, in order. A receiver that falls more
// than `capacity` values behind loses the oldest ones: its next receive
// reports "lagged by N" (N values were skipped) and it continues with the
// oldest value still retained. Sending never blocks and never fails; values
// sent while nobody listens are dropped.
//
// The channel object itself is the sending side. Hold it in a shared_ptr:
// copies of that pointer are further senders, and a weak_ptr is a weak sender
// (a watcher thread can notice that the server state dropped the channel).
// When the last sender goes the channel closes: receivers drain what is
// retained and then get Closed. Receivers keep only the channel's buffer
// alive, never the senders.
//
// WatchChannel<T>: the latest value plus change notification. Receivers read
// the current value and wait until a newer one is sent; when the channel
// object goes away, waiting receivers get Closed. The server's shutdown
// signal is a WatchChannel<std::monostate>: firing it (send) or dropping it
// ends every wait.
//
// Queue<T> (make_queue): an unbounded first-in-first-out queue with one
// sending side and one receiving side, the supervisor's command queue. Sending
// never waits. Once the sender is gone the receiver still gets every value
// queued before, then learns that the queue is closed; once the receiver is
// gone, sending fails so the sender can tell. make_bounded_queue(n) makes one
// that holds at most n values: sending to a full queue drops the value and
// fails, still without waiting (a slow receiver never stalls the sender).
//
// Receivers wait either by co_await on any Asio executor (recv / changed; the
// waits support Asio's per-operation cancellation, so they can be combined
// with timers through awaitable operators) or, on plain threads, with a
// blocking wait with a time-out (recv_for / changed_for). All operations are
// safe from any thread; one receiver object is used by one task at a time.
// A receiver may outlive the io_context it waited on; a wait that is still
// pending, though, is resumed on its io_context, so channels are closed (the
// state dropped) before the runtime that waits on them stops.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tw::server::async {

struct RecvError {
    enum class Kind {
        Lagged,   // `missed` values were dropped before this receiver saw them
        Closed,   // every sender is gone and nothing is left to receive
        Empty,    // nothing available right now (try_recv only)
        Timeout,  // nothing arrived within the time-out (recv_for / changed_for)
    };
    Kind kind;
    std::uint64_t missed = 0;

    // "lagged by N", "channel closed", "channel empty", "timed out".
    std::string message() const;
    bool operator==(const RecvError&) const = default;
};

namespace detail {

// Wakes one waiting coroutine from any thread. A ring that arrives while
// nobody waits is kept (at most one), so a ring between a failed check and
// the following wait is never lost.
class Doorbell {
  public:
    explicit Doorbell(boost::asio::any_io_executor executor);
    ~Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    const boost::asio::any_io_executor& executor() const { return executor_; }
    void ring();
    // Completes at the next ring (or at once when a ring is pending).
    boost::asio::awaitable<void> wait();

  private:
    struct Impl;
    boost::asio::any_io_executor executor_;
    std::unique_ptr<Impl> impl_;
};

// The set of doorbells and the condition variable of one channel; owned by
// the channel's shared core and used under the core's mutex.
class Waiters {
  public:
    void add(const std::shared_ptr<Doorbell>& bell) { bells_.push_back(bell); }
    void remove(const Doorbell* bell) {
        std::erase_if(bells_, [&](const std::weak_ptr<Doorbell>& w) {
            auto s = w.lock();
            return !s || s.get() == bell;
        });
    }
    // Collects the live doorbells to ring after the lock is released.
    std::vector<std::shared_ptr<Doorbell>> take_live() {
        std::vector<std::shared_ptr<Doorbell>> out;
        out.reserve(bells_.size());
        for (auto& w : bells_)
            if (auto s = w.lock()) out.push_back(std::move(s));
        return out;
    }
    std::condition_variable cv;

  private:
    std::vector<std::weak_ptr<Doorbell>> bells_;
};

inline void ring_all(const std::vector<std::shared_ptr<Doorbell>>& bells) {
    for (const auto& b : bells) b->ring();
}

// Waits for the receiver's doorbell. The doorbell is created on the executor
// of the first wait (and again if the receiver moves to another executor);
// that first call returns at once so the caller checks the channel again: a
// value sent before the doorbell was registered would otherwise be missed.
template <class Core>
boost::asio::awaitable<void> wait_on_bell(const std::shared_ptr<Core>& core,
                                          std::shared_ptr<Doorbell>& bell) {
    auto executor = co_await boost::asio::this_coro::executor;
    if (!bell || bell->executor() != executor) {
        auto created = std::make_shared<Doorbell>(executor);
        {
            std::lock_guard lock(core->mutex);
            if (bell) core->waiters.remove(bell.get());
            core->waiters.add(created);
        }
        bell = std::move(created);
        co_return;
    }
    co_await bell->wait();
}

template <class Rep, class Period>
std::chrono::steady_clock::time_point deadline_after(std::chrono::duration<Rep, Period> timeout) {
    return std::chrono::steady_clock::now() +
           std::chrono::ceil<std::chrono::steady_clock::duration>(timeout);
}

// Calls `attempt` with the core's mutex held until it yields a value or an
// error other than Empty, sleeping on the core's condition variable in
// between; Timeout once `deadline` passes with nothing there.
template <class Core, class Attempt>
auto receive_until(Core& core, std::chrono::steady_clock::time_point deadline, Attempt attempt)
    -> decltype(attempt()) {
    std::unique_lock lock(core.mutex);
    for (;;) {
        auto r = attempt();
        if (r || r.error().kind != RecvError::Kind::Empty) return r;
        if (core.waiters.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            r = attempt();
            if (r || r.error().kind != RecvError::Kind::Empty) return r;
            return std::unexpected(RecvError{RecvError::Kind::Timeout});
        }
    }
}

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastChannel {
  public:
    explicit BroadcastChannel(std::size_t capacity)
        : core_(std::make_shared<Core>(capacity == 0 ? 1 : capacity)) {}
    ~BroadcastChannel() {
        std::vector<std::shared_ptr<detail::Doorbell>> bells;
        {
            std::lock_guard lock(core_->mutex);
            core_->closed = true;
            bells = core_->waiters.take_live();
        }
        core_->waiters.cv.notify_all();
        detail::ring_all(bells);
    }
    BroadcastChannel(const BroadcastChannel&) = delete;
    BroadcastChannel& operator=(const BroadcastChannel&) = delete;

    std::size_t capacity() const { return core_->capacity; }

    // Publishes a value to every current receiver; returns how many there
    // were (0: the value was dropped).
    std::size_t send(T value) {
        std::vector<std::shared_ptr<detail::Doorbell>> bells;
        std::size_t receivers;
        {
            std::lock_guard lock(core_->mutex);
            receivers = core_->receivers;
            if (receivers == 0) return 0;
            core_->values.push_back(std::move(value));
            ++core_->tail;
            if (core_->values.size() > core_->capacity) core_->values.pop_front();
            bells = core_->waiters.take_live();
        }
        core_->waiters.cv.notify_all();
        detail::ring_all(bells);
        return receivers;
    }

    // A receiver that sees every value sent from now on.
    BroadcastReceiver<T> subscribe() { return BroadcastReceiver<T>(core_); }

    std::size_t receiver_count() const {
        std::lock_guard lock(core_->mutex);
        return core_->receivers;
    }

  private:
    friend class BroadcastReceiver<T>;
    struct Core {
        explicit Core(std::size_t cap) : capacity(cap) {}
        const std::size_t capacity;
        mutable std::mutex mutex;
        std::deque<T> values;    // the newest `capacity` values
        std::uint64_t tail = 0;  // sequence number of the next value sent
        std::size_t receivers = 0;
        bool closed = false;
        detail::Waiters waiters;

        std::uint64_t head() const { return tail - values.size(); }
    };
    std::shared_ptr<Core> core_;
};

template <class T>
class BroadcastReceiver {
    using Core = typename BroadcastChannel<T>::Core;

  public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : core_(std::move(other.core_)), next_(other.next_), bell_(std::move(other.bell_)) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
            next_ = other.next_;
            bell_ = std::move(other.bell_);
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { release(); }

    // The next value without waiting: Empty when none is there yet.
    std::expected<T, RecvError> try_recv() {
        std::lock_guard lock(core_->mutex);
        return take_locked();
    }

    // Waits for the next value on the caller's executor.
    boost::asio::awaitable<std::expected<T, RecvError>> recv() {
        for (;;) {
            auto r = try_recv();
            if (r || r.error().kind != RecvError::Kind::Empty) co_return r;
            co_await detail::wait_on_bell(core_, bell_);
        }
    }

    // Blocks the calling thread for at most `timeout`.
    template <class Rep, class Period>
    std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
        return detail::receive_until(*core_, detail::deadline_after(timeout),
                                     [this] { return take_locked(); });
    }

  private:
    friend class BroadcastChannel<T>;
    explicit BroadcastReceiver(std::shared_ptr<Core> core) : core_(std::move(core)) {
        std::lock_guard lock(core_->mutex);
        ++core_->receivers;
        next_ = core_->tail;
    }

    std::expected<T, RecvError> take_locked() {
        auto& c = *core_;
        if (next_ < c.head()) {
            auto missed = c.head() - next_;
            next_ = c.head();
            return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
        }
        if (next_ < c.tail) {
            T value = c.values[static_cast<std::size_t>(next_ - c.head())];
            ++next_;
            return value;
        }
        return std::unexpected(
            RecvError{c.closed ? RecvError::Kind::Closed : RecvError::Kind::Empty});
    }

    void release() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        --core_->receivers;
        if (bell_) core_->waiters.remove(bell_.get());
        // With nobody left behind, retained values are no longer needed.
        if (core_->receivers == 0) core_->values.clear();
    }

    std::shared_ptr<Core> core_;
    std::uint64_t next_ = 0;
    std::shared_ptr<detail::Doorbell> bell_;
};

template <class T>
class WatchReceiver;

template <class T>
class WatchChannel {
  public:
    explicit WatchChannel(T initial = T{}) : core_(std::make_shared<Core>(std::move(initial))) {}
    ~WatchChannel() {
        std::vector<std::shared_ptr<detail::Doorbell>> bells;
        {
            std::lock_guard lock(core_->mutex);
            core_->closed = true;
            bells = core_->waiters.take_live();
        }
        core_->waiters.cv.notify_all();
        detail::ring_all(bells);
    }
    WatchChannel(const WatchChannel&) = delete;
    WatchChannel& operator=(const WatchChannel&) = delete;

    // Replaces the value and wakes every receiver (also when the value is
    // equal to the previous one).
    void send(T value) {
        std::vector<std::shared_ptr<detail::Doorbell>> bells;
        {
            std::lock_guard lock(core_->mutex);
            core_->value = std::move(value);
            ++core_->version;
            bells = core_->waiters.take_live();
        }
        core_->waiters.cv.notify_all();
        detail::ring_all(bells);
    }

    T current() const {
        std::lock_guard lock(core_->mutex);
        return core_->value;
    }

    // A receiver for which the current value counts as seen.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(core_); }

  private:
    friend class WatchReceiver<T>;
    struct Core {
        explicit Core(T v) : value(std::move(v)) {}
        mutable std::mutex mutex;
        T value;
        std::uint64_t version = 0;
        bool closed = false;
        detail::Waiters waiters;
    };
    std::shared_ptr<Core> core_;
};

template <class T>
class WatchReceiver {
    using Core = typename WatchChannel<T>::Core;

  public:
    // A copy has seen what the original has seen and waits on its own.
    WatchReceiver(const WatchReceiver& other) : core_(other.core_), seen_(other.seen_) {}
    WatchReceiver& operator=(const WatchReceiver& other) {
        if (this != &other) {
            release();
            core_ = other.core_;
            seen_ = other.seen_;
            bell_.reset();
        }
        return *this;
    }
    WatchReceiver(WatchReceiver&& other) noexcept = default;
    WatchReceiver& operator=(WatchReceiver&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
            seen_ = other.seen_;
            bell_ = std::move(other.bell_);
        }
        return *this;
    }
    ~WatchReceiver() { release(); }

    // The latest value; marks it as seen.
    T borrow_and_update() {
        std::lock_guard lock(core_->mutex);
        seen_ = core_->version;
        return core_->value;
    }
    // The latest value, without marking it seen.
    T current() const {
        std::lock_guard lock(core_->mutex);
        return core_->value;
    }
    // True when a value newer than the last one seen was sent.
    bool has_changed() const {
        std::lock_guard lock(core_->mutex);
        return core_->version != seen_;
    }
    bool is_closed() const {
        std::lock_guard lock(core_->mutex);
        return core_->closed;
    }

    // Completes when a value newer than the last seen one is sent (marking
    // it seen), or with Closed once the channel is gone.
    boost::asio::awaitable<std::expected<void, RecvError>> changed() {
        for (;;) {
            auto r = check();
            if (r || r.error().kind != RecvError::Kind::Empty) co_return r;
            co_await detail::wait_on_bell(core_, bell_);
        }
    }

    // Blocking form of changed(); Timeout when nothing changed in time.
    template <class Rep, class Period>
    std::expected<void, RecvError> changed_for(std::chrono::duration<Rep, Period> timeout) {
        return detail::receive_until(*core_, detail::deadline_after(timeout),
                                     [this] { return check_locked(); });
    }

  private:
    friend class WatchChannel<T>;
    explicit WatchReceiver(std::shared_ptr<Core> core) : core_(std::move(core)) {
        std::lock_guard lock(core_->mutex);
        seen_ = core_->version;
    }

    std::expected<void, RecvError> check() {
        std::lock_guard lock(core_->mutex);
        return check_locked();
    }
    std::expected<void, RecvError> check_locked() {
        if (core_->version != seen_) {
            seen_ = core_->version;
            return {};
        }
        return std::unexpected(
            RecvError{core_->closed ? RecvError::Kind::Closed : RecvError::Kind::Empty});
    }

    void release() {
        if (!core_ || !bell_) return;
        std::lock_guard lock(core_->mutex);
        core_->waiters.remove(bell_.get());
    }

    std::shared_ptr<Core> core_;
    std::uint64_t seen_ = 0;
    std::shared_ptr<detail::Doorbell> bell_;
};

template <class T>
class QueueReceiver;

namespace detail {

template <class T>
struct QueueCore {
    std::mutex mutex;
    std::deque<T> values;
    std::optional<std::size_t> capacity;  // none: unbounded
    bool sender_closed = false;
    bool receiver_closed = false;
    Waiters waiters;
};

}  // namespace detail

// The sending side of a queue. Move-only; releasing it (or its destruction)
// closes the queue for sending.
template <class T>
class QueueSender {
  public:
    QueueSender() = default;
    QueueSender(QueueSender&&) noexcept = default;
    QueueSender& operator=(QueueSender&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    QueueSender(const QueueSender&) = delete;
    QueueSender& operator=(const QueueSender&) = delete;
    ~QueueSender() { release(); }

    // Appends the value; false (and the value is dropped) when the receiving
    // side is gone, this sender was released or a bounded queue is full.
    bool send(T value) { return try_send(std::move(value)); }

    // The same as send; the name says at the call site that a full or closed
    // queue drops the value instead of waiting. Usable through a const sender
    // (it changes the queue, not the sender).
    bool try_send(T value) const {
        if (!core_) return false;
        std::vector<std::shared_ptr<detail::Doorbell>> bells;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->receiver_closed) return false;
            if (core_->capacity && core_->values.size() >= *core_->capacity) return false;
            core_->values.push_back(std::move(value));
            bells = core_->waiters.take_live();
        }
        core_->waiters.cv.notify_all();
        detail::ring_all(bells);
        return true;
    }

    // Closes the sending side now; the receiver drains what is queued.
    void release() {
        if (!core_) return;
        std::vector<std::shared_ptr<detail::Doorbell>> bells;
        {
            std::lock_guard lock(core_->mutex);
            core_->sender_closed = true;
            bells = core_->waiters.take_live();
        }
        core_->waiters.cv.notify_all();
        detail::ring_all(bells);
        core_.reset();
    }

  private:
    template <class U>
    friend struct Queue;
    explicit QueueSender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::QueueCore<T>> core_;
};

// The receiving side of a queue. Move-only; its destruction drops what is
// still queued and makes every later send fail.
template <class T>
class QueueReceiver {
  public:
    QueueReceiver() = default;
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
            bell_ = std::move(other.bell_);
        }
        return *this;
    }
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    ~QueueReceiver() { release(); }

    // The next value, or none once the sending side is gone and the queue is
    // empty. Resumes on the awaiting coroutine's executor; one receive at a
    // time.
    boost::asio::awaitable<std::optional<T>> receive() {
        if (!core_) co_return std::nullopt;
        for (;;) {
            {
                std::lock_guard lock(core_->mutex);
                if (!core_->values.empty()) {
                    std::optional<T> value(std::move(core_->values.front()));
                    core_->values.pop_front();
                    co_return value;
                }
                if (core_->sender_closed) co_return std::nullopt;
            }
            co_await detail::wait_on_bell(core_, bell_);
        }
    }

  private:
    template <class U>
    friend struct Queue;
    explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

    void release() {
        if (!core_) return;
        std::deque<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_closed = true;
            dropped.swap(core_->values);
            if (bell_) core_->waiters.remove(bell_.get());
        }
        core_.reset();
    }

    std::shared_ptr<detail::QueueCore<T>> core_;
    std::shared_ptr<detail::Doorbell> bell_;
};

// Both sides of a new, empty, open queue; `capacity` none: unbounded.
template <class T>
struct Queue {
    QueueSender<T> sender;
    QueueReceiver<T> receiver;

    static Queue make(std::optional<std::size_t> capacity = std::nullopt) {
        auto core = std::make_shared<detail::QueueCore<T>>();
        core->capacity = capacity;
        return Queue{QueueSender<T>(core), QueueReceiver<T>(core)};
    }
};

template <class T>
Queue<T> make_queue() {
    return Queue<T>::make();
}

// Both sides of a new, empty, open queue that holds at most `capacity` values
// (at least 1).
template <class T>
Queue<T> make_bounded_queue(std::size_t capacity) {
    return Queue<T>::make(capacity == 0 ? 1 : capacity);
}

// The server's shutdown signal: fired by send({}) or by dropping the channel.
using ShutdownSignal = WatchChannel<std::monostate>;
using ShutdownReceiver = WatchReceiver<std::monostate>;

}  // namespace tw::server::async
