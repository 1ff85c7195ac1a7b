/*
 * Runs the blocking remote client against real servers on the loopback interface, to check where
 * credentials travel and how a transfer ends. Scripted servers answer with fixed responses and
 * record what reached them; a hand-written socket server sends a body too slowly to finish. Errors
 * come back inside the answer, next to the head if one arrived, and the body is then empty.
 * Servers get their port when they start, so handlers that need a URL capture a variable by
 * reference, which must be filled before the first request is sent.
 */
#include "desktop-services/http_server/remote_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include "support/scripted_http_server.hpp"

namespace tw::desktop::http_server {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;
using test::ScriptedHttpServer;

// Carries both headers that count as credentials, so a redirect test can see whether either one
// leaks.
RemoteRequest credentialed_get(std::string url) {
    RemoteRequest request;
    request.url = std::move(url);
    request.headers = {{"Authorization", "Bearer secret-token"}, {"Cookie", "auth_x=secret"}};
    return request;
}

std::string redirect_to(const std::string& location) {
    return ScriptedHttpServer::response(302, "Found", {{"Location", location}});
}

// A redirect carries the credential headers to the first URL's origin only.
struct RedirectCase {
    const char* name;
    // The Location of the first answer, from the first and second server's
    // ports.
    std::string (*location)(std::uint16_t first, std::uint16_t second);
    bool reaches_second;  // the redirect leads to the second server
    // Holds for Authorization and Cookie alike; the test expects both or neither.
    bool credentials_follow;
};

class RedirectCredentials : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectCredentials, FollowOnlyTheFirstOrigin) {
    const RedirectCase& row = GetParam();
    // Created before the first server, whose handler asks it for its port, and so destroyed after
    // it.
    ScriptedHttpServer second([](const RecordedRequest&) {
        return ScriptedHttpServer::response(200, "OK", {}, "second");
    });
    // Not known until the first server is running, yet its handler needs it to build the redirect.
    // The handler reads it by reference at request time, after the assignment below.
    std::uint16_t first_port = 0;
    ScriptedHttpServer first([&](const RecordedRequest& request) {
        // Only /start redirects. The targets under /next get a normal answer, which ends the chain
        // after one hop.
        if (request.target == "/start") return redirect_to(row.location(first_port, second.port()));
        return ScriptedHttpServer::response(200, "OK", {}, "first");
    });
    first_port = first.port();

    const RemoteClient client({});
    const RemoteAnswer answer = client.send_blocking(credentialed_get(first.url() + "/start"));
    ASSERT_FALSE(answer.error) << *answer.error;
    ASSERT_TRUE(answer.head);
    EXPECT_EQ(answer.head->status, 200);
    EXPECT_EQ(answer.body, row.reaches_second ? "second" : "first");

    const auto followed = row.reaches_second ? second.requests() : first.requests();
    ASSERT_FALSE(followed.empty());
    // The first server may also hold the /start request, which had the credentials; the last entry
    // is the one that followed the redirect.
    const RecordedRequest& last = followed.back();
    EXPECT_EQ(last.header("Authorization").has_value(), row.credentials_follow);
    EXPECT_EQ(last.header("Cookie").has_value(), row.credentials_follow);
}

INSTANTIATE_TEST_SUITE_P(
    Origins, RedirectCredentials,
    ::testing::Values(RedirectCase{"SameOrigin",
                                   [](std::uint16_t first, std::uint16_t) {
                                       return "http://127.0.0.1:" + std::to_string(first) + "/next";
                                   },
                                   false, true},
                      RedirectCase{
                          "RelativeLocation",
                          [](std::uint16_t, std::uint16_t) { return std::string("/next"); }, false,
                          true},
                      RedirectCase{"OtherPort",
                                   [](std::uint16_t, std::uint16_t second) {
                                       return "http://127.0.0.1:" + std::to_string(second) +
                                              "/next";
                                   },
                                   true, false},
                      RedirectCase{"OtherHostName",
                                   [](std::uint16_t first, std::uint16_t) {
                                       return "http://localhost:" + std::to_string(first) + "/next";
                                   },
                                   false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A server that answers every request with a head announcing a large body
// and then drips one byte every 50 ms until the client goes away.
class DripServer {
  public:
    // Leaves the port at zero so that the system picks a free one, then reads it back with
    // getsockname. The socket is already listening when the thread starts, so a client may connect
    // before accept() is reached.
    DripServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters. The flag ends the drip loop, and the shutdown wakes a thread still
    // blocked in accept(). The listener is closed after the join, so the thread cannot be using
    // its descriptor when it goes away.
    ~DripServer() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    void serve() {
        // Serves a single connection, then the thread ends.
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        char buffer[4096];
        (void)::recv(connection, buffer, sizeof buffer, 0);
        // At one byte per 50 ms, 100,000,000 bytes would take about 58 days, so the client has to
        // give up by its own limits.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error. Without it the SIGPIPE
        // would end the whole test process.
        bool open = ::send(connection, head.data(), head.size(), MSG_NOSIGNAL) > 0;
        while (open && !stop_) {
            std::this_thread::sleep_for(50ms);
            open = ::send(connection, "x", 1, MSG_NOSIGNAL) > 0;
        }
        ::close(connection);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Bytes keep arriving throughout, so a limit on idle time alone would not end this. The timeout
// covers the transfer as a whole.
TEST(RemoteClientLimits, SlowDripEndsAtTheTimeLimit) {
    DripServer drip;
    const RemoteClient client({.timeout = 500ms});
    const auto started = std::chrono::steady_clock::now();
    const RemoteAnswer answer = client.send_blocking(credentialed_get(drip.url() + "/"));
    ASSERT_TRUE(answer.error);
    // Leaves out the first letter so that "Timeout" and "timeout" both match.
    EXPECT_NE(answer.error->find("imeout"), std::string::npos) << *answer.error;
    ASSERT_TRUE(answer.head);  // the head came, the body never ended
    // A few bytes did arrive within the 500 ms, but an incomplete body is not handed out.
    EXPECT_TRUE(answer.body.empty());
    // Generous against a loaded machine: the point is that it ends.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(RemoteClientLimits, StopRequestEndsTheTransferBeforeTheTimeLimit) {
    DripServer drip;
    // Twice the 60 s allowed at the end, so passing shows that the stop request ended the transfer
    // and not the timeout.
    const RemoteClient client({.timeout = 120s});
    std::stop_source stop;
    std::thread giving_up([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    const RemoteAnswer answer =
        client.send_blocking(credentialed_get(drip.url() + "/"), stop.get_token());
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the program.
    giving_up.join();
    ASSERT_TRUE(answer.error);
    EXPECT_TRUE(answer.body.empty());
    // Generous against a loaded machine: the point is that it ends long before the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

// One MiB against a limit of 64 * 1024 = 65536 bytes, the number the message must name. The part
// received before the limit is dropped.
TEST(RemoteClientLimits, AnswerOverTheSizeLimitEndsWithAnError) {
    ScriptedHttpServer remote([](const RecordedRequest&) {
        return ScriptedHttpServer::response(200, "OK", {}, std::string(1024 * 1024, 'x'));
    });
    const RemoteClient client({.max_body = 64 * 1024});
    const RemoteAnswer answer = client.send_blocking(credentialed_get(remote.url() + "/"));
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(*answer.error, "the remote answer is larger than 65536 bytes");
    EXPECT_TRUE(answer.body.empty());
}

TEST(RemoteClientLimits, SelfRedirectLoopStopsAfterTheRedirectLimit) {
    std::string self;
    // Captures self by reference because the URL contains the port, which exists only once the
    // server is running.
    ScriptedHttpServer remote([&](const RecordedRequest&) { return redirect_to(self); });
    self = remote.url() + "/again";
    const RemoteClient client({});
    const RemoteAnswer answer = client.send_blocking(credentialed_get(remote.url() + "/"));
    ASSERT_TRUE(answer.error);
    EXPECT_NE(answer.error->find("redirect"), std::string::npos) << *answer.error;
    EXPECT_EQ(remote.requests().size(), 11u);  // the request and 10 redirects
}

TEST(RemoteClientLimits, ClosedPortGivesNoHead) {
    std::string url;
    {
        ScriptedHttpServer gone([](const RecordedRequest&) { return std::string(); });
        // The server is destroyed at the end of this block, which leaves a URL whose port was
        // valid a moment ago and now has no listener.
        url = gone.url();
    }
    const RemoteAnswer answer = RemoteClient({}).send_blocking(credentialed_get(url + "/"));
    EXPECT_FALSE(answer.head);
    EXPECT_TRUE(answer.error);
}

TEST(RemoteClientPost, SendsTheBodyWithoutAFormTypeOfItsOwn) {
    ScriptedHttpServer remote(
        [](const RecordedRequest&) { return ScriptedHttpServer::response(200, "OK", {}, "done"); });
    // No headers are set, so any Content-Type or Expect header the server records was added by the
    // client itself.
    RemoteRequest request;
    request.post = true;
    request.url = remote.url() + "/.revisions/_sync";
    request.body = std::string(5000, 'b');
    const RemoteAnswer answer = RemoteClient({}).send_blocking(request);
    ASSERT_FALSE(answer.error) << *answer.error;
    const auto requests = remote.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.body, request.body);
    EXPECT_FALSE(sent.header("Content-Type"));
    EXPECT_FALSE(sent.header("Expect"));
}

}  // namespace
}  // namespace tw::desktop::http_server
