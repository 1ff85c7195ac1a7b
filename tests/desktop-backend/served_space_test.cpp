#include "desktop-backend/served_space.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "desktop-services/app_builder.hpp"
#include "desktop-services/identity.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_exchange.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tw::backend {
namespace {

using namespace std::chrono_literals;

// A served folder's watcher would otherwise sit up to 30 s in its idle wait
// (and the scanner 30 s before its next look) holding the folder: stopping
// the space ends its thread before stop() returns.
TEST(ServedSpaceStop, EndsTheFolderWatcherBeforeItReturns) {
    for (const char* mode : {"auto", "poll"}) {
        SCOPED_TRACE(mode);
        test::ScopedEnv watch{"TW_FS_WATCH", mode};
        test::ScopedEnv interval{"TW_FS_POLL_INTERVAL", "30"};
        test::TempDir folder;
        test::LogCapture log;
        desktop::app_builder::SpaceSpec spec;
        spec.composition = desktop::app_builder::Composition::Folder;
        spec.path = folder.path();
        desktop::app_builder::ProcessContext context;
        context.identity = std::make_shared<desktop::AppIdentity>("Ann Lee", "ann@example.com");
        auto built = desktop::app_builder::build_space(std::move(spec), context);
        ASSERT_TRUE(built) << built.error();
        ASSERT_TRUE(built->server.watcher);
        const std::shared_future<void> ended = built->server.watcher->ended;

        tw::server::async::Runtime runtime({.name = "tw-test-http"});
        auto listener = tw::server::http::Listener::bind("127.0.0.1", 0);
        ASSERT_TRUE(listener) << listener.error();
        auto served = ServedSpace::start(runtime, std::move(*listener), std::move(built->server),
                                         std::nullopt);
        ASSERT_TRUE(served) << served.error();
        std::this_thread::sleep_for(100ms);  // the watcher is idle by now, most likely

        (*served)->stop();
        EXPECT_EQ(ended.wait_for(0s), std::future_status::ready);
        EXPECT_EQ(log.text().find("did not end"), std::string::npos) << log.text();
        served->reset();
        runtime.stop();
    }
}

// The status line of a GET of `target` with "Bearer {token}" on a fresh
// connection to 127.0.0.1:`port`; empty when no answer came.
std::string status_line(std::uint16_t port, const std::string& target, const std::string& token) {
    const std::string answer = test::loopback_exchange(
        port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                  "\r\nConnection: close\r\n\r\n");
    return answer.substr(0, answer.find("\r\n"));
}

// The listener compares the token once and lets the space's authorizer trust
// that check only when both hold the same token: a listener started with
// another token than the space's never lets its own token through to the
// space's API.
TEST(ServedSpaceToken, TheSpaceTrustsTheListenersCheckOnlyForItsOwnToken) {
    const std::string space_token = "space-token-0123456789abcdef0123456789";
    const std::string other_token = "other-token-0123456789abcdef0123456789";
    struct Case {
        const char* name;
        std::string listener_token, sent;
        const char* status;
    };
    const Case cases[] = {
        {"same token", space_token, space_token, "HTTP/1.1 200 OK"},
        {"listener's token, not the space's", other_token, other_token,
         "HTTP/1.1 401 Unauthorized"},
        {"space's token, not the listener's", other_token, space_token,
         "HTTP/1.1 401 Unauthorized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv watch{"TW_FS_WATCH", "off"};
        test::TempDir folder;
        desktop::app_builder::SpaceSpec spec;
        spec.composition = desktop::app_builder::Composition::Folder;
        spec.path = folder.path();
        spec.token = space_token;
        desktop::app_builder::ProcessContext context;
        context.identity = std::make_shared<desktop::AppIdentity>("Ann Lee", "ann@example.com");
        auto built = desktop::app_builder::build_space(std::move(spec), context);
        ASSERT_TRUE(built) << built.error();

        tw::server::async::Runtime runtime({.name = "tw-test-http"});
        auto listener = tw::server::http::Listener::bind("127.0.0.1", 0);
        ASSERT_TRUE(listener) << listener.error();
        auto served = ServedSpace::start(runtime, std::move(*listener), std::move(built->server),
                                         c.listener_token);
        ASSERT_TRUE(served) << served.error();
        EXPECT_EQ(status_line((*served)->port(), "/.fs/", c.sent), c.status);
        (*served)->stop();
        served->reset();
        runtime.stop();
    }
}

}  // namespace
}  // namespace tw::backend
