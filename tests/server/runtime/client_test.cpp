/*
 * Tests the client side of the runtime against a scripted transport, so no JavaScript is ever run.
 * The fake hands out queued answers in order and records each call with its time limit; the
 * runtime owns the fake, and the test reaches the queue and the record through a shared struct.
 * Answers must be queued before the calls that use them. The remaining tests fix the escaping of
 * arguments, the error texts and the filtering of the log buffer.
 */
#include "server/runtime/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/auth/authorizer.hpp"
#include "server/runtime/backend.hpp"
#include "server/runtime/logs.hpp"

namespace tw::server::runtime {
namespace {

using namespace std::chrono_literals;

TEST(BuildGlobalCallJsTest, EscapesTheArgumentAsAJsonString) {
    struct Case {
        std::string name;
        std::string argument;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"plain", "1 + 1", R"(twRuntime.evalLua("1 + 1"))"},
        {"empty", "", R"(twRuntime.evalLua(""))"},
        {"quote backslash newline", "a\"b\\c\nd", R"(twRuntime.evalLua("a\"b\\c\nd"))"},
        {"control characters", std::string("\x01\t\x1f", 3),
         R"(twRuntime.evalLua("\u0001\t\u001f"))"},
        {"script end tag stays as is", "</script>", R"(twRuntime.evalLua("</script>"))"},
        {"non-ASCII unchanged", "héllo ✓", "twRuntime.evalLua(\"héllo ✓\")"},
        {"invalid UTF-8 replaced", "a\xff", "twRuntime.evalLua(\"a\xEF\xBF\xBD\")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(build_global_call_js("twRuntime.evalLua", c.argument), c.expected) << c.name;
    }
}

// A transport answering from a script of results, recording what it was asked.
class FakeTransport final : public ClientTransport {
  public:
    struct Call {
        std::string js;
        std::chrono::milliseconds limit;
    };
    // Kept apart from the transport because the runtime takes ownership of that. The mutex covers
    // the calls, the answers and the ready flag.
    struct Shared {
        std::mutex mutex;
        std::vector<Call> calls;
        std::vector<RuntimeResult<Json>> answers;  // taken front first
        bool ready = false;
    };

    explicit FakeTransport(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    // Needs a queued answer for every call, since it takes the front one without checking.
    RuntimeResult<Json> eval_js(std::string_view js, std::chrono::milliseconds limit) override {
        std::lock_guard lock(shared_->mutex);
        shared_->calls.push_back({std::string(js), limit});
        // Copied before the erase below, which destroys the front element.
        auto answer = shared_->answers.front();
        shared_->answers.erase(shared_->answers.begin());
        // A failed answer makes the transport not ready and a good one makes it ready again, which
        // lets the test watch the runtime pass this on.
        shared_->ready = answer.has_value();
        return answer;
    }
    bool ready() override {
        std::lock_guard lock(shared_->mutex);
        return shared_->ready;
    }

  private:
    std::shared_ptr<Shared> shared_;
};

TEST(ClientRuntimeTest, EvalGlobalPassesTheTransportResultThroughAndReadyFollowsIt) {
    auto shared = std::make_shared<FakeTransport::Shared>();
    // One answer for each of the three calls below, in order: a value, a timeout and a lost
    // connection.
    shared->answers = {Json::parse(R"({"a":[1,2]})"), std::unexpected(RuntimeError::timeout()),
                       std::unexpected(RuntimeError::transport("Electron disconnected"))};
    ClientRuntime runtime(std::make_unique<FakeTransport>(shared), LogBuffer());

    // No call has been answered yet, so the flag still has its initial false.
    EXPECT_FALSE(runtime.ready());
    auto value = runtime.eval_global("twRuntime.evalLua", "x", 5s);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, Json::parse(R"({"a":[1,2]})"));
    EXPECT_TRUE(runtime.ready());

    auto timed_out = runtime.eval_global("twRuntime.evalLuaScript", "y", 500ms);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error(), RuntimeError::timeout());
    EXPECT_FALSE(runtime.ready());

    auto gone = runtime.eval_global("twRuntime.evalLua", "z", 1s);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().message(), "runtime transport error: Electron disconnected");

    // Stops the test on a wrong count, so the indexing below stays in range.
    ASSERT_EQ(shared->calls.size(), 3u);
    EXPECT_EQ(shared->calls[0].js, R"(twRuntime.evalLua("x"))");
    EXPECT_EQ(shared->calls[0].limit, 5s);
    EXPECT_EQ(shared->calls[1].js, R"(twRuntime.evalLuaScript("y"))");
    EXPECT_EQ(shared->calls[1].limit, 500ms);
}

// for_actor succeeds with a null pointer, which is different from an error. Stop and restart do
// fail, both with the same text.
TEST(ClientRuntimeTest, ManagementOperationsAnswerTheFixedValues) {
    auto shared = std::make_shared<FakeTransport::Shared>();
    ClientRuntime runtime(std::make_unique<FakeTransport>(shared), LogBuffer());
    auto own = runtime.for_actor(auth::Actor());
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(*own, nullptr);
    EXPECT_EQ(runtime.snapshot(), std::nullopt);
    EXPECT_EQ(runtime.stop("main").error().message(),
              "runtime transport error: runtime management unavailable");
    EXPECT_EQ(runtime.restart("main").error().message(),
              "runtime transport error: runtime management unavailable");
    EXPECT_TRUE(runtime.runtime_instances().empty());
    EXPECT_EQ(runtime.manage_runtime(Json::object()), ManageOutcome{});
    // Proves that none of these operations went through the transport.
    EXPECT_TRUE(shared->calls.empty());
}

// Transport errors get a prefix before their detail, while a script error shows its own text
// unchanged.
TEST(RuntimeErrorTest, DisplayTexts) {
    EXPECT_EQ(RuntimeError::forbidden().message(), "runtime access denied");
    EXPECT_EQ(RuntimeError::not_ready().message(), "runtime not ready");
    EXPECT_EQ(RuntimeError::timeout().message(), "runtime request timed out");
    EXPECT_EQ(RuntimeError::transport("boom").message(), "runtime transport error: boom");
    EXPECT_EQ(RuntimeError::script("attempt to call nil").message(), "attempt to call nil");
}

TEST(LogBufferTest, QueryFiltersBySinceAndKeepsTheNewestWithinTheLimit) {
    LogBuffer buffer;
    for (std::int64_t t = 1; t <= 4; ++t) buffer.push({"info", "line " + std::to_string(t), t});
    // Reduces a query to its timestamps, which are unique here and so identify the entries and
    // their order.
    auto stamps = [&](std::size_t limit, std::optional<std::int64_t> since) {
        std::vector<std::int64_t> out;
        for (const LogEntry& e : buffer.query(limit, since)) out.push_back(e.timestamp);
        return out;
    };
    struct Case {
        std::string name;
        std::size_t limit;
        std::optional<std::int64_t> since;
        std::vector<std::int64_t> expected;
    };
    // The since filter comes first and the limit then keeps the newest: since 2 leaves 3 and 4,
    // and a limit of 1 keeps 4. Results stay oldest first, so a limit of 2 alone gives 3, 4.
    const std::vector<Case> cases = {
        {"all", 100, std::nullopt, {1, 2, 3, 4}},
        {"since is exclusive, newest kept", 1, 2, {4}},
        {"since the newest", 100, 4, {}},
        {"limit keeps the newest, oldest first", 2, std::nullopt, {3, 4}},
        {"limit zero", 0, std::nullopt, {}},
        {"since before everything", 10, -5, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) EXPECT_EQ(stamps(c.limit, c.since), c.expected) << c.name;
    // Compares the dumped text, so the key order and the compact form are fixed as well.
    EXPECT_EQ(LogEntry({"warn", "x", 7}).to_json().dump(),
              R"({"level":"warn","text":"x","timestamp":7})");
}

}  // namespace
}  // namespace tw::server::runtime
