#include "desktop-backend/transport.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tw::backend::transport {
namespace {

struct Written {
    const char* name;
    Json message;
    std::string line;
};

void PrintTo(const Written& c, std::ostream* os) { *os << c.name; }

class MessageForm : public testing::TestWithParam<Written> {};

// Reads everything written to a pipe by `write`.
std::string capture(const std::function<void(LineWriter&)>& write) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::string out;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
    });
    {
        LineWriter writer(fds[1]);
        write(writer);
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    return out;
}

TEST_P(MessageForm, IsOneCompactLineWithKeysInOrder) {
    const auto out = capture(
        [](LineWriter& writer) { ASSERT_TRUE(writer.write(GetParam().message).has_value()); });
    EXPECT_EQ(out, GetParam().line);
}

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
        for (auto& thread : threads) thread.join();
    });
    std::istringstream lines(out);
    std::string line;
    std::set<std::pair<int, int>> seen;
    while (std::getline(lines, line)) {
        auto message = Json::parse(line);  // throws on a torn line
        seen.emplace(message["payload"]["t"].get<int>(), message["payload"]["i"].get<int>());
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(LineWriter, WriteToAClosedPipeFailsWithAnError) {
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    LineWriter writer(fds[1]);
    auto written = writer.write(reply_message(1, Json()));
    ::close(fds[1]);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().os_code, EPIPE);
}

}  // namespace
}  // namespace tw::backend::transport
