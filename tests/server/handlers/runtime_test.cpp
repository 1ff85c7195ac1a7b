/*
 * Checks the Lua evaluation and log query handlers by calling them directly with hand-built
 * requests, while small fakes stand in for the window or the whole backend. In the plain cases a
 * Bridge ties a recording fake, a log buffer and a server state together: the test sets the
 * answer, runs the handler to its end, then compares the response and the scripts that reached the
 * window. Other fakes hold their answer back or wait for a stop request, to show that a waiting
 * evaluation leaves the request thread free and ends when its caller leaves.
 */
#include "server/handlers/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "server/async/blocking.hpp"
#include "server/auth/authorizer.hpp"
#include "server/runtime/client.hpp"
#include "server/state.hpp"
#include "support/run_task.hpp"

namespace tw::server::handlers::runtime {
namespace {

using namespace std::chrono_literals;
using server::runtime::ClientRuntime;
using server::runtime::ClientTransport;
using server::runtime::Json;
using server::runtime::LogBuffer;
using server::runtime::LogEntry;
using server::runtime::RuntimeBackend;
using server::runtime::RuntimeError;
using server::runtime::RuntimeResult;

// The window side of the bridge: answers every script with one fixed result
// and records the scripts.
class FakeTransport final : public ClientTransport {
  public:
    // The transport itself is moved into the ClientRuntime, so tests keep this part to set the
    // answer and read the recorded calls. They read the vectors without the lock, which is sound
    // only once the handler has finished.
    struct Shared {
        std::mutex mutex;
        std::vector<std::string> scripts;
        std::vector<std::chrono::milliseconds> limits;
        RuntimeResult<Json> answer = Json(nullptr);
    };
    explicit FakeTransport(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    RuntimeResult<Json> eval_js(std::string_view js, std::chrono::milliseconds limit) override {
        std::lock_guard lock(shared_->mutex);
        shared_->scripts.emplace_back(js);
        shared_->limits.push_back(limit);
        return shared_->answer;
    }
    bool ready() override { return true; }

  private:
    std::shared_ptr<Shared> shared_;
};

// The window is initialised before the constructor body runs, so the transport and the test share
// one object. The runtime is given the same log buffer: entries pushed to logs after construction
// turn up in its answers.
struct Bridge {
    std::shared_ptr<FakeTransport::Shared> window = std::make_shared<FakeTransport::Shared>();
    LogBuffer logs;
    std::shared_ptr<const ServerState> state;

    Bridge() {
        ServerState fields;
        fields.runtime =
            std::make_shared<ClientRuntime>(std::make_unique<FakeTransport>(window), logs);
        fields.metrics = std::make_shared<Metrics>();
        state = std::make_shared<const ServerState>(std::move(fields));
    }
};

auth::Actor writer(std::optional<std::string> user = std::nullopt) {
    auth::Actor actor;
    actor.user = std::move(user);
    actor.level = auth::kWriteAccess;
    return actor;
}

http::Request post(std::string target, std::string body,
                   std::optional<std::string> timeout = std::nullopt) {
    http::Request request = http::Request::make("POST", std::move(target), std::move(body));
    request.extensions.insert(writer());
    if (timeout) request.headers.set("X-Timeout", *timeout);
    return request;
}

http::Request get_logs(std::string target) {
    http::Request request = http::Request::make("GET", std::move(target));
    request.extensions.insert(writer());
    return request;
}

// Takes the request by value so that the object the coroutine refers to lives until run_task has
// finished.
http::Response lua(const std::shared_ptr<const ServerState>& state, http::Request request) {
    return test::run_task(handle_runtime_lua(state, request));
}

TEST(RuntimeEvalTest, AnswersTheWindowsValueOrItsError) {
    struct Case {
        std::string name;
        RuntimeResult<Json> answer;
        int status;
        std::string body;
    };
    // A script error that the shell reports arrives as a transport error, so it answers 503 with
    // bridge_unavailable and not the 500 of RuntimeError::script. A null value is a normal result
    // and stays in the body as null.
    const std::vector<Case> cases = {
        {"value", Json::parse(R"({"n":2,"list":["a"]})"), 200,
         R"({"result":{"n":2,"list":["a"]}})"},
        {"null value", Json(nullptr), 200, R"({"result":null})"},
        {"timeout", std::unexpected(RuntimeError::timeout()), 504,
         R"({"error":"runtime request timed out","code":"timeout"})"},
        {"script error reported by the shell",
         std::unexpected(RuntimeError::transport("ReferenceError: x")), 503,
         R"({"error":"runtime transport error: ReferenceError: x","code":"bridge_unavailable"})"},
        {"disconnect", std::unexpected(RuntimeError::transport("Electron disconnected")), 503,
         R"({"error":"runtime transport error: Electron disconnected","code":"bridge_unavailable"})"},
    };
    for (const Case& c : cases) {
        Bridge bridge;
        bridge.window->answer = c.answer;
        http::Response response = lua(bridge.state, post("/.runtime/lua", "  print(1)\n"));
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(response.body, c.body) << c.name;
        EXPECT_EQ(response.headers.get("Content-Type"), "application/json") << c.name;
        ASSERT_EQ(bridge.window->scripts.size(), 1u) << c.name;
        // The spaces and the newline around print(1) are trimmed before the text is quoted. The js
        // delimiter is needed because the expected script itself contains )" and would end a plain
        // raw string early.
        EXPECT_EQ(bridge.window->scripts[0], R"js(twRuntime.evalLua("print(1)"))js") << c.name;
    }
}

// The Lua text travels inside a string literal, so its quotes, backslash and newline must come out
// escaped. The X-Timeout value 7 has to reach the window as a limit of 7 seconds.
TEST(RuntimeEvalTest, ScriptEndpointCallsItsOwnFunctionWithTheHeaderLimit) {
    Bridge bridge;
    http::Request request = post("/.runtime/lua_script", "local x = \"a\\b\"\nreturn x", "7");
    http::Response response = test::run_task(handle_runtime_lua_script(bridge.state, request));
    EXPECT_EQ(response.status, 200);
    ASSERT_EQ(bridge.window->scripts.size(), 1u);
    EXPECT_EQ(bridge.window->scripts[0],
              R"(twRuntime.evalLuaScript("local x = \"a\\b\"\nreturn x"))");
    EXPECT_EQ(bridge.window->limits[0], 7s);
    EXPECT_EQ(bridge.state->metrics->runtime_eval_requests.load(), 1u);
}

// The em space shows that blank covers Unicode white space, not just ASCII. Refused requests still
// count: one bridge serves all three bodies, so the counter ends at 3 although no script was sent.
TEST(RuntimeEvalTest, BlankBodyIsRefusedWithoutReachingTheWindow) {
    Bridge bridge;
    for (std::string body : {"", "  \n\t \n", "\xE2\x80\x83"}) {  // the last is an em space
        http::Response response = lua(bridge.state, post("/.runtime/lua", body));
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(response.body, R"({"error":"Request body is required"})");
    }
    EXPECT_TRUE(bridge.window->scripts.empty());
    EXPECT_EQ(bridge.state->metrics->runtime_eval_requests.load(), 3u);
}

TEST(RuntimeEvalTest, ServerWithoutBackendAnswersNotEnabled) {
    auto state = std::make_shared<const ServerState>();
    const std::string expected = R"({"error":"Runtime API is not enabled"})";
    // The empty body would be a 400 on a server with a backend. The 503 here shows that the
    // backend is looked for before the body is judged.
    http::Response eval = lua(state, post("/.runtime/lua", ""));
    EXPECT_EQ(eval.status, 503);
    EXPECT_EQ(eval.body, expected);
    http::Request logs_request = get_logs("/.runtime/logs");
    http::Response logs = test::run_task(handle_runtime_logs(state, logs_request));
    EXPECT_EQ(logs.status, 503);
    EXPECT_EQ(logs.body, expected);
}

// A backend that hands callers to a dedicated runtime, or refuses them.
class PerCallerBackend final : public RuntimeBackend {
  public:
    explicit PerCallerBackend(std::shared_ptr<RuntimeBackend> dedicated)
        : dedicated_(std::move(dedicated)) {}
    // An actor without a user is refused; any other gets the dedicated backend. The methods below
    // fail with a script error, so a handler that skipped this step and used the server's own
    // backend could not produce the expected 200.
    RuntimeResult<std::shared_ptr<RuntimeBackend>> for_actor(const auth::Actor& actor) override {
        if (!actor.user) return std::unexpected(RuntimeError::forbidden());
        return dedicated_;
    }
    RuntimeResult<Json> eval_global(std::string_view, std::string_view,
                                    std::chrono::milliseconds) override {
        return std::unexpected(RuntimeError::script("server runtime used"));
    }
    RuntimeResult<std::vector<LogEntry>> logs(std::size_t, std::optional<std::int64_t>) override {
        return std::unexpected(RuntimeError::script("server runtime used"));
    }
    bool ready() override { return true; }

  private:
    std::shared_ptr<RuntimeBackend> dedicated_;
};

TEST(RuntimeEvalTest, CallerRuntimeIsUsedAndARefusedCallerGets403) {
    Bridge dedicated;
    dedicated.window->answer = Json(42);
    ServerState fields;
    fields.runtime = std::make_shared<PerCallerBackend>(dedicated.state->runtime);
    auto state = std::make_shared<const ServerState>(std::move(fields));

    http::Request named = post("/.runtime/lua", "1");
    // post() has already attached an actor without a user. This insert has to replace it,
    // otherwise the request would be refused like the second one.
    named.extensions.insert(writer("ada"));
    http::Response used = lua(state, std::move(named));
    EXPECT_EQ(used.status, 200);
    EXPECT_EQ(used.body, R"({"result":42})");

    http::Response refused = lua(state, post("/.runtime/lua", "1"));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"error":"runtime access denied","code":"forbidden"})");
}

// not_ready and transport share status 503 and the code bridge_unavailable, and only their texts
// differ. Transport errors get a prefix before their detail, while a script error's text is used
// as it is, with its quotes escaped for JSON.
TEST(RuntimeErrorResponseTest, StatusAndCodePerVariant) {
    struct Case {
        RuntimeError error;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {RuntimeError::forbidden(), 403, R"({"error":"runtime access denied","code":"forbidden"})"},
        {RuntimeError::not_ready(), 503,
         R"({"error":"runtime not ready","code":"bridge_unavailable"})"},
        {RuntimeError::timeout(), 504, R"({"error":"runtime request timed out","code":"timeout"})"},
        {RuntimeError::transport("x"), 503,
         R"({"error":"runtime transport error: x","code":"bridge_unavailable"})"},
        {RuntimeError::script("bad \"call\""), 500,
         R"({"error":"bad \"call\"","code":"script_error"})"},
    };
    for (const Case& c : cases) {
        http::Response response = runtime_error_response(c.error);
        EXPECT_EQ(response.status, c.status) << c.body;
        EXPECT_EQ(response.body, c.body);
    }
}

// Accepts digits with an optional plus; zero, a minus, a unit, a fraction, a space or an empty
// value falls back to 30 seconds. Large values are capped instead: 601 gives kMaxTimeout, and so
// does 18446744073709551615, the largest 64-bit unsigned number, which would overflow if it were
// turned into milliseconds before the cap. One more no longer fits 64 bits and counts as
// unreadable, so it gives 30 seconds again.
TEST(ParseTimeoutTest, WholeSecondsOrThirty) {
    struct Case {
        std::optional<std::string> header;
        std::chrono::milliseconds expected;
    };
    const std::vector<Case> cases = {
        {"5", 5s},
        {"+5", 5s},
        {"0", 30s},
        {"-5", 30s},
        {"5s", 30s},
        {"1.5", 30s},
        {"", 30s},
        {"+", 30s},
        {" 5", 30s},
        {std::nullopt, 30s},
        {"600", 600s},
        {"601", kMaxTimeout},
        {"18446744073709551615", kMaxTimeout},
        {"18446744073709551616", 30s},
        {"\xC3\xA9", 30s},
    };
    for (const Case& c : cases) {
        http::Headers headers;
        // Lower case here and X-Timeout in post() both have to work, as header names ignore case.
        if (c.header) headers.set("x-timeout", *c.header);
        EXPECT_EQ(parse_timeout(headers), c.expected) << c.header.value_or("<absent>");
    }
}

TEST(RuntimeLogsTest, AnswersBufferEntriesForTheQuery) {
    struct Case {
        std::string target;
        int status;
        std::string body_start;
    };
    // since is exclusive and limit keeps the newest entries: since=2 leaves the entries 3 and 4,
    // and limit=1 then keeps 4. A limit of 0 means no entries, not all of them. Unknown keys are
    // ignored, but a repeated limit, a negative limit or a fractional since is a 400.
    const std::vector<Case> cases = {
        {"/.runtime/logs", 200,
         R"({"logs":[{"level":"info","text":"one","timestamp":1},{"level":"warn","text":"two","timestamp":2},)"
         R"({"level":"info","text":"three","timestamp":3},{"level":"error","text":"four","timestamp":4}]})"},
        {"/.runtime/logs?since=2&limit=1", 200,
         R"({"logs":[{"level":"error","text":"four","timestamp":4}]})"},
        {"/.runtime/logs?since=4", 200, R"({"logs":[]})"},
        {"/.runtime/logs?limit=0&other=x", 200, R"({"logs":[]})"},
        {"/.runtime/logs?limit=abc", 400, "Failed to deserialize query string"},
        {"/.runtime/logs?limit=1&limit=2", 400,
         "Failed to deserialize query string: duplicate field `limit`"},
        {"/.runtime/logs?since=-1.5", 400, "Failed to deserialize query string"},
        {"/.runtime/logs?limit=-1", 400, "Failed to deserialize query string"},
    };
    Bridge bridge;
    bridge.logs.push({"info", "one", 1});
    bridge.logs.push({"warn", "two", 2});
    bridge.logs.push({"info", "three", 3});
    bridge.logs.push({"error", "four", 4});
    for (const Case& c : cases) {
        http::Request request = get_logs(c.target);
        http::Response response = test::run_task(handle_runtime_logs(bridge.state, request));
        EXPECT_EQ(response.status, c.status) << c.target;
        // Only the start is compared, so the error rows leave the wording after it open. The 200
        // rows spell out the complete JSON.
        EXPECT_TRUE(response.body.starts_with(c.body_start)) << c.target << ": " << response.body;
    }
}

// A window that answers only when released.
class HeldTransport final : public ClientTransport {
  public:
    explicit HeldTransport(std::shared_future<void> release) : release_(std::move(release)) {}
    RuntimeResult<Json> eval_js(std::string_view, std::chrono::milliseconds) override {
        // The 60 seconds are a way out, not an expected wait: if the evaluation blocked the
        // request thread, the release could not come, and the test would fail on the timeout
        // answer instead of hanging.
        if (release_.wait_for(60s) != std::future_status::ready)
            return std::unexpected(RuntimeError::timeout());
        return Json("released");
    }
    bool ready() override { return true; }

  private:
    std::shared_future<void> release_;
};

TEST(RuntimeEvalTest, WaitingEvaluationLeavesTheRequestThreadFree) {
    // One request thread: the log query must be served while the evaluation
    // still waits for the window, and its answer releases the window.
    std::promise<void> release;
    ServerState fields;
    fields.runtime = std::make_shared<ClientRuntime>(
        std::make_unique<HeldTransport>(release.get_future().share()), LogBuffer());
    auto state = std::make_shared<const ServerState>(std::move(fields));

    tw::server::async::BlockingPool pool(4);
    boost::asio::io_context io;
    // Has to happen before the handlers are spawned, so that blocking work finds the pool. The
    // pool is declared ahead of io and therefore outlives it.
    tw::server::async::attach_blocking_pool(io, pool);
    http::Request eval_request = post("/.runtime/lua", "slow()");
    http::Request logs_request = get_logs("/.runtime/logs");
    std::optional<http::Response> eval_response;
    std::optional<http::Response> logs_response;
    // Spawned first, so the evaluation is already waiting when the log query gets its turn. Both
    // requests are locals that the coroutines refer to, and they stay alive past io.run().
    boost::asio::co_spawn(
        io, handle_runtime_lua(state, eval_request),
        [&](std::exception_ptr, http::Response r) { eval_response = std::move(r); });
    boost::asio::co_spawn(io, handle_runtime_logs(state, logs_request),
                          [&](std::exception_ptr, http::Response r) {
                              logs_response = std::move(r);
                              release.set_value();
                          });
    // This thread is the one request thread. run() returns when both coroutines are done, which
    // needs the log answer first, since its completion handler sets the promise that the
    // evaluation waits for.
    io.run();
    ASSERT_TRUE(logs_response && eval_response);
    EXPECT_EQ(logs_response->status, 200);
    EXPECT_EQ(eval_response->body, R"({"result":"released"})");
}

TEST(RuntimeEvalTest, BodyPastTheBoundAnswers413WithoutReachingTheWindow) {
    Bridge bridge;
    http::Response response =
        lua(bridge.state, post("/.runtime/lua", std::string(kMaxBodySize + 1, 'x')));
    EXPECT_EQ(response.status, 413);
    EXPECT_TRUE(bridge.window->scripts.empty());
}

// A window that never answers: the evaluation waits until it is stopped.
class SilentWindow final : public ClientTransport {
  public:
    explicit SilentWindow(std::shared_ptr<std::promise<void>> stopped)
        : stopped_(std::move(stopped)) {}
    // Never sets the promise, so the test passes only if the runtime goes through eval_js_until.
    RuntimeResult<Json> eval_js(std::string_view, std::chrono::milliseconds) override {
        return std::unexpected(RuntimeError::timeout());
    }
    // The predicate is always false, so the wait ends only through the stop token; the limit is
    // ignored. condition_variable_any is used because it has the wait that takes a token. The
    // mutex guards nothing shared and can be local. The promise can be set just once, so each
    // instance serves a single evaluation.
    RuntimeResult<Json> eval_js_until(std::string_view, std::chrono::milliseconds,
                                      std::stop_token stop) override {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        woken.wait(lock, stop, [] { return false; });
        stopped_->set_value();
        return std::unexpected(RuntimeError::transport("the caller went away"));
    }
    bool ready() override { return true; }

  private:
    std::shared_ptr<std::promise<void>> stopped_;
};

// A client that sends its body and has gone away by the time it is asked.
class LeftClient final : public http::BodyReader {
  public:
    explicit LeftClient(std::string body) : body_(std::move(body)) {}
    http::Task<std::expected<std::string, http::BodyError>> read_some() override {
        // The first read hands over the whole body and leaves an empty string behind, which later
        // reads return.
        co_return std::exchange(body_, std::string());
    }
    // Finishes at once, so the client counts as gone as soon as the handler asks.
    http::Task<void> client_gone() override { co_return; }

  private:
    std::string body_;
};

TEST(RuntimeEvalTest, EvaluationWhoseCallerLeftIsStopped) {
    auto stopped = std::make_shared<std::promise<void>>();
    ServerState fields;
    fields.runtime =
        std::make_shared<ClientRuntime>(std::make_unique<SilentWindow>(stopped), LogBuffer());
    auto state = std::make_shared<const ServerState>(std::move(fields));
    // The body comes from the reader set below, so it is left empty here. The timeout of 600
    // seconds is far beyond the 60 the test waits, so a stop within that time comes from the
    // caller's leaving and not from the limit.
    http::Request request = post("/.runtime/lua", "", "600");
    request.body_reader = std::make_shared<LeftClient>("wait()");
    lua(state, std::move(request));
    EXPECT_EQ(stopped->get_future().wait_for(60s), std::future_status::ready);
    // The stopped job still ends on its own thread: wait until it has let go
    // of the runtime, so it never logs after the test's process is gone.
    std::weak_ptr<const void> runtime = state->runtime;
    state.reset();
    // With the state gone, the stopped job may hold the last reference to the runtime, and the
    // weak pointer expires when it lets go. The loop checks every 10 ms, up to 6000 times, so it
    // gives up after about 60 seconds.
    for (int i = 0; i < 6000 && !runtime.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(runtime.expired());
}

// No entries must still give a list, so clients find logs as [] and not as null or a missing key.
TEST(RuntimeLogsTest, FreshRuntimeAnswersAnEmptyList) {
    Bridge bridge;
    http::Request request = get_logs("/.runtime/logs");
    http::Response response = test::run_task(handle_runtime_logs(bridge.state, request));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"logs":[]})");
}

}  // namespace
}  // namespace tw::server::handlers::runtime
