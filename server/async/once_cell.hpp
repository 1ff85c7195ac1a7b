// A value computed at most once by an asynchronous job, shared by every task
// that asks for it.
//
// OnceCell<T>: the first task that calls get_or_init runs the job; tasks that
// call it meanwhile wait, without holding a thread, until the job has stored
// its value, and every later call returns the stored value at once. A job
// whose task is destroyed before it completes (its request was abandoned)
// leaves the cell empty and wakes the waiters, one of which runs the job
// again, so no caller waits for a job that no longer runs. Safe for use from
// any thread and any executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "server/async/channels.hpp"

namespace tw::server::async {

template <class T>
class OnceCell {
  public:
    OnceCell() = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    // The stored value, if the job has completed.
    std::optional<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    // The stored value; runs `init` (a callable returning awaitable<T>) when
    // no value is stored and no other task is running it.
    template <class Init>
    boost::asio::awaitable<T> get_or_init(Init init) {
        for (;;) {
            WatchReceiver<int> settled = done_.subscribe();
            bool run = false;
            std::optional<T> ready;
            {
                std::lock_guard lock(mutex_);
                if (value_) {
                    ready = value_;
                } else if (!running_) {
                    running_ = true;
                    run = true;
                }
            }
            if (ready) co_return std::move(*ready);
            if (!run) {
                // Woken when the job stores its value or is abandoned.
                auto changed = co_await settled.changed();
                (void)changed;
                continue;
            }
            Abandon abandon{this};
            T value = co_await init();
            {
                std::lock_guard lock(mutex_);
                value_ = value;
                running_ = false;
            }
            abandon.cell = nullptr;
            done_.send(0);
            co_return value;
        }
    }

  private:
    // Clears the running mark of a job whose task ends without a value.
    struct Abandon {
        OnceCell* cell;
        ~Abandon() {
            if (cell == nullptr) return;
            {
                std::lock_guard lock(cell->mutex_);
                cell->running_ = false;
            }
            cell->done_.send(0);
        }
    };

    mutable std::mutex mutex_;
    std::optional<T> value_;
    bool running_ = false;
    WatchChannel<int> done_;
};

}  // namespace tw::server::async
