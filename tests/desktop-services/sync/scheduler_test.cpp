#include "desktop-services/sync/scheduler.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

namespace tw::desktop::sync {
namespace {

using namespace std::chrono_literals;

server::FsEvent event(std::string name, server::FsAction action) {
    server::FsEvent e;
    e.name = std::move(name);
    e.action = action;
    return e;
}

bool thread_named(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

// Joins the bridge within a generous limit, so a bridge that never ends fails
// the test instead of hanging it.
bool ends(std::thread& bridge) {
    auto done = std::async(std::launch::async, [&] { bridge.join(); });
    return done.wait_for(30s) == std::future_status::ready;
}

TEST(WatcherBridge, MarksChangesAsLocalAndAsksForAFullScanOnResync) {
    auto queue = std::make_shared<DirtyQueue>();
    auto events = std::make_shared<server::FsEventChannel>(16);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread bridge = scheduler::spawn_watcher_bridge(queue, events, stop);

    events->send(event("a.md", server::FsAction::Change));
    events->send(event("gone.md", server::FsAction::Delete));
    events->send(server::FsEvent::resync());
    // The resync is sent last, so once the full scan was taken every path has
    // been marked; it may come before or after them.
    std::vector<std::string> paths;
    for (bool scanned = false; !scanned;) {
        auto work = queue->take(30s);
        ASSERT_TRUE(work);
        scanned = std::holds_alternative<FullScan>(*work);
        if (!scanned) paths.push_back(std::get<DirtyPath>(*work).path);
    }
    while (auto work = queue->take(0ms)) {
        ASSERT_EQ(std::get<DirtyPath>(*work).origin, SyncOrigin::Local);
        paths.push_back(std::get<DirtyPath>(*work).path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"a.md", "gone.md"}));
    EXPECT_TRUE(thread_named("sync-watcher-br"));

    stop->store(true);
    ASSERT_TRUE(ends(bridge));
}

TEST(WatcherBridge, MissedEventsAskForAFullScan) {
    auto queue = std::make_shared<DirtyQueue>();
    auto events = std::make_shared<server::FsEventChannel>(1);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread bridge = scheduler::spawn_watcher_bridge(queue, events, stop);
    // Ten thousand events through a channel that holds one: the bridge falls
    // behind at least once.
    for (int i = 0; i < 10000; ++i) events->send(event("same.md", server::FsAction::Change));
    events.reset();
    ASSERT_TRUE(ends(bridge));
    EXPECT_EQ(queue->take(0ms), DirtyWork{FullScan{}});
}

TEST(WatcherBridge, EndsWithoutMarksWhenTheSpaceStopsWatching) {
    auto queue = std::make_shared<DirtyQueue>();
    auto events = std::make_shared<server::FsEventChannel>(16);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread bridge = scheduler::spawn_watcher_bridge(queue, events, stop);
    events.reset();  // the last sender: the channel closes
    ASSERT_TRUE(ends(bridge));
    EXPECT_EQ(queue->take(0ms), std::nullopt);
}

}  // namespace
}  // namespace tw::desktop::sync
