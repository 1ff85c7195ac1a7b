#include "server/async/runtime.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

namespace tw::server::async {

Runtime::Runtime(RuntimeOptions options) {
    std::size_t workers = options.workers;
    if (workers == 0) workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    blocking_ = std::make_unique<BlockingPool>(options.blocking_threads);
    long_waits_ = std::make_unique<BlockingPool>(options.long_wait_threads);
    for (std::size_t i = 0; i < workers; ++i) {
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        attach_blocking_pool(*contexts_.back(), *blocking_);
        attach_long_wait_pool(*contexts_.back(), *long_waits_);
        guards_.emplace_back(contexts_.back()->get_executor());
    }
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            threads_.emplace_back([this, i, thread_name = options.name + "-" + std::to_string(i)] {
                pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
                detail::set_worker_blocking_pool(blocking_.get());
                for (;;) {
                    try {
                        contexts_[i]->run();
                        break;
                    } catch (const std::exception& e) {
                        // A task that throws past its own handler must not
                        // take the worker down with it.
                        spdlog::error("[runtime] task on {} failed: {}", thread_name, e.what());
                    }
                }
            });
        }
    } catch (...) {
        stop();
        throw;
    }
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build(RuntimeOptions options) {
    try {
        return std::make_unique<Runtime>(std::move(options));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

Runtime::~Runtime() { stop(); }

boost::asio::io_context& Runtime::next() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Runtime::stop() {
    if (stopped_) return;
    stopped_ = true;
    for (auto& guard : guards_) guard.reset();
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
    long_waits_.reset();
    blocking_.reset();
}

}  // namespace tw::server::async
