#include "server/revisions/engine.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "server-common/strict_json.hpp"

namespace tw::server::revisions {
namespace {

struct Case {
    SyncState state;
    std::string json;
};

class SyncStateJsonTest : public testing::TestWithParam<Case> {};

TEST_P(SyncStateJsonTest, TaggedByState) {
    EXPECT_EQ(common::json::to_compact(sync_state_to_json(GetParam().state)), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    States, SyncStateJsonTest,
    testing::Values(
        Case{SyncIdle{}, R"({"state":"idle"})"}, Case{SyncRunning{}, R"({"state":"syncing"})"},
        Case{SyncConflicted{{"a.md", "b/c.md"}},
             R"({"state":"conflicted","paths":["a.md","b/c.md"]})"},
        Case{SyncConflicted{}, R"({"state":"conflicted","paths":[]})"},
        Case{SyncPaused{"merge in progress"}, R"({"state":"paused","reason":"merge in progress"})"},
        Case{SyncFailed{"auth", "denied"}, R"({"state":"error","kind":"auth","message":"denied"})"},
        Case{SyncFailed{"auth", ""}, R"({"state":"error","kind":"auth"})"}));

TEST(RevisionEngineTest, CountsSavedFilesFromManyThreads) {
    RevisionEngine engine;
    EXPECT_EQ(engine.status_version(), 0u);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 100; ++n) engine.notify_file_saved();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(engine.status_version(), 400u);
    EXPECT_EQ(engine.last_broadcast_sync_state(), SyncState(SyncIdle{}));
}

TEST(RevisionEngineTest, SyncStateBroadcastClosesWithTheEngine) {
    auto engine = std::make_unique<RevisionEngine>();
    auto receiver = engine->subscribe_sync_states();
    EXPECT_EQ(receiver.try_recv().error().kind, async::RecvError::Kind::Empty);
    engine.reset();
    EXPECT_EQ(receiver.try_recv().error().kind, async::RecvError::Kind::Closed);
}

}  // namespace
}  // namespace tw::server::revisions
