/*
 * Runs one thread per io_context and hands the contexts out in turn. Contexts and their work
 * guards are built before any thread starts, and stop() releases the guards and stops the contexts
 * before it joins.
 */
#include "server/http/runtime.hpp"

#include <pthread.h>

#include <spdlog/spdlog.h>

namespace tw::server::http {

IoRuntime::IoRuntime(std::size_t threads, std::string name) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < threads; ++i) {
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        // Without the guard, run() would return as soon as its context had no work.
        guards_.emplace_back(contexts_.back()->get_executor());
    }
    // A separate loop, so contexts_ no longer grows while workers index it.
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this, i, thread_name = name + "-" + std::to_string(i)] {
            // Linux limits thread names to 15 characters.
            pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
            for (;;) {
                try {
                    // After a handler's exception run() may be entered again without restart(); a
                    // normal return ends the worker.
                    contexts_[i]->run();
                    break;
                } catch (const std::exception& e) {
                    // A handler that throws must not take the worker down.
                    spdlog::error("[http] worker task failed: {}", e.what());
                }
            }
        });
    }
}

IoRuntime::~IoRuntime() { stop(); }

boost::asio::io_context& IoRuntime::next() {
    // With 3 contexts, counts 0, 1, 2, 3 pick contexts 0, 1, 2, 0.
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoRuntime::stop() {
    if (stopped_) return;
    stopped_ = true;
    for (auto& g : guards_) g.reset();
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

}  // namespace tw::server::http
