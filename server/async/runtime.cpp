/*
 * Sizes and runs a set of worker threads, each driving its own io_context, with two blocking pools
 * shared by them all. The worker count comes from the options or from the affinity mask and
 * control group quotas. The constructor attaches both pools to a context before a thread runs it,
 * and next() then hands the contexts out in turn. Teardown goes through stop(), whether from the
 * destructor, a caller or a constructor that failed midway.
 */
#include "server/async/runtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>

namespace tw::server::async {

namespace {

std::optional<std::string> first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// Accepts text only when stoll consumes it whole: "12x" stops after two characters and gives
// nullopt, as does "max", on which stoll throws.
std::optional<std::int64_t> number(const std::string& text) {
    try {
        std::size_t used = 0;
        const long long value = std::stoll(text, &used);
        if (used != text.size()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The tightest CPU quota on the way from the process's control group up to
// the root of its hierarchy (v2 first, then v1's cpu controller).
std::optional<std::size_t> cgroup_cores() {
    std::ifstream groups("/proc/self/cgroup");
    std::optional<std::size_t> cores;
    auto tighten = [&](std::optional<std::size_t> limit) {
        if (limit && (!cores || *limit < *cores)) cores = limit;
    };
    for (std::string line; std::getline(groups, line);) {
        // "{id}:{controllers}:{path}"
        const auto first = line.find(':');
        // Without a first colon, first + 1 wraps to 0 and this search fails as well, so the check
        // below covers both cases.
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        // The v2 entry has id 0 and an empty controller list, as in "0::/a/b"; a v1 entry counts
        // only if "cpu" is one of its comma-separated names.
        const bool v2 = line.compare(0, first, "0") == 0 && controllers.empty();
        bool v1_cpu = false;
        std::stringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');) v1_cpu = v1_cpu || name == "cpu";
        if (!v2 && !v1_cpu) continue;
        // Every ancestor is read because a parent's quota also binds its children. "/a/b" is
        // followed by "/a" and then the empty path, which is the mount root and ends the loop.
        for (;;) {
            if (v2) {
                const std::string dir = "/sys/fs/cgroup" + path;
                if (auto max = first_line(dir + "/cpu.max")) {
                    std::istringstream fields(*max);
                    std::string quota, period;
                    fields >> quota >> period;
                    auto q = number(quota);
                    auto p = number(period);
                    // An unlimited group reads "max" here, which number() rejects, so it leaves
                    // the result unchanged.
                    if (q && p) tighten(cores_of_quota(*q, *p));
                }
            } else {
                const std::string dir = "/sys/fs/cgroup/cpu" + path;
                auto quota = first_line(dir + "/cpu.cfs_quota_us");
                auto period = first_line(dir + "/cpu.cfs_period_us");
                if (quota && period) {
                    auto q = number(*quota);
                    auto p = number(*period);
                    // A v1 quota of -1 means no limit; it parses, but cores_of_quota turns it into
                    // nullopt.
                    if (q && p) tighten(cores_of_quota(*q, *p));
                }
            }
            if (path.empty() || path == "/") break;
            path.resize(path.rfind('/'));
        }
    }
    return cores;
}

}  // namespace

std::optional<std::size_t> cores_of_quota(std::int64_t quota, std::int64_t period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    // Adding period - 1 rounds up: 150000 per 100000 gives 249999 / 100000 = 2, and any positive
    // quota gives at least 1.
    return static_cast<std::size_t>((quota + period - 1) / period);
}

std::size_t usable_cores() {
    std::size_t cores = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) cores = CPU_COUNT(&set);
    if (auto limit = cgroup_cores()) cores = std::min(cores, *limit);
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    return std::max<std::size_t>(1, cores);
}

Runtime::Runtime(RuntimeOptions options) {
    std::size_t workers = options.workers;
    if (workers == 0) workers = std::max<std::size_t>(2, usable_cores());
    blocking_ = std::make_unique<BlockingPool>(options.blocking_threads);
    long_waits_ = std::make_unique<BlockingPool>(options.long_wait_threads);
    for (std::size_t i = 0; i < workers; ++i) {
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        attach_blocking_pool(*contexts_.back(), *blocking_);
        attach_long_wait_pool(*contexts_.back(), *long_waits_);
        // The guard counts as outstanding work, so run() does not return while a worker has no
        // tasks.
        guards_.emplace_back(contexts_.back()->get_executor());
    }
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            threads_.emplace_back([this, i, thread_name = options.name + "-" + std::to_string(i)] {
                // Linux rejects a name longer than 15 bytes plus the terminator instead of cutting
                // it.
                pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
                detail::set_worker_blocking_pool(blocking_.get());
                for (;;) {
                    try {
                        // A normal return ends the worker. After an exception the loop calls run()
                        // again, which needs no restart() and goes on with the remaining handlers.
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
        // The destructor does not run when a constructor throws, and destroying a joinable
        // std::thread terminates the process, so the workers already started are joined here.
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
    // Relaxed order is enough because only the counter itself is shared. With three workers the
    // calls yield indexes 0, 1, 2, 0.
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Runtime::stop() {
    if (stopped_) return;
    stopped_ = true;
    for (auto& guard : guards_) guard.reset();
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
    // The pools go only after the workers are joined, since running tasks may still use them; the
    // contexts themselves stay alive until the members are destroyed.
    long_waits_.reset();
    blocking_.reset();
}

}  // namespace tw::server::async
