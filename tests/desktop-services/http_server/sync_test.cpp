/*
 * Checks the server-sent event stream that reports sync state, from the exact bytes of single
 * frames to the HTTP response that carries them. The stream tests hand a stream to a reader that
 * pulls frames on its own worker, while the test thread publishes events or sends the shutdown.
 * Opening frames come before events, so a test has to read them first. An empty optional marks the
 * end of a stream, which follows a shutdown or the loss of the diagnostics.
 */
#include "desktop-services/http_server/sync.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop-services/app_builder.hpp"
#include "server/async/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"

namespace tw::desktop::http_server::sync {
namespace {

using namespace std::chrono_literals;
namespace types = desktop::sync::types;
using desktop::sync::SyncDiagnostics;
using server::async::ShutdownSignal;
using server::http::Response;

// Snapshots carry an "event:" line while the other frames start directly with "data:", and the lag
// test tells them apart by that. The blank line at the end closes the frame.
const std::string kDefaultSnapshotFrame =
    "event: sync-snapshot\n"
    "data: {\"state\":\"disabled\",\"progress\":null,\"lastSuccessAt\":null,"
    "\"lastOperations\":null,\"latestError\":null,\"conflictPaths\":[],\"activity\":[]}\n\n";

// Pulls the frames of one stream on a worker of its own, one at a time, as
// the connection that serves it would.
class StreamReader {
  public:
    explicit StreamReader(Response::Stream stream) : stream_(std::move(stream)) {}

    // Starts pulling the next frame.
    std::future<std::optional<std::string>> pull() {
        // Shared with the completion handler, which may run on the worker after pull() has
        // returned.
        auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
        auto future = promise->get_future();
        // Each call of the stream yields one frame, so a pull must finish before the next one
        // starts.
        boost::asio::co_spawn(
            runtime_.executor(), stream_(),
            [promise](std::exception_ptr error, std::optional<std::string> frame) {
                if (error) {
                    // An exception from the stream is thrown again by get() on the test thread
                    // instead of being lost on the worker.
                    promise->set_exception(error);
                } else {
                    promise->set_value(std::move(frame));
                }
            });
        return future;
    }

    // The next frame, or none once the stream has ended; fails the test when
    // nothing comes within a generous time.
    std::optional<std::string> next() {
        auto future = pull();
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "no frame within 30 s";
            // A placeholder rather than an empty optional, so that a hanging stream is not taken
            // for one that has ended.
            return std::string("<timeout>");
        }
        return future.get();
    }

  private:
    server::async::Runtime runtime_{{.workers = 1, .blocking_threads = 1}};
    Response::Stream stream_;
};

// With a constant clock, a snapshot the test makes has the same bytes as the one the stream makes
// at another moment.
std::shared_ptr<SyncDiagnostics> fixed_clock_diagnostics() {
    auto diagnostics = SyncDiagnostics::create("space-1", nullptr);
    diagnostics->set_clock([] { return std::int64_t{1'700'000'000'000}; });
    return diagnostics;
}

TEST(SyncStatusFrames, AreByteExact) {
    EXPECT_EQ(enabled_event(), "data: {\"type\":\"sync-enabled\"}\n\n");
    // 6 bytes for "data: ", 23 for the JSON and 2 for the line breaks.
    EXPECT_EQ(enabled_event().size(), 31u);
    EXPECT_EQ(snapshot_event(types::SyncDiagnosticsSnapshot{}), kDefaultSnapshotFrame);
    EXPECT_EQ(event_frame(types::event::Conflict{"Notes/a.md"}),
              "data: {\"type\":\"sync-conflict\",\"path\":\"Notes/a.md\"}\n\n");
}

TEST(SyncStatusStream, WithoutSyncSendsTheDefaultSnapshotThenNothingUntilShutdown) {
    ShutdownSignal shutdown;
    StreamReader reader(sync_status_stream(nullptr, shutdown.subscribe()));
    EXPECT_EQ(reader.next(), kDefaultSnapshotFrame);

    // Uses pull() because next() would count the silence as a failure. The same pending pull must
    // stay open for 200 ms and is then completed, without a frame, by the shutdown.
    auto second = reader.pull();
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
    shutdown.send({});
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(second.get(), std::nullopt);
}

TEST(SyncStatusStream, WithSyncSendsEnabledAndSnapshotBeforeTheEventsPublishedSinceItOpened) {
    auto diagnostics = fixed_clock_diagnostics();
    ShutdownSignal shutdown;
    StreamReader reader(sync_status_stream(diagnostics, shutdown.subscribe()));
    // Published after the stream was made but before its first frame: still
    // delivered, after the opening frames.
    diagnostics->publish(types::event::Conflict{"a.md"});
    // The opening snapshot already contains the conflict, yet its event still follows, so a client
    // meets it twice. No further snapshot is sent for it, and the next two frames belong to the
    // later event.
    const std::string snapshot_after_conflict = snapshot_event(diagnostics->snapshot());

    EXPECT_EQ(reader.next(), enabled_event());
    EXPECT_EQ(reader.next(), snapshot_after_conflict);
    EXPECT_EQ(reader.next(), "data: {\"type\":\"sync-conflict\",\"path\":\"a.md\"}\n\n");

    // A later event brings its frame and the new snapshot, in either order.
    diagnostics->publish(types::event::FileSyncComplete{"b.md", 2});
    // A set ignores the order of the two frames but still fails if the same frame comes twice.
    std::set<std::string> frames{*reader.next(), *reader.next()};
    EXPECT_EQ(frames,
              (std::set<std::string>{"data: {\"type\":\"file-sync-complete\",\"path\":\"b.md\","
                                     "\"operations\":2}\n\n",
                                     snapshot_event(diagnostics->snapshot())}));

    shutdown.send({});
    EXPECT_EQ(reader.next(), std::nullopt);
    // An ended stream may be pulled again and stays ended.
    EXPECT_EQ(reader.next(), std::nullopt);
}

TEST(SyncStatusStream, LaggingReaderLogsTheGapAndResumesWithTheOldestKeptEvent) {
    test::LogCapture log;
    auto diagnostics = fixed_clock_diagnostics();
    ShutdownSignal shutdown;
    StreamReader reader(sync_status_stream(diagnostics, shutdown.subscribe()));
    // Reading both opening frames first leaves only the published events and their snapshots to
    // come. No pull is pending during the publishing below, so nothing drains the queue.
    EXPECT_EQ(reader.next(), enabled_event());
    reader.next();  // the first snapshot

    // Six more than the queue keeps, so p0 to p5 are dropped and p6 is the oldest left. With a
    // capacity of 64 that makes 70 events, the last being p69.
    const int published = static_cast<int>(SyncDiagnostics::kEventCapacity) + 6;
    for (int i = 0; i < published; ++i)
        diagnostics->publish(types::event::LocalChange{"p" + std::to_string(i)});

    std::vector<std::string> events;
    // Counts only event frames, as snapshots may come in between. The assertion stops the test if
    // the stream ends before all kept events have arrived.
    while (events.size() < SyncDiagnostics::kEventCapacity) {
        auto frame = reader.next();
        ASSERT_TRUE(frame.has_value());
        if (frame->starts_with("data: ")) events.push_back(*frame);
    }
    EXPECT_EQ(events.front(), "data: {\"type\":\"local-change\",\"path\":\"p6\"}\n\n");
    EXPECT_EQ(events.back(), "data: {\"type\":\"local-change\",\"path\":\"p69\"}\n\n");
    EXPECT_NE(log.text().find("SSE subscriber lagged, skipped 6 events"), std::string::npos)
        << log.text();

    shutdown.send({});
    EXPECT_EQ(reader.next(), std::nullopt);
}

TEST(SyncStatusStream, EndsWhenTheDiagnosticsGoAway) {
    auto diagnostics = fixed_clock_diagnostics();
    // Without a shutdown receiver, the loss of the diagnostics is the only thing here that can end
    // the stream.
    StreamReader reader(sync_status_stream(diagnostics, std::nullopt));
    EXPECT_EQ(reader.next(), enabled_event());
    reader.next();
    // Drops the test's only reference. The stream must not keep the diagnostics alive itself, or
    // the next pull would find no end.
    diagnostics.reset();
    EXPECT_EQ(reader.next(), std::nullopt);
}

TEST(SyncStatusHandler, AnswersAnEventStreamAtOnce) {
    ShutdownSignal shutdown;
    // A fresh state has no sync set up, so the stream opens with the default snapshot. The
    // shutdown receiver has to be in the state before the handler runs.
    auto app = std::make_shared<SpaceAppState>();
    app->shutdown_rx = shutdown.subscribe();
    auto request = server::http::Request::make("GET", "/.sync-status");
    Response response = test::run_task(handle_sync_status(app, request));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("Content-Type"), "text/event-stream");
    EXPECT_EQ(response.headers.get("Cache-Control"), "no-cache");
    EXPECT_EQ(response.headers.get("Connection"), "keep-alive");
    ASSERT_TRUE(response.stream);
    // The handler returned its headers before any frame was pulled. The frames come only from the
    // stream, which is moved out of the response here.
    StreamReader reader(std::move(response.stream));
    EXPECT_EQ(reader.next(), kDefaultSnapshotFrame);
    shutdown.send({});
    EXPECT_EQ(reader.next(), std::nullopt);
}

}  // namespace
}  // namespace tw::desktop::http_server::sync
