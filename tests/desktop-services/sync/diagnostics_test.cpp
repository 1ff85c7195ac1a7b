#include "desktop-services/sync/diagnostics.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tw::desktop::sync {
namespace {

using namespace types;

TEST(SyncDiagnosticsRecords, JsonTextsKeepEveryKeyInOrder) {
    SyncDiagnosticsSnapshot with_error;
    with_error.state = SyncState::AuthError;
    with_error.latestError =
        SyncDiagnosticError{5, SyncActivityKind::AuthError, "Denied", std::nullopt};

    SyncDiagnosticsSnapshot busy;
    busy.state = SyncState::Syncing;
    busy.progress = SyncStatus{3, 18446744073709551615ull};
    busy.lastSuccessAt = -1000;
    busy.lastOperations = -2;
    busy.conflictPaths = {"a \"b\".md"};
    busy.activity = {{-1, SyncActivityKind::Started, "Sync started", std::nullopt, std::nullopt},
                     {7, SyncActivityKind::FileSyncComplete, "x", "p.md", 4}};

    struct Case {
        const char* label;
        std::string actual;
        const char* expected;
    };
    const Case cases[] = {
        {"default snapshot", to_compact_text(SyncDiagnosticsSnapshot{}),
         R"({"state":"disabled","progress":null,"lastSuccessAt":null,"lastOperations":null,"latestError":null,"conflictPaths":[],"activity":[]})"},
        {"auth error without path", to_compact_text(with_error),
         R"({"state":"auth-error","progress":null,"lastSuccessAt":null,"lastOperations":null,"latestError":{"timestamp":5,"kind":"auth-error","message":"Denied","path":null},"conflictPaths":[],"activity":[]})"},
        {"negative times and counts, unsigned progress", to_compact_text(busy),
         R"({"state":"syncing","progress":{"filesProcessed":3,"totalFiles":18446744073709551615},"lastSuccessAt":-1000,"lastOperations":-2,"latestError":null,"conflictPaths":["a \"b\".md"],"activity":[{"timestamp":-1,"kind":"started","message":"Sync started","path":null,"operations":null},{"timestamp":7,"kind":"file-sync-complete","message":"x","path":"p.md","operations":4}]})"},
        {"update",
         common::json::to_compact(
             to_json(SyncDiagnosticsUpdate{"id-1", SyncDiagnosticsSnapshot{}})),
         R"({"spaceId":"id-1","snapshot":{"state":"disabled","progress":null,"lastSuccessAt":null,"lastOperations":null,"latestError":null,"conflictPaths":[],"activity":[]}})"},
        {"sync-status", to_compact_text(SyncEvent{event::Status{{1, 2}}}),
         R"({"type":"sync-status","status":{"filesProcessed":1,"totalFiles":2}})"},
        {"space-sync-complete", to_compact_text(SyncEvent{event::SpaceSyncComplete{-3}}),
         R"({"type":"space-sync-complete","operations":-3})"},
        {"file-sync-complete", to_compact_text(SyncEvent{event::FileSyncComplete{"a.md", 2}}),
         R"({"type":"file-sync-complete","path":"a.md","operations":2})"},
        {"sync-error", to_compact_text(SyncEvent{event::Error{"boom"}}),
         R"({"type":"sync-error","message":"boom"})"},
        {"sync-auth-error", to_compact_text(SyncEvent{event::AuthError{"no"}}),
         R"({"type":"sync-auth-error","message":"no"})"},
        {"sync-conflict", to_compact_text(SyncEvent{event::Conflict{"c.md"}}),
         R"({"type":"sync-conflict","path":"c.md"})"},
        {"suppressed-deletion", to_compact_text(SyncEvent{event::SuppressedDeletion{"d.md"}}),
         R"({"type":"suppressed-deletion","path":"d.md"})"},
        {"local-change", to_compact_text(SyncEvent{event::LocalChange{"e.md"}}),
         R"({"type":"local-change","path":"e.md"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.label;
    }
}

TEST(SyncDiagnosticsPublisher, AppliesEventsAndPublishesSnapshots) {
    std::vector<SyncDiagnosticsUpdate> updates;
    auto diagnostics = SyncDiagnostics::create(
        "space-1", [&](const SyncDiagnosticsUpdate& u) { updates.push_back(u); });
    diagnostics->set_clock([] { return std::int64_t{42}; });
    EXPECT_EQ(diagnostics->snapshot().state, SyncState::Starting);
    ASSERT_EQ(diagnostics->snapshot().activity.size(), 1u);
    EXPECT_EQ(diagnostics->snapshot().activity[0].message, "Sync started");

    auto events = diagnostics->subscribe();
    auto watch = diagnostics->watch();
    diagnostics->publish(event::Error{"Sync could not start because no server URL is configured."});
    EXPECT_TRUE(watch.has_changed());
    SyncDiagnosticsSnapshot snapshot = watch.borrow_and_update();
    EXPECT_EQ(snapshot.state, SyncState::Error);
    EXPECT_EQ(snapshot.latestError,
              (SyncDiagnosticError{42, SyncActivityKind::Error,
                                   "Sync could not start because no server URL is configured.",
                                   std::nullopt}));
    EXPECT_EQ(snapshot.activity.front().kind, SyncActivityKind::Error);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].spaceId, "space-1");
    EXPECT_EQ(updates[0].snapshot, snapshot);
    EXPECT_TRUE(std::holds_alternative<event::Error>(*events.try_recv()));

    diagnostics->publish(event::Conflict{"c.md"});
    diagnostics->publish(event::Conflict{"c.md"});
    diagnostics->publish(event::SpaceSyncComplete{3});
    snapshot = diagnostics->snapshot();
    EXPECT_EQ(snapshot.state, SyncState::Conflict);
    EXPECT_EQ(snapshot.conflictPaths, std::vector<std::string>{"c.md"});
    EXPECT_EQ(snapshot.lastSuccessAt, 42);
    EXPECT_EQ(snapshot.lastOperations, 3);
    EXPECT_EQ(snapshot.latestError, std::nullopt);

    diagnostics->stop();
    diagnostics->stop();
    SyncDiagnosticsSnapshot stopped;
    stopped.state = SyncState::Stopped;
    EXPECT_EQ(diagnostics->snapshot(), stopped);
    EXPECT_EQ(updates.back().snapshot, stopped);
    EXPECT_EQ(updates.size(), 5u);  // the second stop published nothing
}

TEST(SyncDiagnosticsPublisher, ActivityLogKeepsTheNewestHundredAndEventsTheLastSixtyFour) {
    auto diagnostics = SyncDiagnostics::create("k", nullptr);
    auto events = diagnostics->subscribe();
    for (int i = 0; i < 150; ++i)
        diagnostics->publish(event::LocalChange{"p" + std::to_string(i) + ".md"});
    const auto activity = diagnostics->snapshot().activity;
    ASSERT_EQ(activity.size(), 100u);
    EXPECT_EQ(activity.front().path, "p149.md");
    EXPECT_EQ(activity.back().path, "p50.md");
    auto lagged = events.try_recv();
    ASSERT_FALSE(lagged);
    EXPECT_EQ(lagged.error().kind, server::async::RecvError::Kind::Lagged);
    EXPECT_EQ(lagged.error().missed, 86u);
}

}  // namespace
}  // namespace tw::desktop::sync
