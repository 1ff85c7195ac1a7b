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

}  // namespace
}  // namespace tw::backend
