/*
 * Raises the descriptor limit on request and runs a background loop that samples the process's CPU
 * time. raise_open_file_limit stands alone; the rest is one thread per QuietTrim, started by the
 * constructor and ended by the destructor through stop_ and wake_. mutex_ guards stop_ and trims_,
 * and the loop gives it up both while it waits and while it trims.
 */
#include "server-common/process_limits.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace tw::common {

std::expected<std::uint64_t, std::string> raise_open_file_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(std::strerror(errno));
    if (limit.rlim_cur != limit.rlim_max) {
        const rlim_t old = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            const int code = errno;
            limit.rlim_cur = old;
            return std::unexpected(std::strerror(code));
        }
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

namespace {

// User plus system time of the whole process since its start, so run() works with the difference
// between two calls.
std::chrono::microseconds cpu_time() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto micros = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

}  // namespace

QuietTrim::QuietTrim() : QuietTrim(Options{}) {}

QuietTrim::QuietTrim(Options options) : options_(options) {
    thread_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "tw-mem-trim");
        run();
    });
}

QuietTrim::~QuietTrim() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

std::uint64_t QuietTrim::trims() const {
    std::lock_guard lock(mutex_);
    return trims_;
}

void QuietTrim::run() {
    // With the defaults, 10,000 ms times 0.02 makes 200 ms of CPU time per period the bound.
    const auto busy = std::chrono::duration_cast<std::chrono::microseconds>(options_.period *
                                                                            options_.busy_share);
    auto last = cpu_time();
    int quiet = 0;
    bool trimmed = false;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (wake_.wait_for(lock, options_.period, [this] { return stop_; })) return;
        const auto now = cpu_time();
        const bool was_quiet = now - last < busy;
        last = now;
        if (!was_quiet) {
            quiet = 0;
            trimmed = false;
            continue;
        }
        // With quiet_periods at 2, the first quiet period ends here and the second goes on to
        // trim. Once trimmed is set the count stops growing, until a busy period resets both.
        if (trimmed || ++quiet < options_.quiet_periods) continue;
        // Unlocked so that trims() need not wait for the allocator. A stop_ set meanwhile is not
        // lost, as wait_for tests the predicate before it sleeps.
        lock.unlock();
        ::malloc_trim(0);
        lock.lock();
        trimmed = true;
        ++trims_;
    }
}

}  // namespace tw::common
