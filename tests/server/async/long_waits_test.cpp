/*
 * Checks that run_long_wait keeps waits of unknown length away from the threads that serve
 * run_blocking, and that it falls back to the blocking pool when no other is attached. The first
 * test uses a Runtime with one thread of each kind and makes each coroutine depend on the other,
 * so that sharing a thread would show up as a hang.
 */
#include "server/async/long_waits.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <optional>
#include <thread>

#include "server/async/runtime.hpp"

namespace {

using tw::server::async::BlockingPool;
using tw::server::async::run_blocking;
using tw::server::async::run_long_wait;

TEST(LongWaitTest, FileReadsPassWhileEveryLongWaitThreadIsBusy) {
    // One thread for long waits, held by a wait that ends only after a
    // blocking job has been served.
    tw::server::async::Runtime runtime(
        {.workers = 1, .blocking_threads = 1, .long_wait_threads = 1});
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<std::thread::id> long_wait_thread;
    std::promise<std::thread::id> blocking_thread;

    boost::asio::co_spawn(
        runtime.at(0),
        [&]() -> boost::asio::awaitable<void> {
            auto wait = [&] {
                // Blocks the long-wait thread, not the runtime's only worker, which stays free to
                // run the second coroutine.
                released.wait();
                return std::this_thread::get_id();
            };
            auto r = co_await run_long_wait(std::move(wait));
            long_wait_thread.set_value(r.value_or(std::thread::id()));
        },
        boost::asio::detached);
    boost::asio::co_spawn(
        runtime.at(0),
        [&]() -> boost::asio::awaitable<void> {
            auto job = [] { return std::this_thread::get_id(); };
            auto r = co_await run_blocking(std::move(job));
            blocking_thread.set_value(r.value_or(std::thread::id()));
            // Reached only after the blocking job was served. Were both jobs on one thread, the
            // wait would hold it, this line would never run and the test would hang.
            release.set_value();
        },
        boost::asio::detached);
    const std::thread::id on_blocking = blocking_thread.get_future().get();
    const std::thread::id on_long_wait = long_wait_thread.get_future().get();
    EXPECT_NE(on_blocking, std::thread::id());
    EXPECT_NE(on_long_wait, std::thread::id());
    EXPECT_NE(on_blocking, on_long_wait);
}

TEST(LongWaitTest, WithoutALongWaitPoolTheBlockingPoolServes) {
    BlockingPool blocking(1);
    boost::asio::io_context io;
    // Attaches the blocking pool alone, so the long wait has no pool of its own to go to.
    tw::server::async::attach_blocking_pool(io, blocking);
    std::optional<bool> ran;
    boost::asio::co_spawn(
        io, run_long_wait([] { return true; }),
        [&](std::exception_ptr, std::expected<bool, tw::server::async::BlockingError> r) {
            ran = r.value_or(false);
        });
    io.run();
    EXPECT_EQ(ran, true);
}

}  // namespace
