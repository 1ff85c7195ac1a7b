/*
 * Exercises the download and verification of the model files against a loopback HTTP server that
 * can answer properly, stall, redirect or break off. The fixture fills the server with generated
 * bodies and derives the expected digests from the same bytes, so a test provokes a failure by
 * changing the route and leaving the expected content alone. Tests then compare the returned
 * error, the requests the server recorded and the files left on disk. The server runs on its own
 * threads, and a condition variable lets a test wait until a transfer has reached a known point
 * before it acts.
 */
#include "desktop-services/semantic_search/model_files.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server-common/revision.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop::semantic_search {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the loopback hub does for one path.
struct Route {
    enum class Kind {
        Serve,         // 200 with the body
        NotFound,      // 404
        Redirect,      // 302 to `location`
        Drip,          // 200, the body 97 bytes at a time, 2 ms apart
        StallHead,     // accepts the request and sends nothing
        StallBody,     // 200 with the full Content-Length, `cut` bytes, then nothing
        CloseMidBody,  // 200 with the full Content-Length, `cut` bytes, then closes
    };
    // The defaults describe a plain 200 answer with an empty body; `location` matters to Redirect,
    // `cut` to StallBody and CloseMidBody.
    Kind kind = Kind::Serve;
    std::string body{};
    std::string location{};
    std::size_t cut = 0;
};

// An HTTP/1.1 hub on 127.0.0.1 answering each path by its route (404 for
// unknown paths), one thread per connection, one request per connection.
// Records every request target and counts the body bytes it has sent.
class FaultHub {
  public:
    FaultHub() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the system picks a free one; getsockname() reads it back for
        // url(). Test processes running side by side therefore don't collide on a fixed port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(address.sin_port);
        // Started last, once the socket listens and the port is known, because the thread uses the
        // listener at once.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~FaultHub() {
        // The order matters: the acceptor must be joined before the loop below, since until then
        // it may still append to `connections_`. The listener is closed after both, when no thread
        // polls it any more.
        stop_ = true;
        acceptor_.join();
        for (auto& connection : connections_) connection.join();
        ::close(listener_);
    }
    FaultHub(const FaultHub&) = delete;
    FaultHub& operator=(const FaultHub&) = delete;

    // Has no trailing slash, so a path starting with "/" can be appended directly, and path_of()
    // can cut this prefix off a full address.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // May be called while the hub is running. A request that has already looked up its route keeps
    // its own copy, so a change affects later requests.
    void set(const std::string& path, Route route) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(route);
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Waits until `count` requests have arrived and the body bytes sent reach
    // `sent`; false after 10 seconds.
    bool wait_for(std::size_t count, std::size_t sent) {
        std::unique_lock lock(mutex_);
        // The predicate is checked under the lock that serve() and send_body() take to update the
        // counters, so progress made before this call counts too. Both numbers are totals since
        // the hub was built, not since the last wait.
        return changed_.wait_for(lock, 10s,
                                 [&] { return requests_.size() >= count && sent_ >= sent; });
    }

  private:
    void accept_loop() {
        while (!stop_) {
            pollfd fd{listener_, POLLIN, 0};
            // The 20 ms timeout bounds how long the destructor waits for this loop to see `stop_`;
            // a blocking accept would not wake for it.
            if (::poll(&fd, 1, 20) <= 0) continue;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            // The connection thread owns the descriptor and closes it once serve() returns, by
            // whichever path. CloseMidBody depends on this: the close is what cuts the transfer
            // short for the client.
            connections_.emplace_back([this, connection] {
                serve(connection);
                ::close(connection);
            });
        }
    }

    // Holds the connection open until the hub stops, the client leaves or 10
    // seconds pass (so a client that never gives up still ends its test).
    void hold(int connection) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            pollfd fd{connection, POLLIN, 0};
            if (::poll(&fd, 1, 20) > 0) {
                char byte;
                // A readable socket means either more bytes, which are dropped, or the client's
                // close, for which recv() returns 0 and the wait ends.
                if (::recv(connection, &byte, 1, MSG_DONTWAIT) <= 0) return;
            }
        }
    }

    bool send_all(int connection, std::string_view data) {
        while (!data.empty()) {
            // send() may take just part of the data, hence the loop. Without MSG_NOSIGNAL, a
            // client that hangs up mid-transfer, as a cancelled download does, would raise SIGPIPE
            // and end the whole test process.
            const ssize_t n = ::send(connection, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    bool send_body(int connection, std::string_view data) {
        if (!send_all(connection, data)) return false;
        // Taken after the sending, so a slow client doesn't block requests() or other connections.
        // The count therefore grows by whole pieces, and covers bytes handed to the socket, which
        // the client may not have read yet.
        std::lock_guard lock(mutex_);
        sent_ += data.size();
        changed_.notify_all();
        return true;
    }

    void serve(int connection) {
        std::string head;
        char buffer[4096];
        // The request head can arrive in several reads, so it is gathered up to its blank line. A
        // client that leaves earlier is not recorded.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        // The target lies between the first two spaces: in "GET /hop/1 HTTP/1.1" `start` is 4 and
        // the second space is at 10, which gives "/hop/1".
        const auto start = head.find(' ') + 1;
        const std::string path = head.substr(start, head.find(' ', start) - start);
        // Stands unless the lookup below finds a route, which makes unknown paths a 404. The route
        // is copied so that the answer can be sent without holding the lock.
        Route route{.kind = Route::Kind::NotFound};
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(path);
            if (const auto found = routes_.find(path); found != routes_.end())
                route = found->second;
            changed_.notify_all();
        }
        // Announces the full body size even when `cut` holds part of it back; that is how the
        // client can tell that bytes are missing.
        const auto ok_head = [&] {
            return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(route.body.size()) +
                   "\r\nConnection: close\r\n\r\n";
        };
        using Kind = Route::Kind;
        switch (route.kind) {
            case Kind::Serve:
                if (send_all(connection, ok_head())) send_body(connection, route.body);
                return;
            case Kind::NotFound:
                send_all(connection,
                         "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: "
                         "close\r\n\r\nnot found");
                return;
            case Kind::Redirect:
                send_all(connection, "HTTP/1.1 302 Found\r\nLocation: " + route.location +
                                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            case Kind::Drip:
                if (!send_all(connection, ok_head())) return;
                // substr() shortens the last piece: 20,000 bytes make 206 pieces of 97 and one of
                // 18. Checking `stop_` keeps the destructor from waiting for the rest of a long
                // body.
                for (std::size_t at = 0; at < route.body.size() && !stop_; at += 97) {
                    if (!send_body(connection, std::string_view(route.body).substr(at, 97))) return;
                    std::this_thread::sleep_for(2ms);
                }
                return;
            case Kind::StallHead:
                hold(connection);
                return;
            case Kind::StallBody:
            case Kind::CloseMidBody:
                if (!send_all(connection, ok_head())) return;
                if (!send_body(connection, std::string_view(route.body).substr(0, route.cut)))
                    return;
                // The two kinds differ just here: a stalled body keeps the connection open, while
                // the other returns and lets the caller close it.
                if (route.kind == Kind::StallBody) hold(connection);
                return;
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // touched by the acceptor and the destructor only
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Route> routes_;
    std::vector<std::string> requests_;
    std::size_t sent_ = 0;
};

// Repeatable bytes that differ by seed. The i * 31 term alone would repeat every 256 bytes; i /
// 251 shifts the later ones, so with seed 'a' (97) byte 0 is 97 and byte 256 is 98.
std::string patterned(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 31 + i / 251);
    return bytes;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// fails when the file is missing.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below `dir` whose extension is ".partial".
std::vector<std::string> partial_files(const fs::path& dir) {
    std::vector<std::string> found;
    // The iterator would throw on a missing directory; here that simply means there are no such
    // files.
    if (!fs::exists(dir)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.path().extension() == ".partial") found.push_back(entry.path().string());
    }
    return found;
}

// A hub serving small fixture model files in the resolve-path layout, and a
// model directory to fill from it.
class ModelFilesTest : public ::testing::Test {
  protected:
    ModelFilesTest() {
        char seed = 'a';
        for (const auto& file : kModelFiles) {
            // Sizes and bytes both differ from file to file: seed 'a' gives 3000 + 7 * 97 = 3,679
            // bytes, 'b' gives 3,686. A body stored under the wrong path would therefore show.
            content_[std::string(file.local_path)] = patterned(3000 + 7 * seed, seed);
            ++seed;
        }
        serve_all();
    }

    void serve_all() {
        for (const auto& file : kModelFiles)
            serve(file.local_path, content_[std::string(file.local_path)]);
    }
    // The hub's route for a model file, by local path.
    void route(std::string_view local_path, Route route) {
        hub_.set(path_of(local_path), std::move(route));
    }
    void serve(std::string_view local_path, std::string body) {
        content_[std::string(local_path)] = body;
        route(local_path, {.kind = Route::Kind::Serve, .body = std::move(body)});
    }
    std::string path_of(std::string_view local_path) const {
        for (const auto& file : kModelFiles) {
            // The path is taken from the address that the code under test builds, not spelled out
            // here, so the routes follow the real layout.
            if (file.local_path == local_path)
                return files().url_of(file).substr(hub_.url().size());
        }
        throw std::invalid_argument("no such model file");
    }
    // Built anew on each call, so the digests match `content_` as it is now, including bodies
    // replaced by a later serve().
    ModelFiles files() const {
        ModelDigests digests;
        for (const auto& [path, body] : content_) digests[path] = common::sha256_hex(body);
        return ModelFiles(hub_.url(), digests);
    }
    std::expected<void, std::string> ensure() {
        // Phases are kept for the latest call alone, which lets a test count those of a second
        // load by themselves.
        phases_.clear();
        return files().ensure(
            model_dir(), [this] { return active_.load(); },
            [this](std::string_view phase) { phases_.emplace_back(phase); });
    }
    // Downloads one model file with its table cap, as the loading does.
    std::expected<void, std::string> download(std::string_view local_path) {
        // The result is dereferenced unchecked, so `local_path` must be one of the table's
        // entries.
        const auto& file =
            *std::find_if(kModelFiles.begin(), kModelFiles.end(),
                          [&](const ModelFile& f) { return f.local_path == local_path; });
        return model::download(
            model_dir(), local_path, files().url_of(file),
            common::sha256_hex(content_.at(std::string(local_path))), file.size_cap,
            [this] { return active_.load(); }, [](std::string_view) {});
    }
    fs::path model_dir() const { return dir_.path() / "model"; }
    long count(std::string_view phase) const {
        return std::count(phases_.begin(), phases_.end(), phase);
    }

    test::TempDir dir_;
    FaultHub hub_;
    std::map<std::string, std::string> content_;
    // Atomic because a test may switch it off while a worker thread is asking for it through the
    // callback.
    std::atomic<bool> active_{true};
    std::vector<std::string> phases_;
};

// Pins the full addresses, revision included, of two entries that come from different
// repositories. A changed revision or path in the table has to be changed here as well.
TEST(ModelFileTable, ProductionAddressesFollowTheHubResolveLayout) {
    const auto files = ModelFiles::production();
    EXPECT_EQ(files.url_of(kModelFiles[0]),
              "https://huggingface.co/Xenova/multilingual-e5-small/resolve/"
              "761b726dd34fb83930e26aab4e9ac3899aa1fa78/onnx/model_int8.onnx");
    EXPECT_EQ(files.url_of(kModelFiles[5]),
              "https://huggingface.co/intfloat/multilingual-e5-small/resolve/"
              "614241f622f53c4eeff9890bdc4f31cfecc418b3/README.md");
}

TEST_F(ModelFilesTest, FirstLoadFetchesEveryFileAndALaterOneOnlyVerifies) {
    ASSERT_EQ(ensure(), (std::expected<void, std::string>{}));
    for (const auto& [path, body] : content_)
        EXPECT_EQ(read_file(model_dir() / path), body) << path;
    EXPECT_EQ(read_file(model_dir() / "NOTICE.txt"), notice_text());
    // One request per model file; the notice is written locally and is not among them.
    EXPECT_EQ(hub_.requests().size(), 6u);
    EXPECT_EQ(count("downloading"), 6);

    // With the notice gone and the model files intact, the second load has to restore the notice
    // without contacting the hub.
    fs::remove(model_dir() / "NOTICE.txt");
    ASSERT_EQ(ensure(), (std::expected<void, std::string>{}));
    EXPECT_EQ(hub_.requests().size(), 6u) << "a verified set makes no request";
    EXPECT_EQ(count("checking"), 6);
    EXPECT_EQ(count("downloading"), 0);
    EXPECT_EQ(read_file(model_dir() / "NOTICE.txt"), notice_text());
}

TEST_F(ModelFilesTest, OneChangedByteFetchesOnlyThatFile) {
    ASSERT_TRUE(ensure());
    auto changed = content_.at("tokenizer.json");
    // Flipping one bit keeps the file size, so a check of size alone would miss it. The stream
    // below is closed by its braces, which puts the bytes on disk before ensure() reads them.
    changed[1234] ^= 1;
    { std::ofstream(model_dir() / "tokenizer.json", std::ios::binary) << changed; }

    ASSERT_TRUE(ensure());
    const auto requests = hub_.requests();
    // Six from the first load and one for the damaged file.
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(requests.back(), path_of("tokenizer.json"));
    EXPECT_EQ(count("downloading"), 1);
    EXPECT_EQ(read_file(model_dir() / "tokenizer.json"), content_.at("tokenizer.json"));
}

TEST_F(ModelFilesTest, AFailureStopsTheSequenceBeforeTheFollowingFiles) {
    route("tokenizer.json", {.kind = Route::Kind::NotFound});
    EXPECT_EQ(ensure(), std::unexpected("The requested URL returned error: 404"));
    // The tokenizer comes second in the table, so exactly two requests are expected. The file
    // fetched before the failure stays, and the notice is not written for an incomplete set.
    EXPECT_EQ(hub_.requests(),
              (std::vector{path_of("onnx/model_int8.onnx"), path_of("tokenizer.json")}));
    EXPECT_TRUE(fs::exists(model_dir() / "onnx/model_int8.onnx"));
    EXPECT_FALSE(fs::exists(model_dir() / "tokenizer.json"));
    EXPECT_FALSE(fs::exists(model_dir() / "NOTICE.txt"));
    EXPECT_EQ(partial_files(model_dir()), std::vector<std::string>{});
}

TEST_F(ModelFilesTest, SwitchedOffBeforehandTouchesNothing) {
    active_ = false;
    EXPECT_EQ(ensure(), std::unexpected(std::string(kSearchDisabled)));
    EXPECT_TRUE(hub_.requests().empty());
    // Even the directory is not created when search is off from the start.
    EXPECT_FALSE(fs::exists(model_dir()));
}

// One download of config.json (cap 65,536) against a hub behaving badly or
// oddly. Whatever happens, no temporary file stays, and the final path holds
// either the verified file or what it held before ("old").
struct FetchCase {
    std::string name;
    std::size_t size = 1000;  // of the expected file
    Route::Kind kind = Route::Kind::Serve;
    // What the hub serves instead of the expected bytes, when set.
    std::optional<std::string> served{};
    // Body bytes the hub sends before it breaks off, copied into the route.
    std::size_t cut = 0;
    std::string redirects{};  // "chain": three hops, "loop": endless
    bool leftover_partial = false;
    std::optional<std::string> error{};  // the exact text, or its beginning with `prefix`
    bool prefix = false;
};

void PrintTo(const FetchCase& c, std::ostream* out) { *out << c.name; }

class ModelFileFetch : public ModelFilesTest, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(ModelFileFetch, EndsVerifiedOrWithItsTextAndNoTemporaryFile) {
    const auto& c = GetParam();
    const std::string expected = patterned(c.size, 'c');
    // Must come before the hub_.set() calls below: it records the expected bytes, from which
    // download() takes the digest, and also installs a good route, which those calls then replace.
    serve("config.json", expected);
    const std::string path = path_of("config.json");
    Route route{.kind = c.kind, .body = c.served.value_or(expected), .cut = c.cut};
    if (c.redirects == "chain") {
        // Three redirects lead to the real answer, and they mix a Location holding just a path
        // with one holding a full address, so both forms have to be followed.
        hub_.set(path, {.kind = Route::Kind::Redirect, .location = "/hop/1"});
        hub_.set("/hop/1", {.kind = Route::Kind::Redirect, .location = hub_.url() + "/hop/2"});
        hub_.set("/hop/2", {.kind = Route::Kind::Redirect, .location = "/hop/3"});
        hub_.set("/hop/3", route);
    } else if (c.redirects == "loop") {
        hub_.set(path, {.kind = Route::Kind::Redirect, .location = path});
    } else {
        hub_.set(path, route);
    }
    // The old file is put in place first, so that a success must replace it and a failure must
    // leave it untouched.
    fs::create_directories(model_dir());
    { std::ofstream(model_dir() / "config.json") << "old"; }
    // The temporary file carries the target's name with the extension replaced: config.json
    // becomes config.partial. Remains of an earlier run must neither end up in the result nor stay
    // behind.
    if (c.leftover_partial) {
        std::ofstream(model_dir() / "config.partial") << "torn remains";
    }

    const auto done = download("config.json");

    if (c.error) {
        ASSERT_FALSE(done);
        if (c.prefix)
            EXPECT_TRUE(done.error().starts_with(*c.error)) << done.error();
        else
            EXPECT_EQ(done.error(), *c.error);
        EXPECT_EQ(read_file(model_dir() / "config.json"), "old");
    } else {
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(read_file(model_dir() / "config.json"), expected);
    }
    EXPECT_EQ(partial_files(model_dir()), std::vector<std::string>{});
}

// The size cases sit on both sides of the limit: 65,536 bytes pass and 65,537 fail. In
// ClosedMidBody 1,000 bytes are announced and 400 sent, hence "600 bytes remaining". The names
// become part of the test names, so they have to be letters and digits without spaces.
INSTANTIATE_TEST_SUITE_P(
    Hub, ModelFileFetch,
    ::testing::Values(
        FetchCase{.name = "AtTheCap", .size = 65'536},
        FetchCase{.name = "OneByteOverTheCap",
                  .size = 65'537,
                  .error = "Model download exceeded expected size for config.json"},
        FetchCase{.name = "NotFound",
                  .kind = Route::Kind::NotFound,
                  .error = "The requested URL returned error: 404"},
        FetchCase{.name = "WrongBytes",
                  .served = patterned(1000, 'x'),
                  .error = "Checksum mismatch for config.json"},
        FetchCase{.name = "EmptyBody", .served = "", .error = "Checksum mismatch for config.json"},
        FetchCase{.name = "SlowDrip", .size = 20'000, .kind = Route::Kind::Drip},
        FetchCase{.name = "RedirectChain", .redirects = "chain"},
        FetchCase{.name = "RedirectLoop",
                  .redirects = "loop",
                  .error = "Maximum (10) redirects followed"},
        FetchCase{.name = "ClosedMidBody",
                  .kind = Route::Kind::CloseMidBody,
                  .cut = 400,
                  .error = "transfer closed with 600 bytes remaining to read"},
        FetchCase{.name = "LeftoverPartial", .leftover_partial = true}),
    [](const auto& info) { return info.param.name; });

// Switching search off while the hub holds the transfer open, before the
// response head or in the middle of the body.
struct SwitchOffCase {
    std::string name;
    Route::Kind kind;
    std::size_t sent;  // body bytes the hub has sent when search is switched off
};

void PrintTo(const SwitchOffCase& c, std::ostream* out) { *out << c.name; }

class ModelFileSwitchOff : public ModelFilesTest,
                           public ::testing::WithParamInterface<SwitchOffCase> {};

TEST_P(ModelFileSwitchOff, EndsPromptlyWithoutATemporaryFile) {
    const auto& c = GetParam();
    const std::string body = patterned(100'000, 'm');
    serve("onnx/model_int8.onnx", body);
    // Replaces the good route that serve() has just set, while the digest still belongs to the
    // full body. This file is first in the table, so ensure() stalls on its first request.
    route("onnx/model_int8.onnx", {.kind = c.kind, .body = body, .cut = c.sent});

    std::expected<void, std::string> done;
    // Read while the worker runs, so it is atomic; `done` is plain because it is read after
    // join().
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        done = ensure();
        finished = true;
    });
    ASSERT_TRUE(hub_.wait_for(1, c.sent));
    // The body bytes sent have reached the temporary file.
    const auto partial = model_dir() / "onnx/model_int8.partial";
    // Polls for up to 5 seconds (500 times 10 ms), as bytes sent by the hub may still be on their
    // way to the disk.
    for (int i = 0; i < 500 && (!fs::exists(partial) || fs::file_size(partial) < c.sent); ++i)
        std::this_thread::sleep_for(10ms);
    // Shows that ensure() is still inside the transfer, so what ends it afterwards is the switch
    // and not a failure before it.
    EXPECT_FALSE(finished);

    const auto off = std::chrono::steady_clock::now();
    active_ = false;
    worker.join();
    const auto took = std::chrono::steady_clock::now() - off;

    EXPECT_EQ(done, std::unexpected(std::string(kSearchDisabled)));
    // The hub would hold the connection for up to 10 seconds, so ending this soon means the client
    // noticed the switch without waiting for data or a close.
    EXPECT_LT(took, 200ms);
    EXPECT_EQ(partial_files(model_dir()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(model_dir() / "onnx/model_int8.onnx"));
}

INSTANTIATE_TEST_SUITE_P(
    Hub, ModelFileSwitchOff,
    ::testing::Values(SwitchOffCase{"WaitingForTheHead", Route::Kind::StallHead, 0},
                      SwitchOffCase{"MidBody", Route::Kind::StallBody, 40'000}),
    [](const auto& info) { return info.param.name; });

TEST(ModelFileVerification, HoldsOnlyForAReadableFileWithTheDigest) {
    test::TempDir dir;
    dir.write("file", "content");
    const auto digest = common::sha256_hex("content");
    EXPECT_TRUE(model::verified(dir.path() / "file", digest));
    EXPECT_FALSE(model::verified(dir.path() / "file", common::sha256_hex("other")));
    // A digest one character short must not pass as a match of its beginning.
    EXPECT_FALSE(model::verified(dir.path() / "file", digest.substr(0, 63)));
    EXPECT_FALSE(model::verified(dir.path() / "missing", digest));
    EXPECT_FALSE(model::verified(dir.path(), digest)) << "a directory cannot be read";
}

}  // namespace
}  // namespace tw::desktop::semantic_search
