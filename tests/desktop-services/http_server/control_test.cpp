/*
 * Calls the control and asset handlers directly on a SpaceAppState, with no listener or router,
 * and runs each returned task to its end. A test fills in only the members of the state it needs,
 * since an absent runtime, queue or resource set is itself a case with a defined answer. Readiness
 * is checked through a fake runtime that records its probes. The queue tests move the sender into
 * the state, call the handler, reset the sender to close the queue and then read what arrived;
 * without that reset the reading would not end.
 */
#include "desktop-services/http_server/control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop-services/app_builder.hpp"
#include "desktop-services/http_server/assets.hpp"
#include "server/async/channels.hpp"
#include "support/run_task.hpp"

namespace tw::desktop::http_server {
namespace {

using server::http::Request;
using server::http::Response;
using server::runtime::Json;
using server::runtime::LogEntry;
using server::runtime::RuntimeError;
using server::runtime::RuntimeResult;

// A runtime whose readiness and probe answer are set by the test, recording
// the evaluations it was asked for.
class FakeRuntime final : public server::runtime::RuntimeBackend {
  public:
    FakeRuntime(bool ready, RuntimeResult<Json> answer)
        : ready_(ready), answer_(std::move(answer)) {}

    // Returns the prepared answer whatever is asked, and keeps name, argument and limit so that
    // the test can check how the probe was made.
    RuntimeResult<Json> eval_global(std::string_view name, std::string_view argument,
                                    std::chrono::milliseconds limit) override {
        std::lock_guard lock(mutex_);
        calls.push_back({std::string(name), std::string(argument), limit});
        return answer_;
    }
    RuntimeResult<std::vector<LogEntry>> logs(std::size_t, std::optional<std::int64_t>) override {
        // Satisfies the interface; no test here looks at the logs.
        return std::vector<LogEntry>{};
    }
    bool ready() override { return ready_; }

    struct Call {
        std::string name;
        std::string argument;
        std::chrono::milliseconds limit;
    };
    // Written under the mutex but read by the test without it, which works because the handler's
    // task has finished by then.
    std::vector<Call> calls;

  private:
    std::mutex mutex_;
    bool ready_;
    RuntimeResult<Json> answer_;
};

Response call(server::http::Task<Response> task) { return test::run_task(std::move(task)); }

struct ReadinessCase {
    const char* name;
    bool has_runtime;
    bool ready;
    std::optional<RuntimeError> probe_error;  // none: the probe answers null
    int status;
    // Expected number of evaluations: 0 where the answer must come without asking the runtime,
    // otherwise 1.
    std::size_t probes;
};

class RuntimeReadiness : public testing::TestWithParam<ReadinessCase> {};

TEST_P(RuntimeReadiness, Answers) {
    const auto& c = GetParam();
    auto app = std::make_shared<SpaceAppState>();
    std::shared_ptr<FakeRuntime> runtime;
    if (c.has_runtime) {
        // A default Json is null. It counts as a successful probe: what matters is that an answer
        // came, not its value.
        RuntimeResult<Json> answer = Json();
        if (c.probe_error) answer = std::unexpected(*c.probe_error);
        runtime = std::make_shared<FakeRuntime>(c.ready, answer);
        app->runtime = runtime;
    }
    Request request = Request::make("GET", "/.runtime/ready");
    Response response = call(control::handle_runtime_ready(app, request));
    EXPECT_EQ(response.status, c.status);
    EXPECT_TRUE(response.body.empty());
    // Without a runtime there are no calls to inspect, so status and empty body are the whole
    // check.
    if (runtime) {
        ASSERT_EQ(runtime->calls.size(), c.probes);
        for (const auto& probe : runtime->calls) {
            EXPECT_EQ(probe.name, "twRuntime.evalLua");
            EXPECT_EQ(probe.argument, "");
            // The handler waits at most half a second for the probe, so a hanging runtime cannot
            // hold the request for long.
            EXPECT_EQ(probe.limit, std::chrono::milliseconds(500));
        }
    }
}

// A runtime that says it is ready gives 200 with no probe. One that says it is not gets one probe,
// whose outcome decides: any answer gives 200, a timeout or transport error gives 503. No runtime
// gives 503 at once.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeReadiness,
    testing::Values(ReadinessCase{"ReadyWithoutProbe", true, true, std::nullopt, 200, 0},
                    ReadinessCase{"ProbeAnswered", true, false, std::nullopt, 200, 1},
                    ReadinessCase{"ProbeTimedOut", true, false, RuntimeError::timeout(), 503, 1},
                    ReadinessCase{"ShellDisconnected", true, false,
                                  RuntimeError::transport("Electron disconnected"), 503, 1},
                    ReadinessCase{"NoRuntime", false, false, std::nullopt, 503, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Everything queued; the sending side must be closed already.
std::vector<std::string> drain(server::async::QueueReceiver<std::string>& receiver) {
    std::vector<std::string> out;
    for (;;) {
        auto value = test::run_task(receiver.receive());
        // An empty result means closed and emptied, and is the only way out of the loop. With a
        // sender still open, receive() would wait for more.
        if (!value) break;
        out.push_back(*value);
    }
    return out;
}

// Sends 17 bodies to a queue of 16. The sender of the surplus one still gets 200, so a full queue
// is not visible to the client.
TEST(NewWindow, QueuesTheBodyAsIsAndDropsWhatAFullQueueCannotTake) {
    auto queue = server::async::make_bounded_queue<std::string>(16);
    auto app = std::make_shared<SpaceAppState>();
    app->new_window_tx = std::move(queue.sender);

    // An empty body, and one with outer spaces and non-ASCII letters, must arrive unchanged. With
    // "page 2" to "page 16" that makes 17, and "page 16" is the one dropped.
    std::vector<std::string> sent{"", "  Notes/Ünïcode page  "};
    for (int i = 2; i < 17; ++i) sent.push_back("page " + std::to_string(i));
    for (const auto& body : sent) {
        Request request = Request::make("POST", "/.new-window", body);
        EXPECT_EQ(call(control::handle_new_window(app, request)).status, 200);
    }
    app->new_window_tx.reset();  // closes the queue for sending
    std::vector<std::string> expected(sent.begin(), sent.begin() + 16);
    EXPECT_EQ(drain(queue.receiver), expected);
}

// Covers two ways of having nobody to deliver to: no sender in the state, and a sender whose
// receiver has been destroyed.
TEST(NewWindow, ClosedOrMissingQueueStillAnswers200) {
    auto app = std::make_shared<SpaceAppState>();
    Request without = Request::make("POST", "/.new-window", "a");
    EXPECT_EQ(call(control::handle_new_window(app, without)).status, 200);

    auto queue = server::async::make_bounded_queue<std::string>(16);
    app->new_window_tx = std::move(queue.sender);
    { auto gone = std::move(queue.receiver); }
    Request closed = Request::make("POST", "/.new-window", "a");
    EXPECT_EQ(call(control::handle_new_window(app, closed)).status, 200);
}

TEST(NewWindow, InvalidUtf8IsRefusedAndNotQueued) {
    auto queue = server::async::make_bounded_queue<std::string>(16);
    auto app = std::make_shared<SpaceAppState>();
    app->new_window_tx = std::move(queue.sender);
    // 0xff cannot occur in UTF-8. The space after it is needed: the b of "byte" is a hex digit and
    // would otherwise join the escape.
    Request request = Request::make("POST", "/.new-window", std::string("bad \xff byte"));
    EXPECT_EQ(call(control::handle_new_window(app, request)).status, 400);
    app->new_window_tx.reset();
    EXPECT_TRUE(drain(queue.receiver).empty());
}

TEST(NotifyLocationChanged, Answers200WithOrWithoutAQueue) {
    auto app = std::make_shared<SpaceAppState>();
    Request first = Request::make("POST", "/.notify-location-changed", "ignored");
    EXPECT_EQ(call(control::handle_notify_location_changed(app, first)).status, 200);

    auto queue = server::async::make_bounded_queue<std::monostate>(1);
    app->location_changed_tx = std::move(queue.sender);
    // Two notifications leave one entry, which is enough because an entry carries no data, just
    // that something changed.
    for (int i = 0; i < 2; ++i) {  // the second finds the queue full
        Request request = Request::make("POST", "/.notify-location-changed");
        EXPECT_EQ(call(control::handle_notify_location_changed(app, request)).status, 200);
    }
    app->location_changed_tx.reset();
    EXPECT_TRUE(test::run_task(queue.receiver.receive()).has_value());
    // The queue is closed and its one entry taken, so this receive ends with no value instead of
    // waiting.
    EXPECT_FALSE(test::run_task(queue.receiver.receive()).has_value());
}

TEST(BriselAssets, UnconfiguredResourcesAnswer404) {
    auto app = std::make_shared<SpaceAppState>();
    Request request = Request::make("GET", "/.brisel/assets/titlebar.0.js");
    // Set by hand because no router runs here to take the file name out of the path.
    request.params["filename"] = "titlebar.0.js";
    Response response = call(assets::get(app, request));
    EXPECT_EQ(response.status, 404);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(assets::answer(nullptr, "titlebar.0.js").status, 404);
}

}  // namespace
}  // namespace tw::desktop::http_server
