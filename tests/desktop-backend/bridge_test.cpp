/*
 * Exercises how answers are matched to waiting evaluations by request number. A test registers a
 * waiter with wait_for_answer, which hands back a future, then ends the wait through reply,
 * remove, close or a second registration of the same number. The outcome helper turns each future
 * into a string, so answered, dropped and still waiting can be compared directly. Copies of a
 * Bridge share one counter and one set of waiters.
 */
#include "desktop-backend/bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace tw::backend {
namespace {

using namespace std::chrono_literals;

// The answer, "<dropped>" when the entry was dropped unanswered, or
// "<waiting>" when nothing arrived yet.
std::string outcome(std::future<Bridge::Answer>& future) {
    // The zero wait only polls, so a reply must have completed the future before it returns. A
    // future reported as waiting stays usable; a finished one is consumed by get() below and must
    // not be passed in again.
    if (future.wait_for(0s) != std::future_status::ready) return "<waiting>";
    try {
        auto answer = future.get();
        return answer ? answer->dump() : "error: " + answer.error();
    } catch (const std::future_error&) {
        // Dropping an entry destroys its promise unanswered, which get() reports as a
        // future_error.
        return "<dropped>";
    }
}

TEST(Bridge, RequestNumbersCountFromZeroAcrossCopies) {
    Bridge bridge;
    Bridge copy = bridge;
    EXPECT_EQ(bridge.next_request(), 0u);
    EXPECT_EQ(copy.next_request(), 1u);
    EXPECT_EQ(bridge.next_request(), 2u);
}

TEST(Bridge, ReplyWakesOnlyTheMatchingEvaluation) {
    Bridge bridge;
    auto first = bridge.wait_for_answer(0);
    auto second = bridge.wait_for_answer(1);
    Bridge reader = bridge;  // the reading loop holds its own handle
    reader.reply(1, Bridge::Json{{"ok", true}}, std::nullopt);
    EXPECT_EQ(outcome(first), "<waiting>");
    EXPECT_EQ(outcome(second), R"({"ok":true})");
    EXPECT_EQ(bridge.waiting(), 1u);
}

TEST(Bridge, ErrorWinsOverValueAndAbsentValueIsNull) {
    Bridge bridge;
    auto with_error = bridge.wait_for_answer(5);
    auto with_nothing = bridge.wait_for_answer(6);
    bridge.reply(5, Bridge::Json(42), "boom");
    bridge.reply(6, Bridge::Json(), std::nullopt);
    EXPECT_EQ(outcome(with_error), "error: boom");
    EXPECT_EQ(outcome(with_nothing), "null");
}

TEST(Bridge, UnknownOrRepeatedAnswersChangeNothing) {
    Bridge bridge;
    auto waiting = bridge.wait_for_answer(3);
    bridge.reply(99, Bridge::Json(1), std::nullopt);
    EXPECT_EQ(bridge.waiting(), 1u);
    bridge.reply(3, Bridge::Json(1), std::nullopt);
    // The first reply already took entry 3 away, so this one finds no waiter and the answer stays
    // 1.
    bridge.reply(3, Bridge::Json(2), std::nullopt);
    EXPECT_EQ(outcome(waiting), "1");
    EXPECT_EQ(bridge.waiting(), 0u);
}

TEST(Bridge, AnswerAfterRemovalIsIgnored) {
    Bridge bridge;
    auto timed_out = bridge.wait_for_answer(4);
    bridge.remove(4);
    bridge.reply(4, Bridge::Json(1), std::nullopt);
    EXPECT_EQ(outcome(timed_out), "<dropped>");
}

TEST(Bridge, CloseDropsEveryWaiterAndTheBridgeStaysUsable) {
    Bridge bridge;
    auto a = bridge.wait_for_answer(bridge.next_request());
    auto b = bridge.wait_for_answer(bridge.next_request());
    // Whether this thread blocks before or after close() does not matter, since a dropped future
    // stays ready. The join must come before outcome(a), because both use the same future object.
    std::thread waiter([&] { a.wait(); });
    bridge.close();
    waiter.join();
    EXPECT_EQ(outcome(a), "<dropped>");
    EXPECT_EQ(outcome(b), "<dropped>");
    // Numbers 0 and 1 were used above; close() does not restart the count.
    EXPECT_EQ(bridge.next_request(), 2u);
    auto later = bridge.wait_for_answer(2);
    bridge.reply(2, Bridge::Json("late"), std::nullopt);
    EXPECT_EQ(outcome(later), R"("late")");
}

TEST(Bridge, RegisteringTheSameNumberReplacesTheEarlierWaiter) {
    Bridge bridge;
    auto earlier = bridge.wait_for_answer(7);
    auto later = bridge.wait_for_answer(7);
    EXPECT_EQ(outcome(earlier), "<dropped>");
    bridge.reply(7, Bridge::Json(1), std::nullopt);
    EXPECT_EQ(outcome(later), "1");
}

}  // namespace
}  // namespace tw::backend
