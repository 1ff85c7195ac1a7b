/*
 * Tests the pipe to the shell from the bytes of one line up to a full evaluation. The first part
 * sends messages through a LineWriter into a real pipe and compares what arrives. The second
 * drives PipeTransport with a fake shell: an evaluation is registered in the Bridge, its line is
 * handed to the writer, and the caller waits for a reply, a time-out, a closed bridge or its own
 * departure. However the wait ends, the entry must leave the Bridge's table, so several tests
 * finish by checking that nothing is waiting.
 */
#include "desktop-backend/transport.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tw::backend::transport {
namespace {

// One message and the exact line it must become. `name` also serves as the test's name suffix, so
// it may hold only letters, digits and underscores.
struct Written {
    const char* name;
    Json message;
    std::string line;
};

// GoogleTest finds this by its name and prints the case's name instead of the raw bytes of the
// struct.
void PrintTo(const Written& c, std::ostream* os) { *os << c.name; }

class MessageForm : public testing::TestWithParam<Written> {};

// Reads everything written to a pipe by `write`.
std::string capture(const std::function<void(LineWriter&)>& write) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::string out;
    // Has to read while `write` runs: a pipe holds a limited amount, and a larger output would
    // block the writer for good if nobody emptied it.
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
    });
    {
        // The writer's scope ends before its descriptor is closed below.
        LineWriter writer(fds[1]);
        write(writer);
    }
    ::close(fds[1]);
    // Reading ends only when the write end has been closed, so joining any earlier would wait
    // forever.
    reader.join();
    ::close(fds[0]);
    return out;
}

TEST_P(MessageForm, IsOneCompactLineWithKeysInOrder) {
    const auto out = capture(
        [](LineWriter& writer) { ASSERT_TRUE(writer.write(GetParam().message).has_value()); });
    EXPECT_EQ(out, GetParam().line);
}

// The cases cover a null result, which still has its "result" key, and an error, which replaces
// that key. Line feeds and control characters inside a string are escaped, because a raw line feed
// would end the message early. The largest 64-bit request number has to survive digit for digit,
// which a signed or floating-point conversion would not allow.
INSTANTIATE_TEST_SUITE_P(
    Messages, MessageForm,
    testing::Values(
        Written{"reply_value", reply_message(3, Json::parse(R"({"id":"a","port":1})")),
                "{\"type\":\"reply\",\"request\":3,\"result\":{\"id\":\"a\",\"port\":1}}\n"},
        Written{"reply_null", reply_message(4, Json()),
                "{\"type\":\"reply\",\"request\":4,\"result\":null}\n"},
        Written{"reply_error", reply_message(5, std::unexpected(std::string("Space not found"))),
                "{\"type\":\"reply\",\"request\":5,\"error\":\"Space not found\"}\n"},
        Written{
            "eval_escapes_line_feeds", eval_message(0, "sp", "a\nb\t\"c\"\x01", 1700000000123ULL),
            "{\"type\":\"eval\",\"request\":0,\"space\":\"sp\",\"js\":\"a\\nb\\t\\\"c\\\"\\u0001\","
            "\"deadline_ms\":1700000000123}\n"},
        Written{"event",
                event_message("sync-diagnostics", Json::parse(R"({"spaceId":"x","snapshot":{}})")),
                "{\"type\":\"event\",\"event\":\"sync-diagnostics\",\"payload\":{\"spaceId\":\"x\","
                "\"snapshot\":{}}}\n"},
        Written{"new_window_keeps_utf8", new_window_message("sp", "Notes/Ünïcode ✓"),
                "{\"type\":\"new_window\",\"space\":\"sp\",\"path\":\"Notes/Ünïcode ✓\"}\n"},
        Written{"reply_max_request", reply_message(18446744073709551615ULL, Json()),
                "{\"type\":\"reply\",\"request\":18446744073709551615,\"result\":null}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineWriter, ConcurrentMessagesNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    // Larger than a pipe's atomic write size, so a torn write would show.
    const std::string big(10000, 'x');
    // Eight threads share one writer and send 200 messages of about 10 kB each, some 16 MB in all.
    const auto out = capture([&](LineWriter& writer) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    (void)writer.write(event_message(
                        "e", Json::parse("{\"t\":" + std::to_string(t) + ",\"i\":" +
                                         std::to_string(i) + ",\"pad\":\"" + big + "\"}")));
                }
            });
        }
        // Joined inside the callback, because the writer and its descriptor are gone once
        // capture() moves on.
        for (auto& thread : threads) thread.join();
    });
    std::istringstream lines(out);
    std::string line;
    // Each message is known by its thread and index, so 1600 distinct pairs mean that none was
    // lost. The order of arrival is left open.
    std::set<std::pair<int, int>> seen;
    while (std::getline(lines, line)) {
        auto message = Json::parse(line);  // throws on a torn line
        seen.emplace(message["payload"]["t"].get<int>(), message["payload"]["i"].get<int>());
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(LineWriter, WriteToAClosedPipeFailsWithAnError) {
    // By default, SIGPIPE would end the whole test process at the write. Ignored, it lets the
    // write fail with EPIPE instead. The setting stays in force for the rest of the process.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // The read end is already closed here, so the first write finds no reader.
    LineWriter writer(fds[1]);
    auto written = writer.write(reply_message(1, Json()));
    ::close(fds[1]);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().os_code, EPIPE);
}

TEST(DeadlineMs, IsWholeMillisecondsSinceTheEpochPlusTheLimit) {
    using namespace std::chrono;
    using Clock = system_clock;
    struct Case {
        const char* name;
        Clock::time_point now;
        milliseconds limit;
        std::uint64_t expected;
    };
    // In the first case 1,234,999 µs is cut to 1,234 ms, and adding 30,000 gives 31,234. A
    // negative time or limit adds nothing: -50 and 7 give 7, 9 and -3 give 9. In the last case the
    // sum is one more than the signed maximum, so it has to be formed in unsigned arithmetic.
    const Case cases[] = {
        {"fraction of a millisecond dropped", Clock::time_point(microseconds(1'234'999)),
         milliseconds(30'000), 31'234},
        {"zero limit is the current time", Clock::time_point(milliseconds(5)), milliseconds(0), 5},
        {"clock before the epoch counts as 0", Clock::time_point(milliseconds(-50)),
         milliseconds(7), 7},
        {"negative limit counts as 0", Clock::time_point(milliseconds(9)), milliseconds(-3), 9},
        {"largest limit does not wrap", Clock::time_point(milliseconds(1)), milliseconds::max(),
         static_cast<std::uint64_t>(milliseconds::max().count()) + 1},
    };
    for (const auto& c : cases) EXPECT_EQ(deadline_ms(c.now, c.limit), c.expected) << c.name;
}

// A shell stand-in for PipeTransport: records every "eval" line and, when
// told, answers it through the bridge from another thread, as the reading
// loop does.
struct FakeShell {
    Bridge bridge;
    std::mutex mutex;
    std::vector<Json> evals;
    std::vector<std::size_t> waiting_at_write;  // entries registered when the line went out
    std::function<void(const Json&)> answer;    // called for each eval, on a new thread
    // Kept so the destructor can join them.
    std::vector<std::thread> answering;
    bool fail_writes = false;

    // The returned function holds a pointer to this object, so the shell has to outlive the
    // transport; the tests declare it first for that reason.
    PipeTransport::Writer writer() {
        return [this](const Json& message) -> std::expected<void, common::IoError> {
            // Fails before anything is recorded or answered, as if the line had never gone out.
            if (fail_writes) return std::unexpected(common::IoError::from_errno(EPIPE));
            std::lock_guard lock(mutex);
            evals.push_back(message);
            waiting_at_write.push_back(bridge.waiting());
            // The answer gets its own thread because the evaluation is still inside its write at
            // this point and has not begun to wait. The thread works on its own copies of the
            // callback and the message.
            if (answer) answering.emplace_back(answer, message);
            return {};
        };
    }
    // The answering threads may still be using the bridge. The body of a destructor runs before
    // the members are destroyed, so joining here keeps the bridge alive until they are done.
    ~FakeShell() {
        for (auto& thread : answering) thread.join();
    }
};

TEST(PipeTransport, AnswersAreMatchedToTheirEvaluationAndSetTheReadyFlag) {
    using tw::server::runtime::RuntimeError;
    FakeShell shell;
    // The script text selects the reply. For "error" both a value and an error text are sent, and
    // the checks below expect the error to win.
    shell.answer = [&](const Json& eval) {
        const auto request = eval["request"].get<std::uint64_t>();
        const auto js = eval["js"].get<std::string>();
        if (js == "value") shell.bridge.reply(request, Json{{"n", request}}, std::nullopt);
        if (js == "error") shell.bridge.reply(request, Json(1), "ReferenceError: x");
        if (js == "null") shell.bridge.reply(request, Json(), std::nullopt);
    };
    PipeTransport transport("space-1", shell.bridge, shell.writer());
    // Constructing the transport is not enough; it counts as ready only after a successful answer.
    EXPECT_FALSE(transport.ready());

    auto value = transport.eval_js("value", std::chrono::seconds(30));
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, (Json{{"n", 0}})) << "the first evaluation of the process is number 0";
    EXPECT_TRUE(transport.ready());

    auto error = transport.eval_js("error", std::chrono::seconds(30));
    EXPECT_EQ(error, std::unexpected(RuntimeError::transport("ReferenceError: x")));
    // The flag follows the latest outcome: an error clears it, and the null answer that comes next
    // sets it again.
    EXPECT_FALSE(transport.ready());
    EXPECT_EQ(error.error().message(), "runtime transport error: ReferenceError: x");

    auto null = transport.eval_js("null", std::chrono::seconds(30));
    // A null result is a success that holds a JSON null, which is different from an outcome
    // without a value.
    ASSERT_TRUE(null.has_value());
    EXPECT_TRUE(null->is_null());
    EXPECT_TRUE(transport.ready());

    ASSERT_EQ(shell.evals.size(), 3u);
    // Numbers run 0, 1, 2 in the order of the calls. An entry has to be registered before its line
    // goes out, or a quick reply could arrive with nobody waiting for it.
    for (std::size_t i = 0; i < shell.evals.size(); ++i) {
        const auto& eval = shell.evals[i];
        EXPECT_EQ(eval["request"], i);
        EXPECT_EQ(eval["space"], "space-1");
        EXPECT_EQ(shell.waiting_at_write[i], 1u) << "registered before the line is written";
        std::vector<std::string> keys;
        for (const auto& [key, _] : eval.items()) keys.push_back(key);
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"type", "request", "space", "js", "deadline_ms"}));
    }
    EXPECT_EQ(shell.bridge.waiting(), 0u);
}

TEST(PipeTransport, UnansweredEvaluationTimesOutAndItsLateAnswerIsIgnored) {
    using tw::server::runtime::RuntimeError;
    FakeShell shell;
    PipeTransport transport("s", shell.bridge, shell.writer());
    // Taken with a zero limit just before the call, so the deadline written on the line can be no
    // earlier than this plus the 50 ms allowed.
    const auto before = deadline_ms(std::chrono::system_clock::now(), std::chrono::milliseconds(0));
    auto outcome = transport.eval_js("slow", std::chrono::milliseconds(50));
    EXPECT_EQ(outcome, std::unexpected(RuntimeError::timeout()));
    EXPECT_EQ(shell.bridge.waiting(), 0u) << "the entry leaves the table at the time-out";
    ASSERT_EQ(shell.evals.size(), 1u);
    EXPECT_GE(shell.evals[0]["deadline_ms"].get<std::uint64_t>(), before + 50);
    // The late answer finds nobody; the next evaluation still gets its own.
    shell.bridge.reply(0, Json("late"), std::nullopt);
    // Set only now, so the first evaluation had nobody to answer it.
    shell.answer = [&](const Json& eval) {
        shell.bridge.reply(eval["request"].get<std::uint64_t>(), Json("on time"), std::nullopt);
    };
    auto next = transport.eval_js("fast", std::chrono::seconds(30));
    EXPECT_EQ(next, Json("on time"));
}

TEST(PipeTransport, ClosingTheBridgeFailsWaitingEvaluationsAsDisconnected) {
    using tw::server::runtime::RuntimeError;
    FakeShell shell;
    // Closes the bridge in place of answering, from another thread, while the evaluation is
    // pending. The expected error is a disconnection and not a time-out, so the 30-second limit
    // played no part.
    shell.answer = [&](const Json&) { shell.bridge.close(); };
    PipeTransport transport("s", shell.bridge, shell.writer());
    EXPECT_EQ(transport.eval_js("x", std::chrono::seconds(30)),
              std::unexpected(RuntimeError::transport("Electron disconnected")));
    EXPECT_FALSE(transport.ready());
}

TEST(PipeTransport, EvaluationStopsWaitingWhenItsCallerLeaves) {
    using tw::server::runtime::RuntimeError;
    FakeShell shell;
    std::stop_source caller;
    // The window never answers; the caller leaves once the line went out.
    shell.answer = [&](const Json&) { caller.request_stop(); };
    PipeTransport transport("s", shell.bridge, shell.writer());
    // With a limit of an hour, only the stop request can end this wait in reasonable time.
    auto outcome = transport.eval_js_until("x", std::chrono::hours(1), caller.get_token());
    EXPECT_EQ(outcome, std::unexpected(RuntimeError::transport("the caller went away")));
    EXPECT_EQ(shell.bridge.waiting(), 0u);
}

TEST(PipeTransport, FailedWriteFailsAtOnceWithoutLeavingAnEntry) {
    FakeShell shell;
    shell.fail_writes = true;
    PipeTransport transport("s", shell.bridge, shell.writer());
    const auto started = std::chrono::steady_clock::now();
    auto outcome = transport.eval_js("x", std::chrono::hours(1));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), tw::server::runtime::RuntimeError::Kind::Transport);
    // The system's own error text is passed on as the detail, so the cause of the failed write is
    // not lost.
    EXPECT_EQ(outcome.error().detail(), common::IoError::from_errno(EPIPE).text);
    // Five minutes is a generous bound for a slow machine, yet far below the one-hour limit that a
    // real wait would use up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(5)) << "no wait";
    // The entry is registered before the write, so a failed write has to take it out again.
    EXPECT_EQ(shell.bridge.waiting(), 0u);
}

}  // namespace
}  // namespace tw::backend::transport
