#include "server-common/process_limits.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tw::common {
namespace {

// Each case sets the limits in a forked child (a lowered hard limit cannot be
// raised again without privilege), raises the soft limit there and reports.
TEST(RaiseOpenFileLimit, SoftLimitReachesTheHardLimit) {
    struct Case {
        const char* label;
        rlim_t soft;
        rlim_t hard;
    };
    struct rlimit current {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &current), 0);
    // Hard limits can only be lowered without privilege.
    const Case cases[] = {
        {"soft limit far below the current hard one", 16, current.rlim_max},
        {"below a lowered hard limit", 64, 256},
        {"already at the hard limit", 128, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            struct rlimit limit {
                c.soft, c.hard
            };
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
            auto raised = raise_open_file_limit();
            if (!raised || *raised != c.hard) ::_exit(3);
            if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur != c.hard ||
                limit.rlim_max != c.hard)
                ::_exit(4);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// A quiet process is trimmed once per quiet spell; work starts a new spell.
TEST(QuietTrim, TrimsOnceAfterQuietPeriodsAndAgainAfterWork) {
    using namespace std::chrono_literals;
    QuietTrim trim({.period = 100ms, .busy_share = 0.1, .quiet_periods = 2});
    auto wait_for = [&](std::uint64_t count) {
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (trim.trims() < count && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(5ms);
        return trim.trims();
    };
    EXPECT_EQ(wait_for(1), 1u);
    std::this_thread::sleep_for(500ms);  // five more quiet periods
    EXPECT_EQ(trim.trims(), 1u);

    // Work: CPU time well above the quiet share for several periods.
    const auto until = std::chrono::steady_clock::now() + 600ms;
    volatile std::uint64_t sink = 0;
    while (std::chrono::steady_clock::now() < until) sink = sink + 1;
    EXPECT_EQ(wait_for(2), 2u);
}

}  // namespace
}  // namespace tw::common
