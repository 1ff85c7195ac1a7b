/*
 * Checks how jobs handed to a BlockingPool run and how their outcomes reach the coroutine that
 * awaits them. Most tests drive a coroutine with run_task and give it a pool; run_blocking then
 * runs the closure on a pool thread and comes back with a std::expected that holds the value or a
 * BlockingError. The later tests also post to a pool's executor directly, or use
 * start_blocking_on, which queues a job at once and leaves the waiting to result(). State shared
 * between threads is atomic, guarded by a mutex, or read only after the job that wrote it has
 * finished.
 */
#include "server/async/blocking.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "server-common/deferred_close.hpp"
#include "server-common/fd.hpp"
#include "support/run_task.hpp"

namespace {

using tw::server::async::BlockingError;
using tw::server::async::BlockingPool;
using tw::server::async::run_blocking;
using tw::server::async::start_blocking_on;

TEST(BlockingTest, ResultComesBackOnTheCallersThreadFromAnotherThread) {
    BlockingPool pool(2);
    struct Seen {
        std::thread::id caller, worker, resumed;
        int value;
    };
    auto seen = tw::test::run_task(
        []() -> boost::asio::awaitable<Seen> {
            Seen s{};
            s.caller = std::this_thread::get_id();
            auto work = [&s] {
                s.worker = std::this_thread::get_id();
                return 42;
            };
            // The closure writes to s by reference. That needs no lock, because s lives in the
            // coroutine's frame and the coroutine stays suspended here until the job is done.
            auto r = co_await run_blocking(std::move(work));
            s.resumed = std::this_thread::get_id();
            // A failed job shows up as -1, so the check for 42 also covers the error case.
            s.value = r.value_or(-1);
            co_return s;
        }(),
        pool);
    EXPECT_EQ(seen.value, 42);
    EXPECT_NE(seen.worker, seen.caller);
    EXPECT_EQ(seen.resumed, seen.caller);
}

TEST(BlockingTest, ThrowingClosureBecomesAnErrorThatTheFileApiMapsToIo) {
    BlockingPool pool(1);
    struct Case {
        bool returns_void;
    };
    // Closures with and without a return value give results of different types, so each branch
    // copies its error into the one optional that the shared checks below read.
    for (Case c : {Case{false}, Case{true}}) {
        std::optional<BlockingError> error;
        if (c.returns_void) {
            auto r = tw::test::run_task(
                run_blocking([] { throw std::runtime_error("disk on fire"); }), pool);
            if (!r) error = r.error();
        } else {
            auto r = tw::test::run_task(
                run_blocking([]() -> int { throw std::runtime_error("disk on fire"); }), pool);
            if (!r) error = r.error();
        }
        // Must stop the test here: the lines below dereference the optional, which stays empty if
        // a throw was not turned into an error.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), BlockingError::Kind::Panicked);
        // The text grows from the inside out: what() gives "disk on fire", the pool's error puts
        // "task panicked: " before it, and blocking_join_error adds its own prefix before both.
        EXPECT_EQ(error->message(), "task panicked: disk on fire");
        EXPECT_EQ(tw::server::async::blocking_join_error(*error).message(),
                  "IO error: blocking task join error: task panicked: disk on fire");
    }
}

TEST(BlockingTest, LongJobsDoNotStarveOthers) {
    // Eight jobs that each wait for all the others can only finish when the
    // pool runs them side by side.
    BlockingPool pool(BlockingPool::kDefaultThreads);
    constexpr int kJobs = 8;
    std::atomic<int> arrived{0};
    auto all = tw::test::run_task(
        [&]() -> boost::asio::awaitable<int> {
            using namespace boost::asio::experimental::awaitable_operators;
            auto job = [&]() -> boost::asio::awaitable<bool> {
                auto work = [&] {
                    // Each job counts itself in and then waits for the count to reach eight. With
                    // seven threads, the first seven would wait out the deadline and return false;
                    // the eighth would then start, see a count of 8 and return true, so the total
                    // would be 1. The deadline turns such a hang into a failed check.
                    ++arrived;
                    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                    while (arrived.load() < kJobs && std::chrono::steady_clock::now() < deadline)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    return arrived.load() == kJobs;
                };
                auto r = co_await run_blocking(std::move(work));
                co_return r.value_or(false);
            };
            // The && operator starts all eight awaitables together and joins their results into
            // one flat tuple. Awaiting the jobs one after another would leave the first waiting
            // for jobs not yet queued.
            auto results =
                co_await (job() && job() && job() && job() && job() && job() && job() && job());
            int ok = 0;
            // Adds 1 for each true in the tuple, so the sum is the number of jobs that saw all the
            // others.
            std::apply([&](auto... b) { ((ok += b ? 1 : 0), ...); }, results);
            co_return ok;
        }(),
        pool);
    EXPECT_EQ(all, kJobs);
}

TEST(BlockingTest, EachRuntimeOwnsItsPoolAndATaskWithoutOneGetsAnError) {
    // Two pools side by side: each task runs on the pool of its own io_context,
    // whichever pool was made last.
    BlockingPool first(1);
    BlockingPool second(1);
    auto worker_of = [](BlockingPool& pool) {
        return tw::test::run_task(
            []() -> boost::asio::awaitable<std::thread::id> {
                auto work = [] { return std::this_thread::get_id(); };
                auto r = co_await run_blocking(std::move(work));
                // A default-constructed id belongs to no thread and so marks a failed job. The
                // checks below rule it out first; otherwise one failure could pass for a different
                // thread.
                co_return r.value_or(std::thread::id());
            }(),
            pool);
    };
    auto on_first = worker_of(first);
    auto on_second = worker_of(second);
    EXPECT_NE(on_first, std::thread::id());
    EXPECT_NE(on_second, std::thread::id());
    EXPECT_NE(on_first, on_second);
    // With one thread per pool, the same pool must give the same id again, even though the other
    // pool was made later and used in between.
    EXPECT_EQ(worker_of(first), on_first);

    boost::asio::io_context bare;
    // The outer optional tells whether the completion handler ran at all, the inner expected what
    // it was given.
    std::optional<std::expected<int, BlockingError>> result;
    boost::asio::co_spawn(
        bare, run_blocking([] { return 1; }),
        [&](std::exception_ptr, std::expected<int, BlockingError> r) { result = r; });
    // Returns once the coroutine has ended, so the handler has run by then. This io_context has no
    // pool attached, and the outcome is an error value, not a job run on the calling thread.
    bare.run();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind(), BlockingError::Kind::NoPool);
    EXPECT_EQ(result->error().message(), "no blocking pool");
}

TEST(BlockingPoolTest, JobsOneAfterAnotherRunOnTheThreadThatWentIdleLast) {
    // A connection's requests reach the pool one at a time; a pool that woke
    // its threads in turn would run them on all eight.
    BlockingPool pool(8);
    auto all_idle = [&pool] {
        // Gives up after 5000 naps of at least 1 ms each. The count is compared again after the
        // loop, so running out of tries yields false.
        for (int i = 0; i < 5000 && pool.idle_threads() < pool.threads(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return pool.idle_threads() == pool.threads();
    };
    ASSERT_TRUE(all_idle());  // every thread has started
    std::vector<std::thread::id> workers;
    // Sixteen rounds are two full turns of eight threads: a pool that woke them in turn would show
    // 8 distinct ids, not 1.
    for (int i = 0; i < 16; ++i) {
        auto worker = tw::test::run_task(
            []() -> boost::asio::awaitable<std::thread::id> {
                auto work = [] { return std::this_thread::get_id(); };
                auto r = co_await run_blocking(std::move(work));
                co_return r.value_or(std::thread::id());
            }(),
            pool);
        workers.push_back(worker);
        // The worker has handed back its result; the next job comes once it
        // waits again.
        ASSERT_TRUE(all_idle());
    }
    std::sort(workers.begin(), workers.end());
    // std::unique only drops equal neighbours, so the ids are sorted first. The distance to the
    // new end is then the number of different threads.
    const auto distinct = std::unique(workers.begin(), workers.end()) - workers.begin();
    EXPECT_EQ(distinct, 1);
}

TEST(BlockingPoolTest, DestructionRunsQueuedJobsAndTheJobsTheyQueueWithSignalsBlocked) {
    std::atomic<int> ran{0};
    std::atomic<bool> term_blocked{false};
    {
        BlockingPool pool(1);
        auto executor = pool.executor();
        // The nap holds the only thread, giving the pool's destruction time to begin while the
        // second job still waits. The closure keeps its own copy of the executor to queue a third
        // job from within the first.
        boost::asio::post(executor, [&, executor] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sigset_t mask;
            // With a null new set the call changes nothing and only reads the mask of the calling
            // thread, here the pool's.
            pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            term_blocked = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1;
            ++ran;
            boost::asio::post(executor, [&] { ++ran; });
        });
        boost::asio::post(executor, [&] { ++ran; });
    }
    // The three are the first job, the one queued behind it and the one the first job posted while
    // running.
    EXPECT_EQ(ran.load(), 3);
    EXPECT_TRUE(term_blocked) << "signals go to the threads that wait for them, never a pool's";
}

TEST(BlockingTest, ACloseAJobPutsOffIsMadeAfterTheJob) {
    // ends[0] is the reading end and goes to reader at once. ends[1] stays a bare descriptor until
    // the job wraps it in a UniqueFd.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    tw::common::UniqueFd reader(ends[0]);
    // Whether the pipe's writing end is closed, waiting up to `ms` for it.
    auto writer_closed = [&](int ms) {
        // A hang-up on the reading end means that no open descriptor for the writing end is left.
        // Nothing is ever written to this pipe, so data cannot be what wakes the poll.
        pollfd p{reader.get(), POLLIN, 0};
        return ::poll(&p, 1, ms) == 1 && (p.revents & POLLHUP) != 0;
    };
    auto open_during_job = tw::test::run_task([&]() -> boost::asio::awaitable<bool> {
        auto work = [&] {
            // Hands over ownership of the writing end. The look straight after, with no waiting,
            // must still find it open, since the job has not ended yet.
            tw::common::close_later(tw::common::UniqueFd(ends[1]));
            return !writer_closed(0);
        };
        auto r = co_await run_blocking(std::move(work));
        co_return r.value_or(false);
    }());
    EXPECT_TRUE(open_during_job);
    // Waits up to 10 seconds instead of looking once, so the check does not depend on the close
    // being made before the coroutine resumes.
    EXPECT_TRUE(writer_closed(10000)) << "the put-off close was never made";
}

TEST(StartedJobTest, RunsWhileItsStarterGoesOnAndAStrandKeepsTheOrder) {
    BlockingPool pool(8);
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<bool> starter_went_on{false};
    auto results = tw::test::run_task(
        [&]() -> boost::asio::awaitable<std::vector<int>> {
            // The pool has eight threads, so it is the strand that keeps these jobs from
            // overlapping or overtaking each other.
            auto strand = boost::asio::make_strand(pool.executor());
            std::vector<tw::server::async::StartedJob<int>> jobs;
            for (int i = 0; i < 20; ++i) {
                // i is captured by value because the loop moves on while earlier jobs are still
                // waiting to run.
                auto job = [&, i] {
                    // The first job waits until the starter has queued every
                    // job and gone on: it was not awaited when queued.
                    while (i == 0 && !starter_went_on.load())
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    std::lock_guard lock(mutex);
                    order.push_back(i);
                    return i * i;
                };
                jobs.push_back(start_blocking_on(strand, std::move(job)));
            }
            // Releases job 0, and with it the whole strand. If queuing a job waited for its end,
            // this line would never be reached and job 0 would spin forever.
            starter_went_on = true;
            std::vector<int> values;
            // Results are collected in the order of queuing, so values[i] belongs to job i
            // whichever finishes first; -1 stands for an error and is no square.
            for (auto& job : jobs) {
                auto value = co_await job.result();
                values.push_back(value.value_or(-1));
            }
            co_return values;
        }(),
        pool);
    ASSERT_EQ(results.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(results[i], i * i);
        EXPECT_EQ(order[i], i) << "jobs on one strand run in the order they were queued";
    }
}

TEST(StartedJobTest, AThrowIsPanickedAndAJobThePoolNeverRanIsCancelled) {
    BlockingPool pool(1);
    auto thrown = tw::test::run_task(
        [&]() -> boost::asio::awaitable<std::expected<void, BlockingError>> {
            auto job = [] { throw std::runtime_error("disk on fire"); };
            auto started = start_blocking_on(pool.executor(), std::move(job));
            co_return co_await started.result();
        }(),
        pool);
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().message(), "task panicked: disk on fire");

    // A pool stopped while the job still waits in its queue drops the job.
    std::optional<boost::asio::thread_pool> doomed(std::in_place, 1);
    std::atomic<bool> release{false};
    // Occupies the only thread, so that the job started next has to stay in the queue.
    boost::asio::post(*doomed, [&] {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    auto never = start_blocking_on(doomed->get_executor(), [] { return 1; });
    // The stop must come before the release. In the other order the freed thread could take the
    // queued job and run it, and the result would be 1.
    doomed->stop();
    release = true;
    // Destroying the pool joins its thread and destroys the handlers still queued, the waiting job
    // among them.
    doomed.reset();
    // The started job outlives its pool, and awaiting it must still complete: with an error, not
    // by waiting for a job that no longer exists.
    auto cancelled = tw::test::run_task(never.result());
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), BlockingError::Kind::Cancelled);
}

}  // namespace
