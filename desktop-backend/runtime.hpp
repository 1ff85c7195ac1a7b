// The backend's one asynchronous runtime: an Asio I/O context (sockets,
// timers, coroutines) run by a fixed set of worker threads, plus the process's
// blocking pool for disk, git, child-process and other blocking work.
//
// The Runtime owns its threads: `shutdown` (also run by the destructor) stops
// the I/O context, so every task is abandoned at its next suspension point,
// joins the workers, then waits for blocking work already queued or running
// and joins the pool's threads.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "server/blocking.hpp"

namespace tw::backend {

class Runtime {
public:
    // Starts `workers` worker threads (0: one per hardware thread, at least
    // two) and the blocking pool. Fails with the cause when a thread cannot
    // be created.
    static std::expected<std::unique_ptr<Runtime>, std::string> build(std::size_t workers = 0);

    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context() { return context_; }
    boost::asio::io_context::executor_type executor() { return context_.get_executor(); }
    std::size_t worker_count() const { return workers_.size(); }

    // Stops the I/O context, joins the workers, then drains and joins the
    // blocking pool. Idempotent; must not be called from a worker thread.
    void shutdown();

private:
    Runtime();

    boost::asio::io_context context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running_;
    std::vector<std::thread> workers_;
    std::unique_ptr<server::BlockingPool> blocking_;
};

}  // namespace tw::backend
