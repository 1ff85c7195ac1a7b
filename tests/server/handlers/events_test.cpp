/*
 * Checks the server-sent event stream at four levels: the text of single items, a stream fed by
 * in-memory channels, the route handler, and a real HTTP connection. Fixture owns the sending ends
 * and hands out receivers; make_event_stream turns these into a function that yields one piece per
 * call, with no value meaning the end. Reader makes those calls on its own thread while the test
 * thread publishes. A receiver must be subscribed before a value is sent, so tests build the
 * stream first.
 */
#include "server/handlers/events.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/async/runtime.hpp"
#include "server/auth/middleware.hpp"
#include "server/http/router.hpp"
#include "server/http/server.hpp"
#include "support/revision_engine.hpp"
#include "support/run_task.hpp"

namespace tw::server::handlers::events {
namespace {

using namespace std::chrono_literals;
using revisions::SyncState;

constexpr auto kNoHang = 10s;

// Pulls a stream on an io_context running on its own thread, as the HTTP
// server does on a connection.
class Reader {
  public:
    // The work guard keeps run() from returning while no pull is outstanding; without it the
    // thread could end before the first start(). thread_ is the last member, so the context and
    // the stream exist when it begins.
    explicit Reader(http::Response::Stream stream)
        : guard_(io_.get_executor()), stream_(std::move(stream)), thread_([this] { io_.run(); }) {}
    ~Reader() {
        // Valid means a pull was started and not collected by next(). The emit is posted because a
        // cancellation signal is not thread-safe and the coroutine lives on the io thread; the
        // wait lets it finish before the context is stopped.
        if (pending_.valid()) {
            // The client goes away while a piece is outstanding: the pull is
            // cancelled, as when the server cuts a connection.
            boost::asio::post(io_,
                              [this] { cancel_.emit(boost::asio::cancellation_type::terminal); });
            EXPECT_EQ(pending_.wait_for(kNoHang), std::future_status::ready);
        }
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Starts pulling the next piece without waiting for it.
    void start() {
        // At most one pull is outstanding, so next() after still_waiting() collects the same piece
        // instead of starting a second coroutine on the stream.
        if (!pending_.valid()) {
            pending_ = boost::asio::co_spawn(
                io_, stream_(),
                boost::asio::bind_cancellation_slot(cancel_.slot(), boost::asio::use_future));
        }
    }
    // The next piece; fails the test when none comes within the no-hang bound.
    std::optional<std::string> next() {
        start();
        if (pending_.wait_for(kNoHang) != std::future_status::ready) {
            ADD_FAILURE() << "the stream produced nothing";
            // A text rather than no value, so a hang isn't mistaken for the end of the stream. The
            // future is kept, and the destructor cancels the pull.
            return std::string("<hang>");
        }
        // get() leaves the future invalid, which is what lets the next start() begin a new pull.
        return pending_.get();
    }
    // Whether the piece being pulled is still outstanding after `wait`.
    bool still_waiting(std::chrono::milliseconds wait) {
        // Waiting consumes nothing: the future is kept, and a later next() returns its piece.
        start();
        return pending_.wait_for(wait) == std::future_status::timeout;
    }

  private:
    // The stream (and the receivers it holds) goes before the io_context
    // its waits ran on, as on a server connection.
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    http::Response::Stream stream_;
    boost::asio::cancellation_signal cancel_;
    std::future<std::optional<std::string>> pending_;
    std::thread thread_;
};

FsEvent change(std::string name, std::int64_t modified = 1) {
    return FsEvent{std::move(name), FsAction::Change, modified, std::nullopt, std::nullopt};
}

std::string data_of(const std::string& name) { return data_item(change(name)); }

// Holds the sending ends by shared_ptr so a test can close a channel by resetting its pointer. The
// sync channel keeps 16 values, on which the lost-state test relies.
struct Fixture {
    std::shared_ptr<FsEventChannel> files = std::make_shared<FsEventChannel>(kFsEventCapacity);
    std::shared_ptr<async::BroadcastChannel<SyncState>> sync =
        std::make_shared<async::BroadcastChannel<SyncState>>(16);
    std::shared_ptr<async::ShutdownSignal> shutdown = std::make_shared<async::ShutdownSignal>();
    SyncState latest = revisions::SyncIdle{};

    // The callback captures this, so the Fixture must outlive the stream; the tests declare it
    // before their Reader. Without sync the receiver and the callback stay empty and the stream
    // follows the file channel alone.
    EventSources sources(bool with_sync, std::optional<SyncState> first = std::nullopt) {
        EventSources s{
            files->subscribe(), std::nullopt, std::move(first), {}, shutdown->subscribe()};
        if (with_sync) {
            s.sync.emplace(sync->subscribe());
            s.latest_sync = [this]() -> std::optional<SyncState> { return latest; };
        }
        return s;
    }
};

TEST(EventItems, FramedAsServerSentEvents) {
    struct Case {
        std::string item;
        std::string expected;
    };
    // A blank line ends an item. The open item is a comment line, which clients of the
    // event-stream format ignore; file events carry no event name and arrive as plain messages,
    // while sync and ping are named. A resync has an empty name and a zero stamp.
    const std::vector<Case> cases = {
        {open_item(), ": open\n\n"},
        {data_item(change("a.md", 7)),
         "data: {\"name\":\"a.md\",\"action\":\"change\",\"lastModified\":7}\n\n"},
        {data_item(FsEvent::resync()),
         "data: {\"name\":\"\",\"action\":\"resync\",\"lastModified\":0}\n\n"},
        {sync_event(revisions::SyncIdle{}), "event: sync\ndata: {\"state\":\"idle\"}\n\n"},
        {sync_event(revisions::SyncConflicted{{"a.md"}}),
         "event: sync\ndata: {\"state\":\"conflicted\",\"paths\":[\"a.md\"]}\n\n"},
        {ping_item(), "event: ping\ndata: {}\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.item, c.expected);
}

TEST(EventStream, OpensThenSendsFileEventsInOrder) {
    Fixture f;
    Reader reader(make_event_stream(f.sources(false)));
    EXPECT_EQ(reader.next(), open_item());
    // Nothing published yet: the stream waits.
    EXPECT_TRUE(reader.still_waiting(50ms));
    f.files->send(change("a.md"));
    f.files->send(change("b.md"));
    EXPECT_EQ(reader.next(), data_of("a.md"));
    EXPECT_EQ(reader.next(), data_of("b.md"));
}

TEST(EventStream, FirstSyncItemFollowsOpenAndSourcesTakeTurns) {
    Fixture f;
    Reader reader(make_event_stream(f.sources(true, revisions::SyncPaused{"merge"})));
    EXPECT_EQ(reader.next(), open_item());
    EXPECT_EQ(reader.next(), sync_event(revisions::SyncPaused{"merge"}));

    // All five values are queued before the next pull, so the expected order shows turns, not
    // arrival: file, sync, file, sync, and then 3.md once the sync channel is empty.
    for (auto name : {"1.md", "2.md", "3.md"}) f.files->send(change(name));
    f.sync->send(revisions::SyncRunning{});
    f.sync->send(revisions::SyncIdle{});
    const std::vector<std::string> expected = {
        data_of("1.md"), sync_event(revisions::SyncRunning{}), data_of("2.md"),
        sync_event(revisions::SyncIdle{}), data_of("3.md")};
    for (const auto& item : expected) EXPECT_EQ(reader.next(), item);
}

TEST(EventStream, ClientThatFellBehindGetsResyncThenTheNewestEvents) {
    Fixture f;
    Reader reader(make_event_stream(f.sources(false)));
    EXPECT_EQ(reader.next(), open_item());
    // No pull is running here, so nothing drains the channel: 300 sends into 256 places lose 0 to
    // 43, and the resync item stands for them.
    for (int i = 0; i < 300; ++i) f.files->send(change(std::to_string(i) + ".md"));
    EXPECT_EQ(reader.next(), data_item(FsEvent::resync()));
    // The channel keeps the newest 256: 44 .. 299.
    for (int i = 44; i < 300; ++i) ASSERT_EQ(reader.next(), data_of(std::to_string(i) + ".md"));
}

TEST(EventStream, LostSyncStatesAreReplacedByTheLatest) {
    Fixture f;
    Reader reader(make_event_stream(f.sources(true)));
    EXPECT_EQ(reader.next(), open_item());
    // Differs from the published states, so the test can tell that the replacement came from the
    // callback. 20 sends into 16 places lose 0 to 3; the latest state takes their place and 4 to
    // 19 follow.
    f.latest = revisions::SyncFailed{"network", "gone"};
    for (int i = 0; i < 20; ++i) f.sync->send(revisions::SyncPaused{std::to_string(i)});
    EXPECT_EQ(reader.next(), sync_event(f.latest));
    for (int i = 4; i < 20; ++i)
        EXPECT_EQ(reader.next(), sync_event(revisions::SyncPaused{std::to_string(i)}));
}

TEST(EventStream, NothingIsLostWhileBothSourcesPublishFromOtherThreads) {
    // Values that arrive while the stream is switching between its waits
    // must still be sent, exactly once and in order. The publishers stay at
    // most a few values ahead of the reader, so no channel ever drops one.
    Fixture f;
    Reader reader(make_event_stream(f.sources(true)));
    EXPECT_EQ(reader.next(), open_item());
    constexpr int kEach = 500;
    constexpr int kAhead = 4;
    std::atomic<int> next_file{0};
    std::atomic<int> next_sync{0};
    std::atomic<bool> stop{false};
    // The test loop advances consumed as items arrive. With kAhead at 4, value 4 is held back
    // until item 0 was read, which stays well below the 16 places of the sync channel. Both loops
    // also watch stop, so a failed run can end.
    auto publish = [&](auto send, std::atomic<int>& consumed) {
        for (int i = 0; i < kEach && !stop; ++i) {
            while (i - consumed.load() >= kAhead && !stop) std::this_thread::yield();
            send(i);
        }
    };
    std::thread files([&] {
        publish([&](int i) { f.files->send(change(std::to_string(i) + ".md")); }, next_file);
    });
    std::thread sync([&] {
        publish([&](int i) { f.sync->send(revisions::SyncPaused{std::to_string(i)}); }, next_sync);
    });
    while (next_file < kEach || next_sync < kEach) {
        auto item = reader.next();
        if (!item) {
            ADD_FAILURE() << "the stream ended";
            break;
        }
        // Either source may come next, but within a source the numbers must run on: a lost,
        // repeated or swapped value matches neither branch and fails the test.
        if (*item == data_of(std::to_string(next_file) + ".md")) {
            ++next_file;
        } else if (*item == sync_event(revisions::SyncPaused{std::to_string(next_sync)})) {
            ++next_sync;
        } else {
            ADD_FAILURE() << "unexpected item " << *item << " (expected file " << next_file
                          << " or state " << next_sync << ")";
            break;
        }
    }
    // After an early break the publishers may be spinning on a count that no longer moves; without
    // this the joins would not return.
    stop = true;
    files.join();
    sync.join();
}

TEST(EventStream, PingAfterQuietSpell) {
    Fixture f;
    // The quiet time is shortened to 100 ms. A ping doesn't disturb the stream: a file event still
    // comes through, and renewed quiet brings another ping.
    Reader reader(make_event_stream(f.sources(true), EventStreamTimings{100ms}));
    EXPECT_EQ(reader.next(), open_item());
    EXPECT_EQ(reader.next(), ping_item());
    f.files->send(change("a.md"));
    EXPECT_EQ(reader.next(), data_of("a.md"));
    EXPECT_EQ(reader.next(), ping_item());
}

TEST(EventStream, ShutdownEndsTheStreamWhileSourcesStillPublish) {
    struct Case {
        const char* name;
        bool drop_signal;  // the signal's sender going away counts as shutdown
    };
    for (const Case c : {Case{"fired", false}, Case{"dropped", true}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        Reader reader(make_event_stream(f.sources(true)));
        EXPECT_EQ(reader.next(), open_item());
        // Puts the pull into its wait, so shutdown has to wake it and is not just found by a later
        // pull.
        EXPECT_TRUE(reader.still_waiting(20ms));
        if (c.drop_signal) {
            f.shutdown.reset();
        } else {
            f.shutdown->send({});
        }
        EXPECT_EQ(reader.next(), std::nullopt);
        f.files->send(change("late.md"));
        EXPECT_EQ(reader.next(), std::nullopt);
    }
}

TEST(EventStream, QueuedItemsAreNotSentAfterShutdown) {
    Fixture f;
    Reader reader(make_event_stream(f.sources(false)));
    EXPECT_EQ(reader.next(), open_item());
    // Both the event and the shutdown are ready before the pull starts, so this checks precedence:
    // shutdown wins over a queued event.
    f.files->send(change("queued.md"));
    f.shutdown->send({});
    EXPECT_EQ(reader.next(), std::nullopt);
}

TEST(EventStream, EndsOnlyWhenBothSourcesHaveClosed) {
    Fixture f;
    Reader reader(make_event_stream(f.sources(true)));
    EXPECT_EQ(reader.next(), open_item());
    f.files->send(change("last.md"));
    // Dropping the sender closes the channel, but the value queued before that is still delivered.
    // The wait below shows that one closed source doesn't end the stream.
    f.files.reset();
    EXPECT_EQ(reader.next(), data_of("last.md"));
    EXPECT_TRUE(reader.still_waiting(50ms));
    f.sync->send(revisions::SyncIdle{});
    EXPECT_EQ(reader.next(), sync_event(revisions::SyncIdle{}));
    f.sync.reset();
    EXPECT_EQ(reader.next(), std::nullopt);
}

// ---- The route handler --------------------------------------------------------------

std::shared_ptr<ServerState> state_with_events() {
    auto state = std::make_shared<ServerState>();
    state->fs_events = std::make_shared<FsEventChannel>(kFsEventCapacity);
    return state;
}

// No value leaves the extension out, which the handler answers with 500; false is a caller who
// gets the stream without sync states.
http::Request events_request(std::optional<bool> identified) {
    auto request = http::Request::make("GET", "/.events");
    if (identified) request.extensions.insert(auth::RevisionAccess{*identified});
    return request;
}

TEST(HandleEvents, WithoutEventChannelAnswers404WithEmptyBody) {
    auto state = std::make_shared<ServerState>();
    auto request = events_request(true);
    auto response = test::run_task(handle_events(state, request));
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "");
    EXPECT_FALSE(response.stream);
}

TEST(HandleEvents, WithoutRevisionAccessExtensionAnswers500) {
    auto request = events_request(std::nullopt);
    auto response = test::run_task(handle_events(state_with_events(), request));
    EXPECT_EQ(response.status, 500);
}

TEST(HandleEvents, AnswersAnEventStreamSubscribedBeforeItStarts) {
    auto state = state_with_events();
    auto request = events_request(true);
    auto response = test::run_task(handle_events(state, request));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("Content-Type"), "text/event-stream");
    EXPECT_EQ(response.headers.get("Cache-Control"), "no-cache");
    ASSERT_TRUE(response.stream);
    EXPECT_FALSE(response.stream_size);

    // Published after the answer was made but before the client read
    // anything: still delivered.
    state->fs_events->send(change("early.md"));
    Reader reader(std::move(response.stream));
    EXPECT_EQ(reader.next(), open_item());
    EXPECT_EQ(reader.next(), data_of("early.md"));
}

TEST(HandleEvents, SyncStatesOnlyForIdentifiedCallersOfASpaceWithHistory) {
    struct Case {
        const char* name;
        bool engine;
        bool identified;
        bool sync;
    };
    const std::vector<Case> cases = {
        {"identified, engine", true, true, true},
        {"not identified", true, false, false},
        {"no engine", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = state_with_events();
        if (c.engine) state->revisions = test::engine_without_history();
        auto request = events_request(c.identified);
        auto response = test::run_task(handle_events(state, request));
        // Sent before the first pull, so a sync state that precedes it was placed ahead of a
        // queued event. Where no state is expected, the file event must follow the open item
        // directly.
        state->fs_events->send(change("a.md"));
        Reader reader(std::move(response.stream));
        EXPECT_EQ(reader.next(), open_item());
        if (c.sync) {
            EXPECT_EQ(reader.next(), sync_event(state->revisions->last_broadcast_sync_state()));
        }
        EXPECT_EQ(reader.next(), data_of("a.md"));
        EXPECT_TRUE(reader.still_waiting(20ms));
    }
}

TEST(HandleEvents, OpenStreamDoesNotKeepTheStateAlive) {
    auto state = state_with_events();
    state->revisions = test::engine_without_history();
    // Weak pointers watch without owning. If the stream held the state or the engine strongly,
    // their channels would stay open after the reset and the last pull would not end.
    std::weak_ptr<ServerState> weak = state;
    std::weak_ptr<revisions::RevisionEngine> engine = state->revisions;
    auto request = events_request(true);
    auto response = test::run_task(handle_events(state, request));
    Reader reader(std::move(response.stream));
    EXPECT_EQ(reader.next(), open_item());
    EXPECT_EQ(reader.next(), sync_event(revisions::SyncIdle{}));
    EXPECT_TRUE(reader.still_waiting(20ms));
    state.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(engine.expired());
    // With the state gone both channels close, and so does the stream.
    EXPECT_EQ(reader.next(), std::nullopt);
}

// ---- Over a real connection -------------------------------------------------

// A client that leaves an open stream, however it leaves, is noticed at once:
// its connection and its receivers are released long before the next ping
// (an hour here) would have found the socket dead.
TEST(EventStreamOverHttp, ClientThatLeavesIsReleasedAtOnce) {
    enum class Leave { AfterOpen, BeforeAnyItem, WithReset };
    struct Case {
        const char* label;
        Leave leave;
    };
    const Case cases[] = {
        {"closes after reading the open comment", Leave::AfterOpen},
        {"closes before any item arrived", Leave::BeforeAnyItem},
        {"resets the connection", Leave::WithReset},
    };
    constexpr int kClients = 20;

    // Declared before the server, because the route captures it by reference and the server's
    // threads subscribe through it.
    Fixture fixture;
    async::Runtime runtime({.workers = 2, .blocking_threads = 2});
    http::Router router;
    router.route("/.events", "GET", [&fixture](http::Request&) -> http::Task<http::Response> {
        http::Response r = http::Response::empty(200);
        r.headers.set("Content-Type", "text/event-stream");
        // One request makes one file receiver, so receiver_count() tells how many streams are
        // alive.
        r.stream = make_event_stream(fixture.sources(false), {.ping = std::chrono::hours(1)});
        co_return r;
    });
    // Port 0 lets the system pick a free port; it is read before the listener is moved into the
    // server.
    auto listener = http::Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error();
    const std::uint16_t port = listener->port();
    http::HttpServer server(runtime, std::move(*listener), std::move(router).into_handler());

    // Release happens on the server's threads, so both counts are polled until they reach zero.
    // The kNoHang limit is far below the one-hour ping, so a ping can't be what ended the
    // connections.
    auto released = [&] {
        const auto give_up = std::chrono::steady_clock::now() + kNoHang;
        while (std::chrono::steady_clock::now() < give_up) {
            if (server.connection_count() == 0 && fixture.files->receiver_count() == 0) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<int> clients;
        for (int i = 0; i < kClients; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            const std::string request = "GET /.events HTTP/1.1\r\nHost: t\r\n\r\n";
            ASSERT_EQ(::send(fd, request.data(), request.size(), 0),
                      static_cast<ssize_t>(request.size()));
            clients.push_back(fd);
        }
        // Every stream is open (subscribed) before anyone leaves.
        const auto give_up = std::chrono::steady_clock::now() + kNoHang;
        while (fixture.files->receiver_count() < kClients &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(fixture.files->receiver_count(), static_cast<std::size_t>(kClients));
        for (int fd : clients) {
            if (c.leave == Leave::AfterOpen) {
                std::string seen;
                char buffer[512];
                // The headers and the first item may arrive in several pieces, so the text is
                // gathered until the marker is whole; 0 from recv() means the server closed the
                // connection and fails the check.
                while (seen.find(": open") == std::string::npos) {
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    ASSERT_GT(n, 0);
                    seen.append(buffer, static_cast<std::size_t>(n));
                }
            } else if (c.leave == Leave::WithReset) {
                // Linger on with zero seconds makes close() drop the connection with a reset
                // instead of the normal closing handshake.
                linger hard{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            ::close(fd);
        }
        // Reaching zero also matters for the next case, whose wait for 20 receivers must not count
        // old ones.
        EXPECT_TRUE(released()) << server.connection_count() << " connections and "
                                << fixture.files->receiver_count() << " receivers left";
    }
}

}  // namespace
}  // namespace tw::server::handlers::events
