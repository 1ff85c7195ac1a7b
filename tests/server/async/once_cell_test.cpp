/*
 * Checks that an OnceCell runs its job once for callers that overlap, and that a run that throws
 * does not leave the cell stuck. Everything runs on one io_context driven by the test's own
 * thread, so the counters need no locks; timers inside the jobs suspend them, which lets the other
 * callers arrive in mid-run.
 */
#include "server/async/once_cell.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <vector>

namespace tw::server::async {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(OnceCell, ConcurrentCallersShareOneRunOfTheJob) {
    asio::io_context io;
    OnceCell<int> cell;
    int runs = 0;
    std::vector<int> seen;
    auto slow_job = [&]() -> asio::awaitable<int> {
        ++runs;
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        // While the first caller is suspended here, the other two start and find the cell neither
        // empty nor filled; they must wait, not run the job again.
        co_await timer.async_wait(asio::use_awaitable);
        co_return 42;
    };
    auto caller = [&]() -> asio::awaitable<void> {
        const int value = co_await cell.get_or_init(slow_job);
        seen.push_back(value);
    };
    for (int i = 0; i < 3; ++i) asio::co_spawn(io, caller(), asio::detached);
    io.run();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seen, (std::vector<int>{42, 42, 42}));
    EXPECT_EQ(cell.get(), 42);
}

TEST(OnceCell, AnAbandonedJobIsRunAgainByAWaiter) {
    asio::io_context io;
    OnceCell<int> cell;
    int runs = 0;
    std::optional<int> waiter_value;
    auto job = [&]() -> asio::awaitable<int> {
        // Takes its number before suspending, so the choice below depends on this run and not on a
        // later count. Run 1 throws, run 2 returns 7.
        const int run = ++runs;
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        co_await timer.async_wait(asio::use_awaitable);
        if (run == 1) throw std::runtime_error("request abandoned");
        co_return 7;
    };
    auto first = [&]() -> asio::awaitable<void> {
        auto value = co_await cell.get_or_init(job);
        (void)value;
    };
    auto second = [&]() -> asio::awaitable<void> { waiter_value = co_await cell.get_or_init(job); };
    // The handler accepts the exception of the failed run and ignores it, so io.run() goes on to
    // serve the second caller.
    asio::co_spawn(io, first(), [](std::exception_ptr) {});
    asio::co_spawn(io, second(), asio::detached);
    io.run();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(waiter_value, 7);
}

}  // namespace
}  // namespace tw::server::async
