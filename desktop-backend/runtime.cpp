/*
 * Runs one io_context on a set of worker threads and owns a blocking pool beside it. A work guard
 * keeps idle workers inside run() until shutdown(), which the destructor also calls; a build()
 * that fails halfway thus stops the threads it had already started.
 */
#include "desktop-backend/runtime.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include <spdlog/spdlog.h>

namespace tw::backend {

Runtime::Runtime() : keep_running_(boost::asio::make_work_guard(context_)) {}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build(std::size_t workers) {
    // hardware_concurrency() may report 0, so at least 2 are used: 0 or 1 gives 2, 8 gives 8.
    if (workers == 0) workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    std::unique_ptr<Runtime> runtime(new Runtime());
    try {
        runtime->blocking_ = std::make_unique<server::BlockingPool>();
        runtime->workers_.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i) {
            runtime->workers_.emplace_back([context = &runtime->context_] {
                for (;;) {
                    try {
                        context->run();
                        return;
                    } catch (const std::exception& e) {
                        // A task that throws past its own handler must not
                        // take the worker down with it.
                        spdlog::error("task failed: {}", e.what());
                    }
                }
            });
        }
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return runtime;
}

Runtime::~Runtime() { shutdown(); }

// Joining before the pool is released lets handlers still running finish with it; queued ones are
// abandoned. Must not be called from a worker, which cannot join itself.
void Runtime::shutdown() {
    keep_running_.reset();
    context_.stop();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    workers_.clear();
    blocking_.reset();
}

}  // namespace tw::backend
