/*
 * Checks the broadcast and watch channels from plain threads and from coroutines. A broadcast
 * receiver takes each value sent after it subscribed, and is told of a lag when the channel's
 * capacity was too small to keep them all; a watch receiver only learns that the value changed and
 * reads the latest. In both, the sending side's end is what closes the channel, so the tests drop
 * senders on purpose while receivers wait or still have values to read.
 */
#include "server/async/channels.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/run_task.hpp"

namespace {

using namespace std::chrono_literals;
using tw::server::async::BroadcastChannel;
using tw::server::async::RecvError;
using tw::server::async::ShutdownSignal;
using tw::server::async::WatchChannel;
using Kind = RecvError::Kind;

// ---- Broadcast: lag ------------------------------------------------------------

struct LagCase {
    // The values sent are 1 up to sent, and only the last capacity of them are kept. With capacity
    // 4 and 10 sent, 7 to 10 remain: missed is 10 - 4 = 6 and first is 7.
    std::size_t capacity;
    int sent;
    std::uint64_t missed;  // reported before the first value (0: no lag)
    int first;             // first value received after that
};

class BroadcastLagTest : public ::testing::TestWithParam<LagCase> {};

TEST_P(BroadcastLagTest, SlowReceiverIsToldHowManyItMissedThenGetsTheOldestRetained) {
    const auto& c = GetParam();
    BroadcastChannel<int> channel(c.capacity);
    auto rx = channel.subscribe();
    // send returns the number of receivers, which is 1 here even when the value pushes out one not
    // yet read.
    for (int i = 1; i <= c.sent; ++i) EXPECT_EQ(channel.send(i), 1u);

    auto r = rx.try_recv();
    if (c.missed > 0) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Kind::Lagged);
        EXPECT_EQ(r.error().missed, c.missed);
        EXPECT_EQ(r.error().message(), "lagged by " + std::to_string(c.missed));
        // The lag is reported once and takes the place of a value, so another call is needed to
        // get the oldest one kept.
        r = rx.try_recv();
    }
    // r already holds the next outcome on entry: each round checks it and then fetches another.
    // The fetch after the last value is the one that must be Empty.
    for (int expected = c.first; expected <= c.sent; ++expected) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, expected);
        r = rx.try_recv();
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Empty);
}

INSTANTIATE_TEST_SUITE_P(Cases, BroadcastLagTest,
                         ::testing::Values(LagCase{4, 4, 0, 1},        // exactly full: nothing lost
                                           LagCase{4, 5, 1, 2},        // one over
                                           LagCase{4, 10, 6, 7},       // far behind
                                           LagCase{256, 300, 44, 45},  // the file-event channel
                                           LagCase{1, 3, 2, 3}));

TEST(BroadcastTest, EveryReceiverSeesEveryValueSentAfterItSubscribed) {
    BroadcastChannel<std::string> channel(8);
    // With nobody subscribed the value reaches no one, and receivers made later do not get it
    // either.
    EXPECT_EQ(channel.send("before anyone listens"), 0u);
    auto early = channel.subscribe();
    channel.send("a");
    auto late = channel.subscribe();
    EXPECT_EQ(channel.send("b"), 2u);

    EXPECT_EQ(early.try_recv().value(), "a");
    EXPECT_EQ(early.try_recv().value(), "b");
    // late subscribed after "a" was sent, so its first value is "b".
    EXPECT_EQ(late.try_recv().value(), "b");
    EXPECT_EQ(late.try_recv().error().kind, Kind::Empty);
}

TEST(BroadcastTest, DroppingTheLastSenderClosesAfterRetainedValuesAreDrained) {
    auto channel = std::make_shared<BroadcastChannel<int>>(4);
    // Watches the channel's lifetime without extending it. rx stays alive throughout, so expiry
    // shows that a receiver holds no owning reference.
    std::weak_ptr<BroadcastChannel<int>> weak = channel;
    auto rx = channel->subscribe();
    auto second_sender = channel;
    channel->send(1);
    channel.reset();
    EXPECT_FALSE(weak.expired()) << "another sender still holds it";
    second_sender->send(2);
    second_sender.reset();
    EXPECT_TRUE(weak.expired()) << "receivers must not keep the channel open";

    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(rx.try_recv().error().kind, Kind::Closed);
    // A closed channel is reported as Closed, not as a timeout, also by the waiting form of
    // receive.
    EXPECT_EQ(rx.recv_for(10ms).error().kind, Kind::Closed);
}

TEST(BroadcastTest, BlockedThreadWakesWithClosedWhenTheStateDropsTheSender) {
    auto channel = std::make_shared<BroadcastChannel<int>>(4);
    auto rx = channel->subscribe();
    std::weak_ptr<BroadcastChannel<int>> weak = channel;
    // Starts out holding a value, so the check below fails unless the thread has stored an error.
    std::expected<int, RecvError> got = 0;
    std::thread watcher([&] { got = rx.recv_for(60s); });
    // Gives the thread time to enter its wait, so that the drop has a blocked receiver to wake.
    std::this_thread::sleep_for(20ms);
    channel.reset();
    watcher.join();  // would take 60 s without the wake-up
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::Closed);
    EXPECT_FALSE(weak.lock());
}

TEST(BroadcastTest, BlockingReceiveTimesOutAndThenStillGetsLaterValues) {
    BroadcastChannel<int> channel(4);
    auto rx = channel.subscribe();
    // The channel is open but empty, so the wait ends in Timeout. The same receiver must remain
    // usable for the value sent below.
    EXPECT_EQ(rx.recv_for(5ms).error().kind, Kind::Timeout);
    std::thread sender([&] {
        std::this_thread::sleep_for(10ms);
        channel.send(7);
    });
    auto got = rx.recv_for(60s);
    sender.join();
    EXPECT_EQ(got.value(), 7);
}

TEST(BroadcastTest, CoroutineReceivesValuesSentFromAnotherThread) {
    // The capacity exceeds the 100 values sent, so the receiver cannot lag however slowly it runs.
    BroadcastChannel<int> channel(256);
    auto rx = channel.subscribe();
    std::thread sender([&] {
        for (int i = 0; i < 100; ++i) channel.send(i);
    });
    auto received = tw::test::run_task([&]() -> boost::asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        while (out.size() < 100) {
            auto r = co_await rx.recv();
            // An error ends the loop early, and the size check after the join then fails.
            if (!r) break;
            out.push_back(*r);
        }
        co_return out;
    }());
    sender.join();
    ASSERT_EQ(received.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(received[i], i);
}

TEST(BroadcastTest, CancelledWaitLosesNothing) {
    using namespace boost::asio::experimental::awaitable_operators;
    BroadcastChannel<int> channel(4);
    auto rx = channel.subscribe();
    auto result = tw::test::run_task([&]() -> boost::asio::awaitable<std::pair<bool, int>> {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer timer(ex, 20ms);
        // The timer wins; the receive is cancelled.
        auto first = co_await (rx.recv() || timer.async_wait(boost::asio::use_awaitable));
        // The result is a variant whose index names the operand that finished first: 0 for the
        // receive, 1 for the timer.
        bool timer_won = first.index() == 1;
        // Sent after the first receive was cancelled. If that wait had left anything behind to
        // take the value, the second receive would not get it.
        channel.send(42);
        auto r = co_await rx.recv();
        co_return std::pair{timer_won, r.value_or(-1)};
    }());
    EXPECT_TRUE(result.first);
    EXPECT_EQ(result.second, 42);
}

// ---- Watch -------------------------------------------------------------------

TEST(WatchTest, ReceiverSeesTheLatestValueAndEachChange) {
    WatchChannel<int> channel(1);
    auto rx = channel.subscribe();
    // The value present at subscription counts as seen.
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.current(), 1);
    channel.send(2);
    channel.send(3);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(rx.changed_for(0ms).has_value());
    // Two sends without a read in between leave only the latest value, so 2 is never seen. After
    // this read, 3 counts as seen and the next wait times out.
    EXPECT_EQ(rx.borrow_and_update(), 3);
    EXPECT_EQ(rx.changed_for(5ms).error().kind, Kind::Timeout);

    // The copy is made when 3 has been seen, so for both receivers the only news is the 4 sent
    // next.
    auto copy = rx;
    channel.send(4);
    EXPECT_TRUE(copy.changed_for(0ms).has_value());
    EXPECT_TRUE(rx.changed_for(0ms).has_value()) << "copies wait independently";
}

TEST(WatchTest, ShutdownSignalEndsWaitsWhenFiredOrDropped) {
    struct Case {
        bool drop;  // drop the signal instead of firing it
        Kind kind_after;
    };
    for (Case c : {Case{false, Kind::Empty}, Case{true, Kind::Closed}}) {
        auto signal = std::make_unique<ShutdownSignal>();
        auto rx = signal->subscribe();
        // Only this thread touches signal until the join. In the drop case rx outlives the signal
        // it came from.
        std::thread firer([&] {
            std::this_thread::sleep_for(10ms);
            if (c.drop)
                signal.reset();
            else
                signal->send({});
        });
        auto woke = tw::test::run_task([&]() -> boost::asio::awaitable<bool> {
            auto r = co_await rx.changed();
            co_return r.has_value();
        }());
        firer.join();
        // Firing ends the wait with a value, dropping ends it with an error; either way the wait
        // ends.
        EXPECT_EQ(woke, !c.drop);
        if (c.kind_after == Kind::Closed) {
            EXPECT_TRUE(rx.is_closed());
        }
    }
}

}  // namespace
