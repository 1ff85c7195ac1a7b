/*
 * Fetches from servers on the loopback interface and checks how HttpClient ends a request: by its
 * time limit, its redirect limit, its body limit or a refused URL, or with the redirect itself
 * when none may be followed. SilentListener takes a connection and stays silent, while
 * ScriptedHttpServer answers from a function and records what it was asked.
 */
#include "server/http/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/run_task.hpp"
#include "support/scripted_http_server.hpp"

namespace tw::server::http {
namespace {

using test::RecordedRequest;
using test::ScriptedHttpServer;

// A listener that accepts connections into its backlog and never answers.
class SilentListener {
  public:
    // listen is called but accept never is: the kernel completes the handshake from the backlog,
    // so a client connects, sends and then waits in vain. The zeroed port lets the kernel pick a
    // free one, which getsockname reads back.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(fd_, 8);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A client that cannot be created and a request that fails both come back as an error text.
std::expected<ClientResponse, std::string> get(const std::string& url, ClientOptions options) {
    auto client = HttpClient::create(options);
    if (!client) return std::unexpected(client.error());
    return test::run_task(client->get(url, {}));
}

TEST(HttpClient, EveryRequestEndsWithinItsLimits) {
    SilentListener silent;
    // /big sends 2048 bytes against a limit of 1024; any other target is sent on to /again,
    // without end.
    ScriptedHttpServer looping([](const RecordedRequest& request) {
        if (request.target == "/big")
            return ScriptedHttpServer::response(200, "OK", {}, std::string(2048, 'x'));
        return ScriptedHttpServer::response(302, "Found", {{"Location", "/again"}});
    });
    struct Case {
        std::string name;
        std::string url;
        std::string error;
    };
    const Case cases[] = {
        {"a server that never answers", silent.url() + "/.ping", "operation timed out"},
        {"a redirect loop", looping.url() + "/.ping", "too many redirects"},
        {"a body over the limit", looping.url() + "/big", "body exceeds limit"},
        {"another scheme", "ftp://127.0.0.1/", "invalid URL: only http and https are supported"},
        {"no URL at all", "not a url", "invalid URL: "},
    };
    const ClientOptions options{
        .timeout = std::chrono::milliseconds(500), .max_redirects = 3, .body_limit = 1024};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = get(c.url, options);
        ASSERT_FALSE(answer) << answer->status;
        // Only the start is compared, since the text after invalid URL depends on what was wrong
        // with it.
        EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
    }
    EXPECT_EQ(looping.requests().size(), 5u) << "the first request and three redirects, then /big";
}

TEST(HttpClient, WithoutRedirectsARedirectIsAnsweredAsItIs) {
    ScriptedHttpServer moved([](const RecordedRequest&) {
        return ScriptedHttpServer::response(301, "Moved", {{"Location", "https://elsewhere/"}});
    });
    // With max_redirects at 0 the 301 counts as a success, and its location is handed over instead
    // of followed.
    auto answer = get(moved.url() + "/.config?x=1", {.max_redirects = 0});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 301u);
    EXPECT_EQ(answer->location, "https://elsewhere/");
    ASSERT_EQ(moved.requests().size(), 1u);
    EXPECT_EQ(moved.requests()[0].target, "/.config?x=1");
}

}  // namespace
}  // namespace tw::server::http
