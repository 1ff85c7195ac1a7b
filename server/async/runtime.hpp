// The backend's one asynchronous runtime: a fixed set of worker threads, each
// running its own single-threaded io_context (sockets, timers, coroutines),
// the blocking pool for disk, git and other short blocking work, and the
// long-wait pool for child processes and evaluations that wait long, both
// attached to every one of those io_contexts (see blocking.hpp and
// long_waits.hpp).
//
// A task spawned on one io_context stays on its worker for its whole life, so
// its coroutine never migrates and needs no strand; spreading connections and
// tasks over the workers (next()) scales with the number of cores where one
// io_context shared by several threads does not. A task must not block its
// worker: blocking work goes to the pool through run_blocking.
//
// The Runtime owns its threads and its pools: stop (also run by the
// destructor) stops every io_context, so every task is abandoned at its next
// suspension point, joins the workers, then waits for blocking work already
// queued or running and joins the pools' threads.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/async/blocking.hpp"
#include "server/async/long_waits.hpp"

namespace tw::server::async {

// The number of cores this process may run on: the CPUs of its affinity mask,
// lowered to the CPU quota of its control group (cgroup v2 "cpu.max" or v1
// "cpu.cfs_quota_us" / "cpu.cfs_period_us", rounded up), at least 1. Falls
// back to the hardware thread count where neither can be read.
std::size_t usable_cores();

// The whole cores a CPU quota allows: `quota` microseconds of CPU time per
// `period`, rounded up; nullopt for no limit (a quota that is not positive).
std::optional<std::size_t> cores_of_quota(std::int64_t quota, std::int64_t period);

struct RuntimeOptions {
    // Worker threads; 0 picks usable_cores() (at least 2).
    std::size_t workers = 0;
    // Threads are named "{name}-{index}" (cut to the 15 bytes Linux keeps).
    std::string name = "tw-io";
    std::size_t blocking_threads = BlockingPool::kDefaultThreads;
    std::size_t long_wait_threads = BlockingPool::kDefaultThreads;
};

class Runtime {
  public:
    // Starts the workers and the blocking pool. Throws std::system_error when
    // a thread cannot be created.
    explicit Runtime(RuntimeOptions options = {});
    // The same, with the failure as a value.
    static std::expected<std::unique_ptr<Runtime>, std::string> build(RuntimeOptions options = {});

    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    std::size_t size() const { return contexts_.size(); }
    boost::asio::io_context& at(std::size_t index) { return *contexts_[index]; }
    // The io_contexts in turn, for spreading new connections and tasks.
    boost::asio::io_context& next();
    // The executor of next(): where to spawn a new long-lived task.
    boost::asio::io_context::executor_type executor() { return next().get_executor(); }

    BlockingPool& blocking() { return *blocking_; }
    BlockingPool& long_waits() { return *long_waits_; }

    // Stops the io_contexts (pending handlers are not run), joins the workers,
    // then drains and joins the blocking pool. Idempotent; must not be called
    // from a worker thread.
    void stop();

  private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    // Declared before the pool: the pool's jobs hold work on the contexts,
    // so the pool is joined before the contexts go.
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::unique_ptr<BlockingPool> blocking_;
    std::unique_ptr<BlockingPool> long_waits_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
    bool stopped_ = false;
};

}  // namespace tw::server::async
