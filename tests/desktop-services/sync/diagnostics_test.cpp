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
    EXPECT_EQ(diagnostics->snapshot().conflictPaths, std::vector<std::string>{"c.md"});
    diagnostics->publish(event::SpaceSyncComplete{3});
    snapshot = diagnostics->snapshot();
    EXPECT_EQ(snapshot.state, SyncState::Synced);
    EXPECT_TRUE(snapshot.conflictPaths.empty());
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

// Each case publishes its events to a fresh publisher and checks the result.
TEST(SyncDiagnosticsPublisher, StateFollowsOpenErrorsAndConflicts) {
    using Events = std::vector<SyncEvent>;
    struct Case {
        const char* label;
        Events events;
        SyncState state;
        std::vector<std::string> conflicts;
        const char* newest_message;
    };
    const Case cases[] = {
        {"progress after an error keeps the error",
         Events{event::Error{"boom"}, event::Status{{1, 4}}},
         SyncState::Error,
         {},
         "boom"},
        {"a local change after an auth error keeps it",
         Events{event::AuthError{"denied"}, event::LocalChange{"a.md"}},
         SyncState::AuthError,
         {},
         "Local change detected"},
        {"a completed cycle clears the error",
         Events{event::Error{"boom"}, event::SpaceSyncComplete{3}},
         SyncState::Synced,
         {},
         "Sync completed"},
        {"a completed cycle clears the conflicts",
         Events{event::Conflict{"c.md"}, event::SpaceSyncComplete{0}},
         SyncState::Synced,
         {},
         "Sync completed"},
        {"a synced conflict path leaves the conflict state",
         Events{event::Conflict{"c.md"}, event::Conflict{"c.md"},
                event::FileSyncComplete{"c.md", 1}},
         SyncState::Synced,
         {},
         "File sync completed"},
        {"another conflict path keeps it",
         Events{event::Conflict{"c.md"}, event::Conflict{"d.md"},
                event::FileSyncComplete{"c.md", 1}},
         SyncState::Conflict,
         {"d.md"},
         "File sync completed"},
        {"a file sync without operations logs nothing but clears its conflict",
         Events{event::Conflict{"c.md"}, event::FileSyncComplete{"c.md", 0}},
         SyncState::Synced,
         {},
         "Sync conflict detected"},
        {"an error outranks a conflict",
         Events{event::Conflict{"c.md"}, event::Error{"boom"}},
         SyncState::Error,
         {"c.md"},
         "boom"},
        {"a suppressed deletion leaves the state",
         Events{event::SuppressedDeletion{"x.md"}},
         SyncState::Starting,
         {},
         "Remote deletion suppressed"},
    };
    for (const Case& c : cases) {
        auto diagnostics = SyncDiagnostics::create("k", nullptr);
        for (const SyncEvent& e : c.events) diagnostics->publish(e);
        const SyncDiagnosticsSnapshot snapshot = diagnostics->snapshot();
        EXPECT_EQ(snapshot.state, c.state) << c.label;
        EXPECT_EQ(snapshot.conflictPaths, c.conflicts) << c.label;
        EXPECT_EQ(snapshot.activity.front().message, c.newest_message) << c.label;
    }
    auto diagnostics = SyncDiagnostics::create("k", nullptr);
    diagnostics->publish(event::Error{"boom"});
    diagnostics->publish(event::Status{{1, 4}});
    EXPECT_EQ(diagnostics->snapshot().progress, (SyncStatus{1, 4}));
}

TEST(SyncDiagnosticsPublisher, ErrorsKeepNoAddressOfTheRemote) {
    auto diagnostics = SyncDiagnostics::create("k", nullptr);
    diagnostics->set_clock([] { return std::int64_t{7}; });
    diagnostics->publish(event::AuthError{
        "GET https://alice:s3cret@notes.example/.fs/a.md failed: 401 Unauthorized"});
    const SyncDiagnosticsSnapshot snapshot = diagnostics->snapshot();
    const SyncDiagnosticError expected{7, SyncActivityKind::AuthError,
                                       "GET [redacted URL] failed: 401 Unauthorized", std::nullopt};
    EXPECT_EQ(snapshot.latestError, expected);
    EXPECT_EQ(snapshot.activity.front(), (SyncActivityEntry{7, SyncActivityKind::AuthError,
                                                            expected.message, std::nullopt, 0}));
    EXPECT_EQ(to_compact_text(snapshot).find("s3cret"), std::string::npos);
}

TEST(SyncDiagnosticsPublisher, NothingReachesListenersAfterStop) {
    int callbacks = 0;
    auto diagnostics =
        SyncDiagnostics::create("k", [&](const SyncDiagnosticsUpdate&) { ++callbacks; });
    auto events = diagnostics->subscribe();
    auto watch = diagnostics->watch();
    diagnostics->stop();
    EXPECT_EQ(callbacks, 1);
    (void)watch.borrow_and_update();
    diagnostics->publish(event::SpaceSyncComplete{3});
    diagnostics->stop();
    EXPECT_EQ(callbacks, 1);
    EXPECT_FALSE(watch.has_changed());
    auto received = events.try_recv();
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().kind, server::async::RecvError::Kind::Empty);
    EXPECT_EQ(diagnostics->snapshot().state, SyncState::Stopped);
    EXPECT_TRUE(diagnostics->snapshot().activity.empty());
}

TEST(SyncErrorRecording, RedactsEveryUrlAndKeepsTheSentenceAroundIt) {
    struct Case {
        const char* text;
        const char* redacted;
    };
    const Case cases[] = {
        {"Failed: https://u:p@h/x). Retry", "Failed: [redacted URL]). Retry"},
        {"fetch https://u:p@host:8443/a/b?q=1&r=2 failed: timeout",
         "fetch [redacted URL] failed: timeout"},
        {"(see https://h/wiki/A_(b)).", "(see [redacted URL])."},
        {"at 'https://u:p@h/x' now", "at '[redacted URL]' now"},
        {"at https://u:p@h/x' now", "at [redacted URL] now"},
        {"quoted \"https://u:p@h/x\" and <ftp://h/y>",
         "quoted \"[redacted URL]\" and <[redacted URL]>"},
        {"two: http://a/1, and https://b/2!", "two: [redacted URL], and [redacted URL]!"},
        {"no scheme ://h/x, digit 9p://h/y", "no scheme ://h/x, digit 9p://h/y"},
        {"digit first then 9p://h/y and s3://bucket/k",
         "digit first then 9p://h/y and [redacted URL]"},
        {"empty https:// here", "empty [redacted URL] here"},
        {"[https://h/x]", "[[redacted URL]]"},
        {"non-breaking https://u:p@h/x\u00a0after", "non-breaking [redacted URL]\u00a0after"},
        {"ideographic https://h/x\u3000after", "ideographic [redacted URL]\u3000after"},
        {"no url at all", "no url at all"},
    };
    for (const Case& c : cases) EXPECT_EQ(diagnostics::redact_urls(c.text), c.redacted) << c.text;
}

TEST(SyncLogLines, KeepAddressesWithoutTheirUserInformation) {
    struct Case {
        const char* text;
        const char* redacted;
    };
    const Case cases[] = {
        {"https://ann:pw@notes.example:8443/team?x=1",
         "https://[redacted]@notes.example:8443/team?x=1"},
        {"for https://ann@h and http://b:c@d/e.",
         "for https://[redacted]@h and http://[redacted]@d/e."},
        {"user:p@ss@host", "user:p@ss@host"},
        {"https://h/path@not-userinfo", "https://h/path@not-userinfo"},
        {"https://a:b@c@host/x", "https://[redacted]@host/x"},
        {"https://host", "https://host"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(diagnostics::redact_userinfo(c.text), c.redacted) << c.text;
}

TEST(SyncErrorRecording, KeepsTheNewestHundredEntriesAndTheLastError) {
    SyncDiagnosticsSnapshot status;
    for (int i = 0; i < 101; ++i)
        diagnostics::record_error(status, i, SyncActivityKind::Error, "e" + std::to_string(i));
    ASSERT_EQ(status.activity.size(), 100u);
    EXPECT_EQ(status.activity.front().message, "e100");
    EXPECT_EQ(status.activity.back().message, "e1");
    EXPECT_EQ(status.latestError,
              (SyncDiagnosticError{100, SyncActivityKind::Error, "e100", std::nullopt}));
}

}  // namespace
}  // namespace tw::desktop::sync
