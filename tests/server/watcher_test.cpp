/*
 * Checks the path from a change on disk to an event for subscribers. Notifications go through a
 * handler into a RawPathQueue; debounce_loop gathers them until things are quiet, looks at the
 * files, asks FsGuard who wrote them and publishes FsEvents on a broadcast channel. The tests
 * climb that path: JSON and settings first, then the handler, then the loop with a queue filled by
 * hand, and last start_watcher on a real folder. The loop runs on a thread of its own, so tests
 * wait for events with a bound, and show that nothing came by waiting for a later sentinel event.
 */
#include "server/watcher.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server-common/revision.hpp"
#include "server-common/space/disk.hpp"
#include "server/auth/authorizer.hpp"
#include "server/fs_guard.hpp"
#include "server/handlers/fs.hpp"
#include "server/state.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace tw::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bound for anything that should arrive within a few quiet windows.
constexpr auto kNoHang = 10s;
// A name that sorts after every name the tests use, so within one flush it
// is published last: once it arrives, everything pushed before it has been
// dealt with.
constexpr const char* kSentinel = "zz-sentinel.md";

// Collects what the default logger writes while it lives.
class LogCapture {
  public:
    // Adds a sink beside the existing ones, so normal output goes on. The default logger is shared
    // by the whole process and its list of sinks has no lock, so create and destroy a capture
    // while no other thread is logging.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
        spdlog::default_logger()->sinks().push_back(sink_);
    }
    // Takes out this sink alone, found by pointer. Left in the list, it would go on writing to a
    // stream that no longer exists.
    ~LogCapture() {
        auto& sinks = spdlog::default_logger()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Returns all that was logged so far and does not clear it. The stream is read outside the
    // sink's lock, so threads that log should have ended first.
    std::string text() {
        sink_->flush();
        return stream_.str();
    }

  private:
    // Declared before the sink, which holds a reference to it: members are built in this order and
    // destroyed in reverse.
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// The user name and the full name differ, so a test can tell which one ended up as the display
// name. The address is there to show that it reaches the origin of an event but not its JSON.
auth::Actor ann() {
    auth::Actor actor;
    actor.user = "ann";
    actor.full_name = "Ann Lee";
    actor.email = "ann@example.com";
    actor.level = auth::kWriteAccess;
    return actor;
}

// Turns any receive error into nullopt, so a timeout and a closed channel look the same. Where the
// reason matters, call recv_for directly.
std::optional<FsEvent> next_event(async::BroadcastReceiver<FsEvent>& rx,
                                  std::chrono::milliseconds timeout = kNoHang) {
    auto got = rx.recv_for(timeout);
    if (!got) return std::nullopt;
    return *got;
}

// Events up to (without) the first one named `last`.
std::vector<FsEvent> events_until(async::BroadcastReceiver<FsEvent>& rx, const std::string& last) {
    std::vector<FsEvent> out;
    for (;;) {
        auto event = next_event(rx);
        // The wait starts anew for each event, so this gives up after 10 s of silence, not 10 s in
        // total. The events gathered up to then are still returned.
        if (!event) {
            ADD_FAILURE() << "no event named " << last;
            return out;
        }
        if (event->name == last) return out;
        out.push_back(std::move(*event));
    }
}

// ---- JSON ---------------------------------------------------------------------

TEST(FsEventJson, KeysInWireOrderOptionalKeysOmittedEmailNeverWritten) {
    struct Case {
        FsEvent event;
        std::string json;
    };
    // All three origins matter for the optional keys. "partial" has an address but no display
    // name: the key is left out and the address does not stand in for it. A default-constructed
    // origin is an external one and writes nothing but its kind. Comparing whole strings also
    // fixes the key order, and shows that a lastModified of 0 is written, not omitted.
    EventOrigin user{"Ann", "ann@example.com", "c1", "editor", EventOriginKind::User};
    EventOrigin external;
    EventOrigin partial{std::nullopt, "x@example.com", std::nullopt, "sync", EventOriginKind::User};
    const std::vector<Case> cases = {
        {FsEvent{"a.md", FsAction::Change, 5, EventRevision{"sha256", "ab", 3, 5}, user},
         R"({"name":"a.md","action":"change","lastModified":5,)"
         R"("revision":{"algorithm":"sha256","hash":"ab","size":3,"lastModified":5},)"
         R"("origin":{"kind":"user","displayName":"Ann","clientId":"c1","source":"editor"}})"},
        {FsEvent{"x/y.md", FsAction::Delete, 0, std::nullopt, std::nullopt},
         R"({"name":"x/y.md","action":"delete","lastModified":0})"},
        {FsEvent{"a.md", FsAction::Change, 1, std::nullopt, external},
         R"({"name":"a.md","action":"change","lastModified":1,"origin":{"kind":"external"}})"},
        {FsEvent{"b.md", FsAction::Delete, 0, std::nullopt, partial},
         R"({"name":"b.md","action":"delete","lastModified":0,"origin":{"kind":"user","source":"sync"}})"},
        {FsEvent::resync(), R"({"name":"","action":"resync","lastModified":0})"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json_text(c.event), c.json);
}

// ---- Watch mode -----------------------------------------------------------------

TEST(WatchMode, FromValues) {
    using K = WatchMode::Kind;
    struct Case {
        std::optional<std::string> watch;
        std::optional<std::string> interval;
        K kind;
        std::chrono::seconds poll_interval;
        std::string warning;  // expected in the log; empty: no warning at all
    };
    // The watch value has to match exactly, so "AUTO" and " poll" give a warning and auto. The
    // interval is more lenient: white space around it and a leading plus are accepted, but it has
    // to be at least 1. A value that is not UTF-8 is treated like an unset one, without a warning.
    // The interval is looked at only for poll, so "off" with "abc" logs nothing.
    // 18446744073709551616 is 2 to the power of 64, one more than 64 bits hold, and falls back
    // like any other bad number.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, K::Auto, 30s, ""},
        {"auto", "5", K::Auto, 30s, ""},
        {"AUTO", std::nullopt, K::Auto, 30s, R"(Unknown TW_FS_WATCH value "AUTO", using auto)"},
        {" poll", std::nullopt, K::Auto, 30s, R"(Unknown TW_FS_WATCH value " poll", using auto)"},
        {"off", "abc", K::Off, 30s, ""},
        {"\xff", std::nullopt, K::Auto, 30s, ""},
        {"poll", std::nullopt, K::Poll, 30s, ""},
        {"poll", " 5 ", K::Poll, 5s, ""},
        {"poll", "+5", K::Poll, 5s, ""},
        {"poll", "\t7\n", K::Poll, 7s, ""},
        {"poll", "86400", K::Poll, 86400s, ""},
        {"poll", "\xff", K::Poll, 30s, ""},
        {"poll", "0", K::Poll, 30s, R"(Invalid TW_FS_POLL_INTERVAL "0", using 30s)"},
        {"poll", "-5", K::Poll, 30s, R"(Invalid TW_FS_POLL_INTERVAL "-5", using 30s)"},
        {"poll", "abc", K::Poll, 30s, R"(Invalid TW_FS_POLL_INTERVAL "abc", using 30s)"},
        {"poll", "", K::Poll, 30s, R"(Invalid TW_FS_POLL_INTERVAL "", using 30s)"},
        {"poll", "+", K::Poll, 30s, R"(Invalid TW_FS_POLL_INTERVAL "+", using 30s)"},
        {"poll", "5x\t", K::Poll, 30s, R"(Invalid TW_FS_POLL_INTERVAL "5x\t", using 30s)"},
        {"poll", "18446744073709551616", K::Poll, 30s, "Invalid TW_FS_POLL_INTERVAL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.watch.value_or("<unset>") + " / " + c.interval.value_or("<unset>"));
        LogCapture log;
        WatchMode mode = WatchMode::from_values(c.watch, c.interval);
        EXPECT_EQ(mode.kind, c.kind);
        // The 30s in the rows of other kinds is a filler and is not compared.
        if (c.kind == K::Poll) {
            EXPECT_EQ(mode.poll_interval, c.poll_interval);
        }
        if (c.warning.empty()) {
            EXPECT_EQ(log.text(), "");
        } else {
            // The row holds part of the line only, since the logger puts its own prefix before the
            // message.
            EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
        }
    }
}

TEST(WatchMode, FromEnvReadsBothVariables) {
    ::setenv("TW_FS_WATCH", "poll", 1);
    ::setenv("TW_FS_POLL_INTERVAL", "12", 1);
    WatchMode mode = WatchMode::from_env();
    ::unsetenv("TW_FS_WATCH");
    ::unsetenv("TW_FS_POLL_INTERVAL");
    EXPECT_EQ(mode.kind, WatchMode::Kind::Poll);
    EXPECT_EQ(mode.poll_interval, 12s);
    // Both variables are unset by now, so this reads the default and shows that the first result
    // was not cached.
    EXPECT_EQ(WatchMode::from_env().kind, WatchMode::Kind::Auto);
}

// ---- Notification handler ------------------------------------------------------------

TEST(NotificationHandler, QueuesPathsDropsAccessAndLogsErrorsAtMostEvery30Seconds) {
    auto queue = std::make_shared<RawPathQueue>();
    auto handler = make_notification_handler(queue);
    LogCapture log;
    handler(platform::Change{platform::ChangeKind::Access, {"/s/read.md"}, false});
    handler(platform::Change{platform::ChangeKind::Modify, {"/s/a.md", "/s/b.md"}, false});
    handler(platform::Change{platform::ChangeKind::Other, {}, true});
    // The two errors come right after each other, well within the 30 seconds, so the first is
    // logged and the second is swallowed.
    handler(std::unexpected(std::string("inotify watch limit reached")));
    handler(std::unexpected(std::string("second error")));

    std::vector<RawPathQueue::Item> items;
    RawPathQueue::Item item;
    while (queue->receive(0ms, item) == RawPathQueue::Status::Received) items.push_back(item);
    // The access gives no item, the modification one for each of its two paths, and the rescan
    // request one without any path: 0 + 2 + 1 = 3.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].path, "/s/a.md");
    EXPECT_EQ(items[1].path, "/s/b.md");
    EXPECT_TRUE(items[2].rescan);
    const auto text = log.text();
    EXPECT_NE(text.find("fs watcher error: inotify watch limit reached"), std::string::npos);
    EXPECT_EQ(text.find("second error"), std::string::npos);

    // A closed queue takes nothing and the handler does not mind.
    queue->close();
    handler(platform::Change{platform::ChangeKind::Create, {"/s/c.md"}, false});
    // Closed, and not a timeout: the late path was not queued, and the reader can tell an ended
    // queue from an idle one.
    EXPECT_EQ(queue->receive(0ms, item), RawPathQueue::Status::Closed);
}

// ---- Debounce loop, fed by hand ---------------------------------------------------

class DebounceTest : public ::testing::Test {
  protected:
    void SetUp() override { start(""); }
    void TearDown() override { stop(); }

    // Wires a new channel, receiver and queue to the temporary folder and runs debounce_loop on
    // its own thread. The receiver subscribes before the thread starts, so no event can be missed.
    // The loop is handed a weak sender; the strong one in the fixture is what keeps the channel
    // open.
    void start(std::string_view ignore) {
        auto made = common::space::DiskSpacePrimitives::create(dir.path(), ignore);
        ASSERT_TRUE(made.has_value());
        storage = *made;
        sender = std::make_shared<FsEventChannel>(kFsEventCapacity);
        rx.emplace(sender->subscribe());
        queue = std::make_unique<RawPathQueue>();
        WatcherTimings timings;
        // How long the loop sleeps when nothing is pending. The test that drops the sender pushes
        // nothing afterwards, so the loop has to wake by itself to notice, and this keeps that
        // well below kNoHang.
        timings.idle_wait = 50ms;
        loop = std::async(std::launch::async, [this, timings, weak = WeakFsEventSender(sender)] {
            debounce_loop(dir.path(), *storage, *queue, weak, guard, timings);
        });
    }
    // Closing the queue makes the loop return; get() joins the thread and rethrows what it may
    // have thrown. After get() the future is no longer valid, so a second call skips it, which
    // lets a test call stop() before TearDown does.
    void stop() {
        queue->close();
        if (loop.valid()) loop.get();
    }

    // Only queues the path, as a notification would, and does not touch the disk. Tests use it
    // alone for files that are already written or already gone.
    void push(const fs::path& path) { queue->push(RawPathQueue::Item{path, false}); }
    // The file is written before the notification is queued, so the loop finds the new content
    // when it looks.
    void write(std::string_view name, std::string_view content) {
        dir.write(name, content);
        push(dir.path() / name);
    }
    // Pushes the sentinel and returns every event published before it.
    std::vector<FsEvent> drain() {
        // The content is the same on every call, and each call still needs its event. If the loop
        // skipped unchanged files, the second drain() of a test would wait in vain until kNoHang.
        write(kSentinel, "s");
        return events_until(*rx, kSentinel);
    }

    test::TempDir dir;
    std::shared_ptr<common::space::DiskSpacePrimitives> storage;
    // The guard's clock runs `skew` ahead of the real one.
    std::atomic<std::int64_t> skew_ms{0};
    // The clock may be read on the loop's thread while a test changes the skew, hence the atomic.
    // Raising the skew makes recorded writes older without sleeping.
    std::shared_ptr<FsGuard> guard = std::make_shared<FsGuard>(
        [this] { return FsGuard::Clock::now() + std::chrono::milliseconds(skew_ms.load()); });
    FsEventSender sender;
    std::optional<async::BroadcastReceiver<FsEvent>> rx;
    std::unique_ptr<RawPathQueue> queue;
    std::future<void> loop;
};

TEST_F(DebounceTest, PathsOutsideTheSpaceFileSetProduceNoEvent) {
    // SetUp has already started a loop without ignore patterns. It has to end before start()
    // replaces the queue and storage it works on by reference.
    stop();
    start("archive/\n*.tmp.md\n");
    // The paths differ in why they are left out: dot names as file and as folder, a name without
    // an extension, two ignore patterns, a name that is not UTF-8, a folder named like a page, the
    // root itself, a path outside it and one that contains "..".
    write(".hidden.md", "x");
    write(".git/x.md", "x");
    write("notes/.drafts/x.md", "x");
    write(".a.md.tw-write-1-0", "x");
    write("README", "x");
    write("archive/a.md", "x");
    write("x.tmp.md", "x");
    write("bad\xff.md", "x");
    fs::create_directory(dir.path() / "folder.md");
    push(dir.path() / "folder.md");
    push(dir.path());
    push("/elsewhere/a.md");
    push(dir.path() / "notes/../a.md");
    // The sentinel arriving proves that the loop has worked through all the paths above, so the
    // empty list does not merely mean that it was slow.
    EXPECT_EQ(drain(), std::vector<FsEvent>{});
}

TEST_F(DebounceTest, RepeatedNotificationsWithinTheQuietWindowGiveOneChange) {
    write("a.md", "one");
    // Shorter than the quiet window, so the second write arrives while the first is still pending.
    std::this_thread::sleep_for(20ms);
    write("a.md", "one two");
    auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "a.md");
    EXPECT_EQ(events[0].action, FsAction::Change);
    // The event describes the file as it is at the flush, not at the first notification: the hash
    // and the size of 7 bytes belong to "one two", and the time is the one storage reports now.
    auto meta = storage->get_file_meta("a.md");
    ASSERT_TRUE(meta);
    EXPECT_EQ(events[0].lastModified, meta->lastModified);
    ASSERT_TRUE(events[0].revision);
    EXPECT_EQ(events[0].revision->hash, common::sha256_hex("one two"));
    EXPECT_EQ(events[0].revision->size, 7);
}

TEST_F(DebounceTest, MoreThanTwentyEventsInOneFlushBecomeOneResync) {
    struct Case {
        int files;
        bool resync;
    };
    // One file count on each side of the limit: 20 events are still sent singly, 21 are replaced
    // by one resync.
    for (const Case c : {Case{20, false}, Case{21, true}}) {
        SCOPED_TRACE(c.files);
        // Files first, notifications at once, so they all land in one flush.
        std::vector<std::string> names;
        for (int i = 0; i < c.files; ++i) {
            // The zero padding makes the order of pushing equal the order of names, since f02
            // sorts before f10 but f2 would not. The count in the folder name keeps the two rows
            // apart.
            names.push_back(fmt::format("burst{}/f{:02}.md", c.files, i));
            dir.write(names.back(), "x");
        }
        for (const auto& name : names) push(dir.path() / name);
        if (c.resync) {
            auto event = next_event(*rx);
            ASSERT_TRUE(event);
            EXPECT_EQ(*event, FsEvent::resync());
            // Shows that the 21 single events were not sent in addition to the resync.
            EXPECT_EQ(drain(), std::vector<FsEvent>{});
        } else {
            // All 20 events are awaited before drain() writes the sentinel. In the same flush it
            // would be the 21st event and turn the whole burst into a resync.
            for (const auto& name : names) {
                auto event = next_event(*rx);
                ASSERT_TRUE(event);
                EXPECT_EQ(event->name, name);
            }
            EXPECT_EQ(drain(), std::vector<FsEvent>{});
        }
    }
}

TEST_F(DebounceTest, RescanRequestBecomesResync) {
    // The item names no file; the flag alone asks for the resync.
    queue->push(RawPathQueue::Item{{}, true});
    auto event = next_event(*rx);
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, FsEvent::resync());
}

TEST_F(DebounceTest, ChangesAreAttributedToTheWriterOfThatContent) {
    struct Case {
        std::string name;
        std::optional<std::string> full_name;
        bool recorded;  // through FsGuard, as the file API does
        std::optional<EventOrigin> origin;
    };
    const std::vector<Case> cases = {
        {"by-ann.md", "Ann Lee", true,
         EventOrigin{"Ann Lee", "ann@example.com", "c1", "editor", EventOriginKind::User}},
        // Without a full name the user name is shown.
        {"by-user.md", std::nullopt, true,
         EventOrigin{"ann", "ann@example.com", "c1", "editor", EventOriginKind::User}},
        {"external.md", std::nullopt, false, EventOrigin{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto actor = ann();
        actor.full_name = c.full_name;
        if (c.recorded) {
            // Recorded before the file is written, so the guard already knows the hash when the
            // loop sees the file. The other way round, the change could be published as external
            // first.
            guard->record_expected_write(c.name, common::sha256_hex("body"), actor, "c1", "editor");
        }
        write(c.name, "body");
        auto events = drain();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].action, FsAction::Change);
        // For the external row this is a default-constructed origin: an external change has an
        // origin, it just names nobody.
        EXPECT_EQ(events[0].origin, c.origin);
        ASSERT_TRUE(events[0].revision);
        EXPECT_EQ(events[0].revision->hash, common::sha256_hex("body"));
        EXPECT_EQ(to_json_text(events[0]).find("ann@example.com"), std::string::npos);
    }
}

TEST_F(DebounceTest, ContentOtherThanTheRecordedWriteIsExternal) {
    // Same name, different content. The guard compares the hash too, so a record of Ann's write
    // does not claim what another program put there.
    guard->record_expected_write("a.md", common::sha256_hex("what the client sent"), ann(), "c1",
                                 std::nullopt);
    write("a.md", "what another program wrote");
    auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].origin, EventOrigin{});
}

TEST_F(DebounceTest, ChangeSeenThirtySecondsAfterTheWriteIsExternal) {
    guard->record_expected_write("late.md", common::sha256_hex("body"), ann(), "c1", std::nullopt);
    // The record was made with no skew and is now at least 30,000 ms old by the guard's clock,
    // which is the age at which it stops counting.
    skew_ms = 30'000;
    write("late.md", "body");
    auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].origin, EventOrigin{});
}

TEST_F(DebounceTest, DeletesCarryTheRecordedWriterAndRevision) {
    struct Case {
        std::string name;
        bool recorded;
        bool with_meta;
        std::optional<EventRevision> revision;
        std::optional<EventOrigin> origin;
    };
    const auto hash = common::sha256_hex("old");
    const EventOrigin user{"Ann Lee", "ann@example.com", "c9", std::nullopt, EventOriginKind::User};
    // A deleted file can no longer be read, so its revision comes from the record. With size 3 and
    // time 1234 recorded it is complete; without them there is no revision, though the hash is
    // known and the writer is still named. A delete with no record has no origin at all, unlike an
    // external change. The event's own lastModified is 0 in each row.
    const std::vector<Case> cases = {
        {"api.md", true, true, EventRevision{"sha256", hash, 3, 1234}, user},
        {"api-no-meta.md", true, false, std::nullopt, user},
        {"elsewhere.md", false, false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written without a notification. The single push comes after the removal, so the loop
        // sees a missing file and no change event precedes the delete.
        dir.write(c.name, "old");
        if (c.recorded) {
            std::optional<std::int64_t> size, modified;
            if (c.with_meta) size = 3, modified = 1234;
            guard->record_expected_write_at(c.name, hash, ann(), "c9", std::nullopt, size, modified,
                                            FsGuard::Clock::now());
        }
        fs::remove(dir.path() / c.name);
        push(dir.path() / c.name);
        auto events = drain();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], (FsEvent{c.name, FsAction::Delete, 0, c.revision, c.origin}));
    }
}

TEST_F(DebounceTest, EndsWhenEverySenderIsGone) {
    auto weak = WeakFsEventSender(sender);
    // This was the only strong reference. Had the loop kept one of its own, the channel would stay
    // open and the wait below would run out; the expired weak sender and the Closed error confirm
    // that it did not.
    sender.reset();
    EXPECT_EQ(loop.wait_for(kNoHang), std::future_status::ready);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(rx->recv_for(kNoHang).error().kind, async::RecvError::Kind::Closed);
}

TEST_F(DebounceTest, EndsWhenTheQueueCloses) {
    // The sender is still alive here, so the closed queue alone has to end the loop.
    queue->close();
    EXPECT_EQ(loop.wait_for(kNoHang), std::future_status::ready);
}

// ---- The whole watcher on a real folder ----------------------------------------------

enum class Mode { Native, Poll };

// Runs start_watcher on a temporary folder, once with the default WatchMode and once with polling,
// so both ways of noticing changes have to pass the same tests.
class StartedWatcherTest : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override {
        WatchMode mode;
        if (GetParam() == Mode::Poll) {
            mode.kind = WatchMode::Kind::Poll;
            mode.poll_interval = 30ms;
        }
        WatcherTimings timings;
        // The thread has to wake on its own to notice that the senders are gone, so a short idle
        // wait keeps TearDown quick.
        timings.idle_wait = 100ms;
        auto started = start_watcher(dir.path(), std::nullopt, mode, guard, timings);
        ASSERT_TRUE(started);
        watcher = std::move(*started);
        // Subscribed before a test touches the folder, because a receiver gets only what is sent
        // after it subscribed.
        rx.emplace(watcher.events->subscribe());
    }
    // Letting go of the last sender is what ends the thread, so a test must not leave another copy
    // of watcher.events behind. The future is not valid if SetUp failed before it had a watcher.
    void TearDown() override {
        rx.reset();
        watcher.events.reset();
        if (watcher.ended.valid()) {
            EXPECT_EQ(watcher.ended.wait_for(kNoHang), std::future_status::ready);
        }
    }

    // The next event with this name, skipping others.
    std::optional<FsEvent> event_for(const std::string& name) {
        for (;;) {
            auto event = next_event(*rx);
            // nullopt means that kNoHang passed without any event; each skipped event starts a new
            // wait.
            if (!event || event->name == name) return event;
        }
    }

    test::TempDir dir;
    std::shared_ptr<FsGuard> guard = std::make_shared<FsGuard>();
    StartedWatcher watcher;
    std::optional<async::BroadcastReceiver<FsEvent>> rx;
};

TEST_P(StartedWatcherTest, ExternalWriteAndDeleteArrive) {
    dir.write("notes/page.md", "hello");
    auto change = event_for("notes/page.md");
    ASSERT_TRUE(change);
    EXPECT_EQ(change->action, FsAction::Change);
    EXPECT_EQ(change->origin, EventOrigin{});
    ASSERT_TRUE(change->revision);
    EXPECT_EQ(change->revision->hash, common::sha256_hex("hello"));

    // Removed only once the change has arrived. Both within one quiet window could end in one
    // flush, with no change event left to check.
    fs::remove(dir.path() / "notes/page.md");
    auto deleted = event_for("notes/page.md");
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted,
              (FsEvent{"notes/page.md", FsAction::Delete, 0, std::nullopt, std::nullopt}));
}

TEST_P(StartedWatcherTest, WriteThroughTheFileApiIsAttributedToTheWritingClient) {
    auto space = common::space::DiskSpacePrimitives::create(dir.path(), "");
    ASSERT_TRUE(space);
    // Filled by hand and not through make_server_state, which would also ask for an identity
    // resolver. What matters is that the guard and the channel are those of the running watcher:
    // the handler records the write in the guard, and the watcher looks it up there.
    auto state = std::make_shared<ServerState>();
    state->space = *space;
    state->fs_guard = guard;
    state->fs_events = watcher.events;

    const std::string body = "from the client";
    const std::string hash = common::sha256_hex(body);
    auto request = http::Request::make("PUT", "/.fs/api.md", body);
    // No router and no login run in this test, so the path parameter and the acting user are put
    // into the request directly. The two headers are where the client id and the source of the
    // origin come from.
    request.params["path"] = "api.md";
    request.headers.set("X-Client-Id", "client-7");
    request.headers.set("X-Source", "editor");
    request.extensions.insert(ann());
    // Any 2xx status will do; the event is the subject here. run_task drives the coroutine to its
    // end before the test goes on.
    ASSERT_EQ(test::run_task(handlers::fs::handle_fs_put(state, request)).status / 100, 2);

    auto event = event_for("api.md");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->action, FsAction::Change);
    EXPECT_EQ(event->origin, (EventOrigin{"Ann Lee", "ann@example.com", "client-7", "editor",
                                          EventOriginKind::User}));
    ASSERT_TRUE(event->revision);
    EXPECT_EQ(event->revision->hash, hash);
}

TEST_P(StartedWatcherTest, SubFolderCreatedAfterStartIsWatched) {
    dir.write("later/deeper/one.md", "1");
    // Waiting for the first page shows that a file created together with its new folders is found.
    // It also means that the folder is known to the watcher before the second write, which then
    // tests an ordinary change inside it.
    ASSERT_TRUE(event_for("later/deeper/one.md"));
    dir.write("later/deeper/two.md", "2");
    auto event = event_for("later/deeper/two.md");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->action, FsAction::Change);
}

TEST_P(StartedWatcherTest, BurstOfChangesBecomesOneResync) {
    // Written into a folder that is moved in at once, so that every file
    // lands in the same flush whatever the watch.
    test::TempDir staging;
    // Thirty is above the 20 events that one flush still sends singly.
    for (int i = 0; i < 30; ++i) staging.write(fmt::format("batch/p{}.md", i), "x");
    fs::rename(staging.path() / "batch", dir.path() / "batch");
    auto event = next_event(*rx);
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, FsEvent::resync());
}

TEST_P(StartedWatcherTest, DroppingTheLastSenderEndsTheThread) {
    rx.reset();
    // The folder does not change, so the thread has to notice the missing sender by itself.
    // TearDown repeats the resets and the wait, which works because waiting does not use up the
    // future.
    watcher.events.reset();
    EXPECT_EQ(watcher.ended.wait_for(kNoHang), std::future_status::ready);
}

// Each test of the fixture runs once for each mode, and the lambda gives the two runs readable
// names.
INSTANTIATE_TEST_SUITE_P(Modes, StartedWatcherTest, ::testing::Values(Mode::Native, Mode::Poll),
                         [](const auto& info) {
                             return info.param == Mode::Native ? "Native" : "Poll";
                         });

// With the production timings the thread waits up to 30 s for a notification
// while nothing is pending (and the scanner of the last case would not look
// for 30 s either); stopping wakes it, so it has ended, and been joined, when
// stop() returns. What happened before the stop was still published.
TEST(StartWatcher, StopEndsTheIdleThreadAtOnceAfterPublishingWhatCameBefore) {
    struct Case {
        const char* name;
        WatchMode mode;
        bool sees_write;  // whether a write is reported before the stop
    };
    // The last row polls so rarely that a write would not be seen within kNoHang, so it checks the
    // stop alone.
    const Case cases[] = {
        {"native", {WatchMode::Kind::Auto}, true},
        {"polling every 30 ms", {WatchMode::Kind::Poll, 30ms}, true},
        {"polling every 30 s", {WatchMode::Kind::Poll, 30s}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // Declared before the watcher, so it is attached before the thread starts and destroyed
        // after the watcher.
        LogCapture log;
        auto watcher = start_watcher(dir.path(), std::nullopt, c.mode, std::make_shared<FsGuard>());
        ASSERT_TRUE(watcher);
        // Subscribed before the write, which could otherwise be published with nobody listening.
        auto rx = watcher->events->subscribe();
        if (c.sees_write) {
            dir.write("page.md", "before the stop");
            auto event = next_event(rx);
            ASSERT_TRUE(event);
            EXPECT_EQ(event->name, "page.md");
        }
        std::this_thread::sleep_for(100ms);  // into the idle wait, most likely

        // The limit of 10 s is shorter than the idle wait of up to 30 s, so a thread that was not
        // woken would still be sleeping when it runs out.
        watcher->stop(kNoHang);
        // Asks without waiting: the thread must have ended by the time stop() returned.
        EXPECT_EQ(watcher->ended.wait_for(0s), std::future_status::ready);
        EXPECT_EQ(log.text().find("did not end"), std::string::npos) << log.text();
        watcher->stop();  // again: nothing left to do
    }
}

TEST(StartWatcher, OffStartsNothingAndLogsNothing) {
    test::TempDir dir;
    LogCapture log;
    WatchMode mode;
    mode.kind = WatchMode::Kind::Off;
    // The folder exists, so only the mode can be the reason that no watcher comes back.
    EXPECT_FALSE(start_watcher(dir.path(), std::nullopt, mode, std::make_shared<FsGuard>()));
    EXPECT_EQ(log.text(), "");
}

TEST(StartWatcher, MissingFolderIsLoggedAndStartsNothing) {
    test::TempDir dir;
    LogCapture log;
    EXPECT_FALSE(start_watcher(dir.path() / "missing", std::nullopt, WatchMode{},
                               std::make_shared<FsGuard>()));
    // Only the fixed start of the message is compared, as the rest depends on the path and the
    // system's error text.
    EXPECT_NE(log.text().find("Not starting fs watcher, cannot canonicalize root: "),
              std::string::npos);
}

}  // namespace
}  // namespace tw::server
