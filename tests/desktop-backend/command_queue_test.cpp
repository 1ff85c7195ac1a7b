/*
 * Runs the command queue between a plain sending thread and a coroutine that receives on the
 * runtime. spawn_drain starts drain, which collects request numbers until the queue closes, and
 * passes the list back through a std::future the test can wait on. The tests cover order, draining
 * after release, waking a parked receiver, and failed sends once the receiver is gone.
 */
#include "desktop-backend/command_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "desktop-backend/runtime.hpp"

namespace tw::backend {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Command restore(std::uint64_t request) { return Command{Command::RestoreSpaces{request}}; }

// Receives until the queue closes; the request numbers in arrival order.
asio::awaitable<std::vector<std::uint64_t>> drain(CommandReceiver receiver) {
    std::vector<std::uint64_t> seen;
    for (;;) {
        auto command = co_await receiver.receive();
        // An empty result is the only way out of the loop, so the future stays unready until the
        // sender goes.
        if (!command) break;
        seen.push_back(command->request().value_or(0));
    }
    co_return seen;
}

std::future<std::vector<std::uint64_t>> spawn_drain(Runtime& runtime, CommandReceiver receiver) {
    // Shared with the completion handler, because the coroutine can finish long after this
    // function has returned.
    auto promise = std::make_shared<std::promise<std::vector<std::uint64_t>>>();
    auto future = promise->get_future();
    // The strand keeps the coroutine's steps from overlapping, whichever runtime thread resumes
    // them.
    asio::co_spawn(asio::make_strand(runtime.executor()), drain(std::move(receiver)),
                   [promise](std::exception_ptr error, std::vector<std::uint64_t> seen) {
                       if (error) {
                           promise->set_exception(error);
                       } else {
                           promise->set_value(std::move(seen));
                       }
                   });
    return future;
}

TEST(CommandQueue, DeliversInOrderAndDrainsAfterTheSenderIsReleased) {
    auto runtime = Runtime::build(4);
    ASSERT_TRUE(runtime.has_value());
    auto queue = make_command_queue();
    // Some commands queued before the receiver starts, the rest while it waits.
    for (std::uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(queue.sender.send(restore(i)));
    auto seen = spawn_drain(**runtime, std::move(queue.receiver));
    for (std::uint64_t i = 100; i < 5000; ++i) {
        ASSERT_TRUE(queue.sender.send(restore(i)));
        // Pauses at 1000, 2000, 3000 and 4000 give the receiver time to empty the queue and park,
        // so both waking and backlog are exercised.
        if (i % 1000 == 0) std::this_thread::sleep_for(1ms);
    }
    queue.sender.release();
    ASSERT_EQ(seen.wait_for(30s), std::future_status::ready);
    auto got = seen.get();
    ASSERT_EQ(got.size(), 5000u);
    for (std::uint64_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i);
}

TEST(CommandQueue, WaitingReceiverWakesWhenTheSenderGoes) {
    auto runtime = Runtime::build(2);
    ASSERT_TRUE(runtime.has_value());
    auto queue = make_command_queue();
    auto seen = spawn_drain(**runtime, std::move(queue.receiver));
    std::this_thread::sleep_for(20ms);  // let it park
    {
        // The moved-to sender dies at the closing brace without a release() call; its destruction
        // alone must close the queue.
        CommandSender sender = std::move(queue.sender);
    }
    ASSERT_EQ(seen.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(seen.get().empty());
}

TEST(CommandQueue, SendFailsOnceTheReceiverIsGone) {
    auto queue = make_command_queue();
    // Succeeds although nobody is receiving yet, as the receiver still exists.
    EXPECT_TRUE(queue.sender.send(restore(1)));
    {
        CommandReceiver gone = std::move(queue.receiver);
    }
    EXPECT_FALSE(queue.sender.send(restore(2)));
    queue.sender.release();
    EXPECT_FALSE(queue.sender.send(restore(3)));
}

}  // namespace
}  // namespace tw::backend
