/*
 * Checks the queue between one sender and one receiver: order, the limit on its length, and how
 * each side learns that the other is gone. drain receives on a Runtime's worker until the queue
 * closes, and spawn_drain hands what it saw to the test thread through a future. That future
 * becomes ready only after the sender is released or destroyed, so each test using it must end the
 * sender before it waits.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/async/channels.hpp"
#include "server/async/runtime.hpp"

namespace tw::server::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Receives until the queue closes; the values in arrival order.
asio::awaitable<std::vector<int>> drain(QueueReceiver<int> receiver) {
    std::vector<int> seen;
    for (;;) {
        auto value = co_await receiver.receive();
        // No value means that the queue is closed and all it held has been delivered, so the loop
        // loses nothing by stopping.
        if (!value) break;
        seen.push_back(*value);
    }
    co_return seen;
}

std::future<std::vector<int>> spawn_drain(Runtime& runtime, QueueReceiver<int> receiver) {
    // Shared with the completion handler, because the promise has to outlive this function, which
    // returns while the coroutine may still be running.
    auto promise = std::make_shared<std::promise<std::vector<int>>>();
    auto future = promise->get_future();
    asio::co_spawn(runtime.executor(), drain(std::move(receiver)),
                   [promise](std::exception_ptr error, std::vector<int> seen) {
                       if (error) {
                           // Passes a failure on, so that get() throws it in the test thread.
                           promise->set_exception(error);
                       } else {
                           promise->set_value(std::move(seen));
                       }
                   });
    return future;
}

TEST(Queue, BoundedQueueDropsWhatFindsItFullAndTakesMoreOnceDrained) {
    Runtime runtime({.workers = 1, .blocking_threads = 1});
    auto queue = make_queue<int>(2);
    EXPECT_TRUE(queue.sender.send(1));
    EXPECT_TRUE(queue.sender.send(2));
    EXPECT_FALSE(queue.sender.send(3)) << "a full queue drops the value without waiting";
    auto first = spawn_drain(runtime, std::move(queue.receiver));
    // The receiver empties the queue; room for more again.
    for (int i = 0; i < 100 && !queue.sender.send(4); ++i) std::this_thread::sleep_for(10ms);
    // Lets drain finish; without it the future would not become ready within the 30 seconds.
    queue.sender.release();
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    // 3 was refused and is gone for good. The retry loop stops at the first send that succeeds, so
    // 4 appears just once.
    EXPECT_EQ(first.get(), (std::vector<int>{1, 2, 4}));
}

TEST(Queue, DeliversInOrderAndDrainsAfterTheSenderIsReleased) {
    Runtime runtime({.workers = 4, .blocking_threads = 1});
    auto queue = make_queue<int>();
    // Some values queued before the receiver starts, the rest while it waits.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(queue.sender.send(i));
    auto seen = spawn_drain(runtime, std::move(queue.receiver));
    for (int i = 100; i < 5000; ++i) {
        ASSERT_TRUE(queue.sender.send(i));
        // The pauses at 1000, 2000, 3000 and 4000 give the receiver time to catch up and wait, so
        // later values meet a waiting receiver as well as a busy one.
        if (i % 1000 == 0) std::this_thread::sleep_for(1ms);
    }
    queue.sender.release();
    ASSERT_EQ(seen.wait_for(30s), std::future_status::ready);
    auto got = seen.get();
    ASSERT_EQ(got.size(), 5000u);
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<int>(i));
}

TEST(Queue, WaitingReceiverWakesWhenTheSenderGoes) {
    Runtime runtime({.workers = 2, .blocking_threads = 1});
    auto queue = make_queue<int>();
    auto seen = spawn_drain(runtime, std::move(queue.receiver));
    std::this_thread::sleep_for(20ms);  // let it park
    { QueueSender<int> sender = std::move(queue.sender); }
    // The sender was moved into a scope that has ended, so its destruction alone, without
    // release(), must wake the receiver.
    ASSERT_EQ(seen.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(seen.get().empty());
}

TEST(Queue, SendFailsOnceTheReceiverIsGoneOrTheSenderReleased) {
    auto queue = make_queue<std::string>();
    EXPECT_TRUE(queue.sender.send("kept"));
    { QueueReceiver<std::string> gone = std::move(queue.receiver); }
    // The receiver was destroyed in the scope above. This queue has no limit set, so it is the
    // missing receiver that makes the send fail.
    EXPECT_FALSE(queue.sender.send("after the receiver"));
    queue.sender.release();
    EXPECT_FALSE(queue.sender.send("after release"));
}

}  // namespace
}  // namespace tw::server::async
