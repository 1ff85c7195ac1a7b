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
        if (!value) break;
        seen.push_back(*value);
    }
    co_return seen;
}

std::future<std::vector<int>> spawn_drain(Runtime& runtime, QueueReceiver<int> receiver) {
    auto promise = std::make_shared<std::promise<std::vector<int>>>();
    auto future = promise->get_future();
    asio::co_spawn(runtime.executor(), drain(std::move(receiver)),
                   [promise](std::exception_ptr error, std::vector<int> seen) {
                       if (error) {
                           promise->set_exception(error);
                       } else {
                           promise->set_value(std::move(seen));
                       }
                   });
    return future;
}

TEST(Queue, DeliversInOrderAndDrainsAfterTheSenderIsReleased) {
    Runtime runtime({.workers = 4, .blocking_threads = 1});
    auto queue = make_queue<int>();
    // Some values queued before the receiver starts, the rest while it waits.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(queue.sender.send(i));
    auto seen = spawn_drain(runtime, std::move(queue.receiver));
    for (int i = 100; i < 5000; ++i) {
        ASSERT_TRUE(queue.sender.send(i));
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
    ASSERT_EQ(seen.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(seen.get().empty());
}

TEST(Queue, SendFailsOnceTheReceiverIsGoneOrTheSenderReleased) {
    auto queue = make_queue<std::string>();
    EXPECT_TRUE(queue.sender.send("kept"));
    { QueueReceiver<std::string> gone = std::move(queue.receiver); }
    EXPECT_FALSE(queue.sender.send("after the receiver"));
    queue.sender.release();
    EXPECT_FALSE(queue.sender.send("after release"));
}

TEST(Queue, BoundedQueueDropsWhatDoesNotFitWithoutWaiting) {
    Runtime runtime({.workers = 1, .blocking_threads = 1});
    auto queue = make_bounded_queue<int>(3);
    const QueueSender<int>& sender = queue.sender;  // offering needs no mutable sender
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sender.try_send(i), i < 3) << i;

    // Taking one value makes room for exactly one more.
    std::promise<std::optional<int>> first;
    asio::co_spawn(runtime.executor(), queue.receiver.receive(),
                   [&](std::exception_ptr, std::optional<int> value) { first.set_value(value); });
    EXPECT_EQ(first.get_future().get(), 0);
    EXPECT_TRUE(sender.try_send(10));
    EXPECT_FALSE(sender.try_send(11));

    queue.sender.release();
    EXPECT_EQ(spawn_drain(runtime, std::move(queue.receiver)).get(), (std::vector<int>{1, 2, 10}));
}

}  // namespace
}  // namespace tw::server::async
