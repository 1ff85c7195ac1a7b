// The asynchronous runtime of the HTTP servers: a fixed set of worker
// threads, each running its own single-threaded io_context. A connection
// lives on one worker for its whole life, so its coroutine never migrates and
// needs no strand; spreading connections over workers scales with the number
// of cores where one io_context shared by several threads does not.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tw::server::http {

class IoRuntime {
public:
    // `threads` == 0 picks the number of hardware threads (at least 1).
    // Threads are named "{name}-{index}".
    explicit IoRuntime(std::size_t threads = 0, std::string name = "tw-http");
    // Stops every io_context and joins the threads.
    ~IoRuntime();
    IoRuntime(const IoRuntime&) = delete;
    IoRuntime& operator=(const IoRuntime&) = delete;

    std::size_t size() const { return contexts_.size(); }
    boost::asio::io_context& at(std::size_t index) { return *contexts_[index]; }
    // The io_contexts in turn, for spreading new connections.
    boost::asio::io_context& next();

    // Stops the io_contexts (pending handlers are not run) and joins the
    // threads; called by the destructor. Idempotent.
    void stop();

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
    bool stopped_ = false;
};

}  // namespace tw::server::http
