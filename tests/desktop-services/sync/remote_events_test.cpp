/*
 * Drives the reader of a remote's event stream from two sides. Single lines go straight into
 * handle_line, and the queue, origin tracker and health record are inspected afterwards. Whole
 * connections go through run or spawn_remote_events against a scripted HTTP server. Except in the
 * spawn test, the loop's sleep and sign-in hooks are replaced: waits cost no time, land in a
 * Journal as text and can set the stop flag that ends run, so the order of steps can be compared
 * with a list.
 */
#include "desktop-services/sync/remote_events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server-common/space/http.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_http_server.hpp"

namespace tw::desktop::sync::remote_events {
namespace {

using namespace std::chrono_literals;
using test::ScriptedHttpServer;

const std::string kHash(64, 'a');

// The queue, tracker and health record one feed writes to.
struct Feed {
    DirtyQueue queue;
    OriginTracker origins;
    SseHealth health;
    std::atomic<bool> stop{false};
    // Built from the four members above, so it has to stay below them: members are initialised in
    // the order of their declaration.
    Sinks sinks{queue, origins, health, stop};

    // Takes with a zero wait until the queue has nothing left, so the work comes back in the order
    // it was handed out and an empty queue gives an empty vector.
    std::vector<DirtyWork> drain() {
        std::vector<DirtyWork> taken;
        while (auto work = queue.take(0ms)) taken.push_back(std::move(*work));
        return taken;
    }
};

DirtyWork path_work(std::string path, SyncOrigin origin) {
    return DirtyPath{std::move(path), std::move(origin)};
}

TEST(RemoteEventLine, QueuesWhatAValidEventAnnouncesAndNothingElse) {
    struct Case {
        const char* label;
        std::string line;
        std::vector<DirtyWork> queued;
        std::optional<std::string> noted;  // display name noted for "a.md"
    };
    const std::string revision =
        R"("revision":{"algorithm":"sha256","hash":")" + kHash + R"(","size":3,"lastModified":7})";
    // The accepted lines show the defaults: a missing lastModified becomes 0, null counts as
    // absent for origin and revision, and an unknown key such as extra is ignored. The algorithm
    // name is compared with case, so SHA256 yields no hash while the path is still queued. An
    // incomplete revision or origin, by contrast, rejects the whole event.
    const Case cases[] = {
        {"change with a sha256 revision and a display name",
         R"(data: {"action":"change","name":"a.md","lastModified":7,"origin":{"kind":"user","displayName":"Ann"},)" +
             revision + "}",
         {path_work("a.md", SyncOrigin::remote(kHash, 7))},
         "Ann"},
        {"another algorithm's hash is not a content hash",
         R"(data: {"action":"change","name":"a.md","lastModified":7,"revision":{"algorithm":"SHA256","hash":"x","size":3,"lastModified":7}})",
         {path_work("a.md", SyncOrigin::remote(std::nullopt, 7))},
         std::nullopt},
        {"delete without lastModified; its origin is not noted",
         R"(data: {"action":"delete","name":"a.md","origin":{"kind":"user","displayName":"Ann"}})",
         {path_work("a.md", SyncOrigin::remote(std::nullopt, 0))},
         std::nullopt},
        {"resync asks for a full cycle and queues no path",
         R"(data: {"action":"resync","name":"a.md"})",
         {FullScan{}},
         std::nullopt},
        {"null origin and revision",
         R"(data: {"action":"change","name":"a.md","origin":null,"revision":null,"extra":[1]})",
         {path_work("a.md", SyncOrigin::remote(std::nullopt, 0))},
         std::nullopt},
        {"no name", R"(data: {"action":"change","lastModified":7})", {}, std::nullopt},
        {"revision without size",
         R"(data: {"action":"change","name":"a.md","revision":{"algorithm":"sha256","hash":"h","lastModified":7}})",
         {},
         std::nullopt},
        {"origin without kind",
         R"(data: {"action":"change","name":"a.md","origin":{"displayName":"Ann"}})",
         {},
         std::nullopt},
        {"a key given twice",
         R"(data: {"action":"change","name":"a.md","name":"b.md"})",
         {},
         std::nullopt},
        {"lastModified of the wrong type",
         R"(data: {"action":"change","name":"a.md","lastModified":"7"})",
         {},
         std::nullopt},
        {"no space after the colon", R"(data:{"action":"change","name":"a.md"})", {}, std::nullopt},
        {"comment line", ": keep-alive", {}, std::nullopt},
        {"event line", "event: ping", {}, std::nullopt},
        {"unknown action", R"(data: {"action":"rename","name":"a.md"})", {}, std::nullopt},
        {"not JSON", "data: {", {}, std::nullopt},
        {"parent segment", R"(data: {"action":"change","name":"../outside.md"})", {}, std::nullopt},
        {"inner parent segment",
         R"(data: {"action":"delete","name":"a/../../b.md"})",
         {},
         std::nullopt},
        {"absolute path", R"(data: {"action":"change","name":"/etc/passwd"})", {}, std::nullopt},
        {"backslash", R"(data: {"action":"change","name":"a\\..\\..\\b.md"})", {}, std::nullopt},
        {"escaped NUL", R"(data: {"action":"change","name":"a.md\u0000.txt"})", {}, std::nullopt},
        {"invalid UTF-8", "data: {\"action\":\"change\",\"name\":\"a\xff.md\"}", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Feed feed;
        handle_line(c.line, feed.sinks, "space");
        EXPECT_EQ(feed.drain(), c.queued);
        EXPECT_EQ(feed.origins.take("a.md"), c.noted);
        // Every line is a sign of life, whatever it holds.
        EXPECT_TRUE(feed.health.healthy_at(SseHealth::Clock::now()));
    }
}

TEST(RemoteEventLine, UnsafePathsAreDroppedWithAWarning) {
    test::LogCapture log;
    Feed feed;
    handle_line(R"(data: {"action":"change","name":"../x.md"})", feed.sinks, "space");
    EXPECT_NE(log.text().find("[sync:space] Ignoring a remote event for the unsafe path"),
              std::string::npos)
        << log.text();
}

// Time is passed in, so no real waiting is needed. The span is half-open: 44 s after the receipt
// still counts, exactly 45 s does not. A record without any receipt starts unhealthy.
TEST(SseHealth, IsHealthyFor45SecondsAfterTheLastLine) {
    SseHealth health;
    const auto now = SseHealth::Clock::now();
    EXPECT_FALSE(health.healthy_at(now));
    health.record_receipt_at(now);
    EXPECT_TRUE(health.healthy_at(now + 44s));
    EXPECT_FALSE(health.healthy_at(now + 45s));
    // Wins over a receipt with the same timestamp, so an ended connection need not wait out the 45
    // seconds.
    health.mark_unhealthy();
    EXPECT_FALSE(health.healthy_at(now));
}

// What the feed's loop did, in order: connections (with the credential they
// carried), sign-ins and waits.
class Journal {
  public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Options whose waits are journaled and return at once; the stop flag is set
// at the `waits`-th wait.
Options journaled(Journal& journal, Feed& feed, int waits) {
    Options options = Options::standard();
    // The count lives in the closure, so it starts at zero for each set of options. The entry is
    // written before the flag is set, hence waits = 3 gives three wait entries and the last is not
    // lost.
    options.sleep = [&journal, &feed, waits, count = 0](std::chrono::milliseconds duration,
                                                        const std::atomic<bool>&) mutable {
        journal.add("wait " + std::to_string(duration.count() / 1000) + "s");
        if (++count == waits) feed.stop.store(true);
    };
    options.authenticate = [&journal](std::string_view, std::string_view user,
                                      std::string_view) -> std::expected<std::string, std::string> {
        journal.add("sign-in " + std::string(user));
        return std::string("fresh");
    };
    return options;
}

RemoteEventsConfig config_for(const ScriptedHttpServer& server) {
    RemoteEventsConfig config;
    config.remote_url = server.url();
    config.label = "space";
    return config;
}

// A cookie takes precedence over an Authorization header, and a request with neither is shown as a
// dash.
std::string connection_entry(const test::RecordedRequest& request) {
    return "connect " +
           request.header("Cookie").value_or(request.header("Authorization").value_or("-"));
}

TEST(RemoteEventFeed, WaitsFollowTheOutcomesOfTheConnections) {
    struct Case {
        const char* label;
        std::vector<int> statuses;  // answered in turn; the last one repeats
        int waits;
        std::vector<std::string> expected;
    };
    // Each list has as many waits as the case asks for, since the last one sets the stop flag.
    // Doubling from 2 s gives 2, 4, 8, 16, 32, and the next step, 64, is cut to 60. After a 404
    // the short steps are skipped: the following 502 waits 60 s at once.
    const Case cases[] = {
        {"failures double the wait up to 60 s",
         {500},
         7,
         {"wait 2s", "wait 4s", "wait 8s", "wait 16s", "wait 32s", "wait 60s", "wait 60s"}},
        {"a server without events is asked every 5 minutes", {404}, 2, {"wait 300s", "wait 300s"}},
        {"a failure after a 404 waits 60 s", {404, 502}, 3, {"wait 300s", "wait 60s", "wait 60s"}},
        {"a redirect is not followed", {302}, 2, {"wait 2s", "wait 4s"}},
        {"unauthorised without a password sign-in backs off",
         {401, 403},
         3,
         {"wait 2s", "wait 4s", "wait 8s"}},
        {"a stream that opens and ends is reopened after 1 s",
         {500, 200},
         3,
         {"wait 2s", "wait 1s", "wait 1s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::atomic<std::size_t> served{0};
        ScriptedHttpServer server([&](const test::RecordedRequest&) {
            // Clamps to the last status once the list is used up. With {404, 502} the requests get
            // index 0, 1 and then min(2, 1) = 1, so the third is answered 502 again.
            const std::size_t n = std::min(served++, c.statuses.size() - 1);
            const int status = c.statuses[n];
            std::vector<std::pair<std::string, std::string>> headers;
            // A client that followed the redirect would ask for this path, and the check of the
            // request targets below would catch it.
            if (status == 302) headers.emplace_back("Location", "/elsewhere");
            return ScriptedHttpServer::response(status, "Scripted", headers,
                                                status == 200 ? ": hello\n" : "");
        });
        Feed feed;
        Journal journal;
        run(config_for(server), feed.sinks, journaled(journal, feed, c.waits));
        EXPECT_EQ(journal.entries(), c.expected);
        for (const auto& request : server.requests()) EXPECT_EQ(request.target, "/.events");
        // The case that ends on 200 received a line moments ago, well within 45 seconds, so this
        // holds only if the health record is reset when a connection or the loop ends.
        EXPECT_FALSE(feed.health.healthy_at(SseHealth::Clock::now()));
    }
}

// The first refusal leads to a sign-in and an immediate retry. When the new cookie is refused too,
// the loop must wait before it signs in again; otherwise a server that refuses every session would
// be flooded with sign-ins. The second wait is 4 s, so the sign-in in between did not reset the
// backoff.
TEST(RemoteEventFeed, RefusedAgainRightAfterANewSignInWaitsBeforeTheNextSignIn) {
    ScriptedHttpServer server([](const test::RecordedRequest&) {
        return ScriptedHttpServer::response(401, "Unauthorized");
    });
    Feed feed;
    Journal journal;
    Options options = journaled(journal, feed, 2);
    RemoteEventsConfig config = config_for(server);
    config.credential =
        common::space::AuthCredential{common::space::AuthCredential::Kind::Bearer, "old"};
    config.reauth = common::space::ReAuthInfo{server.url(), "ann", "secret"};
    test::LogCapture log;
    run(config, feed.sinks, options);
    const std::string cookie =
        "connect " + common::space::http::auth_cookie_header(server.url(), "fresh");
    const std::vector<std::string> expected = {
        "connect Bearer old", "sign-in ann", cookie,   "wait 2s", cookie,
        "sign-in ann",        cookie,        "wait 4s"};
    // Each step of the loop follows the connection before it: one sign-in
    // and one immediate retry, then a wait.
    const auto requests = server.requests();
    const auto steps = journal.entries();
    ASSERT_EQ(requests.size(), 4u);
    ASSERT_EQ(steps.size(), 4u);
    std::vector<std::string> actual;
    // Requests and journal entries are recorded apart, so they are woven together in pairs:
    // request 0 with the first sign-in, request 1 with the 2 s wait, and so on.
    for (std::size_t i = 0; i < 4; ++i) {
        actual.push_back(connection_entry(requests[i]));
        actual.push_back(steps[i]);
    }
    EXPECT_EQ(actual, expected);
    EXPECT_NE(log.text().find("refused again after a new sign-in"), std::string::npos);
    EXPECT_EQ(log.text().find("secret"), std::string::npos);
    EXPECT_EQ(log.text().find("fresh"), std::string::npos);
}

// Changes made while no stream was open may have been missed, so a reconnect has to queue a full
// scan ahead of the new stream's events. The first connection queues none, as the expected order
// shows.
TEST(RemoteEventFeed, AReopenedStreamAsksForAFullCycleFirst) {
    std::atomic<int> connections{0};
    std::atomic<bool> first_taken{false};
    ScriptedHttpServer server([&](const test::RecordedRequest&, test::StreamConnection& client) {
        const int n = ++connections;
        client.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
        client.send(R"(data: {"action":"change","name":"n)" + std::to_string(n) + ".md\"}\n");
        // The first stream ends (the remote restarts) once its event was
        // taken: a full scan waiting in the queue goes before any path. The
        // second stream stays open.
        if (n == 1) {
            while (!first_taken.load()) std::this_thread::sleep_for(5ms);
        } else {
            while (client.wait(50ms)) {
            }
        }
    });
    Feed feed;
    Journal journal;
    // A limit the test does not reach, so the loop is ended by the flag set below and not by the
    // sleep hook.
    Options options = journaled(journal, feed, 100);
    std::thread loop([&] { run(config_for(server), feed.sinks, options); });
    std::vector<DirtyWork> taken;
    while (taken.size() < 3) {
        auto work = feed.queue.take(30s);
        ASSERT_TRUE(work);
        taken.push_back(std::move(*work));
        first_taken.store(true);
    }
    feed.stop.store(true);
    loop.join();
    const std::vector<DirtyWork> expected = {path_work("n1.md", SyncOrigin::remote({}, 0)),
                                             FullScan{},
                                             path_work("n2.md", SyncOrigin::remote({}, 0))};
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(journal.entries(), std::vector<std::string>{"wait 1s"});
}

TEST(RemoteEventFeed, AnOverlongLineIsDroppedAndTheStreamGoesOn) {
    ScriptedHttpServer server([&](const test::RecordedRequest&, test::StreamConnection& client) {
        client.send("HTTP/1.1 200 OK\r\n\r\n");
        const std::string chunk(4096, 'x');
        // These 33 bytes and two chunks of 4096 make 8225, so the limit of 8192 is passed in the
        // second of 64 chunks. The rest, up to the newline, has to be skipped as part of the same
        // line.
        client.send("data: {\"action\":\"change\",\"name\":\"");
        for (int i = 0; i < 64; ++i) client.send(chunk);
        client.send("long.md\"}\n");
        client.send(R"(data: {"action":"change","name":"after.md"})"
                    "\r\n");
    });
    Feed feed;
    Journal journal;
    // One wait is enough: it comes when the server closes the stream, sets the stop flag and lets
    // run return.
    Options options = journaled(journal, feed, 1);
    options.max_line_bytes = 8192;
    test::LogCapture log;
    run(config_for(server), feed.sinks, options);
    EXPECT_EQ(feed.drain(),
              std::vector<DirtyWork>{path_work("after.md", SyncOrigin::remote({}, 0))});
    EXPECT_NE(log.text().find("Dropping a remote event line longer than 8192 bytes"),
              std::string::npos);
}

TEST(RemoteEventFeed, StopEndsASilentOpenStream) {
    ScriptedHttpServer server([&](const test::RecordedRequest&, test::StreamConnection& client) {
        // A comment line announces no change but counts as a receipt, which is how the test learns
        // that the stream is open.
        client.send("HTTP/1.1 200 OK\r\n\r\n: open\n");
        while (client.wait(50ms)) {
        }
    });
    auto queue = std::make_shared<DirtyQueue>();
    auto health = std::make_shared<SseHealth>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto feed = spawn_remote_events(config_for(server), queue, std::make_shared<OriginTracker>(),
                                    health, stop);
    ASSERT_TRUE(feed);
    while (!health->healthy_at(SseHealth::Clock::now())) std::this_thread::sleep_for(10ms);
    stop->store(true);
    // libcurl looks at the flag about once a second while nothing arrives; a
    // thread that waited for the 90-second silence limit would fail here.
    auto joined = std::async(std::launch::async, [&] { feed->join(); });
    EXPECT_EQ(joined.wait_for(10s), std::future_status::ready);
    // Once the join is through, the last receipt is still less than 45 seconds old, so the thread
    // must have marked the record unhealthy on its way out.
    EXPECT_FALSE(health->healthy_at(SseHealth::Clock::now()));
}

}  // namespace
}  // namespace tw::desktop::sync::remote_events
