// A storage that makes its readers wait (a slow or removable disk, a network
// folder) must never hold up the server's I/O threads: reads that may wait
// run on the blocking pool, and only reads that cost no wait run on the I/O
// thread. Checked with a server on a single I/O thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/async/runtime.hpp"
#include "server/fs_guard.hpp"
#include "server/http/server.hpp"
#include "server/router.hpp"
#include "server/state.hpp"
#include "support/loopback_exchange.hpp"
#include "support/memory_space.hpp"

namespace tw::server {
namespace {

using namespace std::chrono_literals;

// Every read waits until the test opens the gate.
class GatedSpace : public test::MemorySpace {
  public:
    void open_gate() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    int waiting() const { return waiting_.load(); }

    common::SpaceResult<common::FileMeta> get_file_meta(std::string_view name) override {
        wait();
        return MemorySpace::get_file_meta(name);
    }
    common::SpaceResult<common::FileData> read_file(std::string_view name) override {
        wait();
        return MemorySpace::read_file(name);
    }

  private:
    void wait() {
        ++waiting_;
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
        --waiting_;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    std::atomic<int> waiting_{0};
};

// One request on its own connection; the whole answer as sent (the server
// closes the connection after it).
std::string exchange(std::uint16_t port, const std::string& target, const std::string& extra = "") {
    return test::loopback_exchange(
        port, "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + extra + "\r\n");
}

TEST(SlowStorage, ReadsThatWaitNeverHoldUpOtherConnections) {
    auto space = std::make_shared<GatedSpace>();
    space->put("slow.md", "# Slow page\n");
    auto fields = std::make_shared<ServerState>();
    fields->space = space;
    fields->fs_guard = std::make_shared<FsGuard>();
    fields->space_path = "/space";
    fields->version = "test";
    std::shared_ptr<const ServerState> state = fields;

    async::Runtime runtime({.workers = 1, .blocking_threads = 4});
    auto listener = http::Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error();
    const std::uint16_t port = listener->port();
    auto server =
        std::make_unique<http::HttpServer>(runtime, std::move(*listener), build_router(state));

    // Two reads of the stalled storage: a whole file and a conditional GET.
    std::string slow_answer;
    std::string conditional_answer;
    std::thread slow([&] { slow_answer = exchange(port, "/.fs/slow.md"); });
    std::thread conditional([&] {
        conditional_answer =
            exchange(port, "/.fs/slow.md", "If-Modified-Since: Thu, 01 Jan 1970 00:00:01 GMT\r\n");
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (space->waiting() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(space->waiting(), 2) << "the reads never reached the storage";

    // The only I/O thread still answers other connections meanwhile.
    for (int i = 0; i < 3; ++i) {
        const std::string ping = exchange(port, "/.ping");
        EXPECT_TRUE(ping.starts_with("HTTP/1.1 200 OK\r\n")) << ping;
        EXPECT_TRUE(ping.ends_with("\r\n\r\nOK")) << ping;
    }
    EXPECT_EQ(space->waiting(), 2);

    space->open_gate();
    slow.join();
    conditional.join();
    EXPECT_TRUE(slow_answer.starts_with("HTTP/1.1 200 OK\r\n")) << slow_answer;
    EXPECT_TRUE(slow_answer.ends_with("\r\n\r\n# Slow page\n")) << slow_answer;
    // The page's time is 1000 ms: the date matches.
    EXPECT_TRUE(conditional_answer.starts_with("HTTP/1.1 304 Not Modified\r\n"))
        << conditional_answer;
    server.reset();
}

}  // namespace
}  // namespace tw::server
