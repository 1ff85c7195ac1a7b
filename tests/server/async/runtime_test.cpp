/*
 * Checks how a CPU quota becomes a core count, that the usable count follows the calling thread's
 * affinity mask, and that a default-built runtime takes its size from that count, with a floor of
 * two.
 */
#include "server/async/runtime.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace tw::server::async {
namespace {

TEST(CoresOfQuota, RoundsUpAndTreatsNoQuotaAsUnlimited) {
    struct Case {
        std::int64_t quota, period;
        std::optional<std::size_t> cores;
    };
    // 150000/100000 is 1.5 and rounds up to 2; a quota of -1 or 0, or a period of 0, yields no
    // value.
    const Case cases[] = {
        {200000, 100000, 2},       {150000, 100000, 2},        {50000, 100000, 1},
        {100000, 100000, 1},       {-1, 100000, std::nullopt}, {0, 100000, std::nullopt},
        {100000, 0, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cores_of_quota(c.quota, c.period), c.cores) << c.quota << "/" << c.period;
}

TEST(UsableCores, FollowsTheAffinityMask) {
    // Affinity is per thread: narrow a fresh thread to one CPU and count there.
    std::size_t counted = 0;
    bool narrowed = false;
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof(set), &set) != 0) return;
        int cpu = 0;
        while (!CPU_ISSET(cpu, &set)) ++cpu;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        narrowed = ::sched_setaffinity(0, sizeof(set), &set) == 0;
        counted = usable_cores();
    }).join();
    // The thread returns early if the mask cannot be read, so stop here before judging a count
    // that was never taken.
    ASSERT_TRUE(narrowed);
    EXPECT_EQ(counted, 1u);
}

TEST(Runtime, StartsOneWorkerPerUsableCore) {
    Runtime runtime;
    EXPECT_EQ(runtime.size(), std::max<std::size_t>(2, usable_cores()));
}

}  // namespace
}  // namespace tw::server::async
