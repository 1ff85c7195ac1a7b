/*
 * Drives the desktop router with in-memory spaces and checks who is let in, which route answers
 * and what the answer carries. `Space` wires files, client bundle, authoriser and both states into
 * one handler, and most tests call that handler directly with a built request. The route table
 * test swaps the real handlers for numbered probes, so it can check each row's guard, body limit
 * and method refusal without running the row's own work. The last test puts the same handler
 * behind a real socket to see chunk framing, connection reuse and shutdown.
 */
#include "desktop-services/http_server/router.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "desktop-services/app_builder.hpp"
#include "desktop-services/http_server/authorizer.hpp"
#include "desktop-services/http_server/revalidation.hpp"
#include "desktop-services/http_server/sync.hpp"
#include "desktop-services/identity.hpp"
#include "server/async/channels.hpp"
#include "server/async/runtime.hpp"
#include "server/fs_guard.hpp"
#include "server/http/server.hpp"
#include "support/memory_space.hpp"
#include "support/resource_tree.hpp"
#include "support/run_task.hpp"

namespace tw::desktop::http_server {
namespace {

using namespace std::chrono_literals;
using server::http::Handler;
using server::http::Request;
using server::http::Response;

// Defined ahead of the signed URLs and header constants below, which are built during static
// initialisation in the order of this file.
const std::string kToken = "0123456789abcdef0123456789abcdef";
// The port is part of the cookie name, so the cookie accepted here is `tw-auth-4321`.
constexpr std::uint16_t kPort = 4321;
// A fixed clock for the authoriser, so that the expiry cases do not depend on when the tests run.
constexpr std::uint64_t kNow = 1'800'000'000;

// The bytes run 3, 4, 5 and so on. Distinct values make a key that is shifted or cut short give a
// different signature.
AppAuthorizer::Key test_key() {
    AppAuthorizer::Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i + 3);
    return key;
}

// Builds the signature independently of the authoriser. The signed text is the method, the path
// and the expiry on separate lines, for example `GET`, `/.fs/a.md`, `1800000000`; the query itself
// is not part of it.
std::string signature(std::string_view path, std::uint64_t expiry) {
    auto key = test_key();
    std::string message = "GET\n" + std::string(path) + "\n" + std::to_string(expiry);
    // Sized for the largest digest; HMAC reports the length it used in `len`, which is 32 for
    // SHA-256 and gives 64 hex digits.
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        // Two hex digits and the terminating zero. `%02x` keeps the leading zero, so byte 0x0a
        // becomes `0a` and not `a`.
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", mac[i]);
        hex += buf;
    }
    return hex;
}

// A runtime that reports itself ready without a window, which is what lets `/.runtime/ready`
// answer 200 in these tests.
class ReadyRuntime final : public server::runtime::RuntimeBackend {
  public:
    server::runtime::RuntimeResult<server::runtime::Json> eval_global(
        std::string_view, std::string_view, std::chrono::milliseconds) override {
        return server::runtime::Json();
    }
    server::runtime::RuntimeResult<std::vector<server::runtime::LogEntry>> logs(
        std::size_t, std::optional<std::int64_t>) override {
        return std::vector<server::runtime::LogEntry>{};
    }
    bool ready() override { return true; }
};

// One desktop space in memory: its pages, its client bundle, both states and
// the router over them.
struct Space {
    // The members' default initialisers have run by now, so `files`, `bundle`, `shutdown` and the
    // queues can be filled and shared here. The tests keep these handles to change content or
    // watch effects after the router is built.
    explicit Space(std::string token = kToken, bool synced = false) {
        files->put("a.md", "# A");
        files->put("My Page.md", "# Mine");
        bundle->put(".client/index.html", "<html>{{ title }}</html>");
        bundle->put(".client/app.js", "version-1");

        // The clock is passed in as a function; returning `kNow` makes an expiry of `kNow` the
        // last one still valid.
        authorizer = std::make_shared<AppAuthorizer>(
            token, test_key(), [] { return std::optional<std::uint64_t>(kNow); });
        authorizer->set_port(kPort);

        server::ServerState fields;
        fields.space = files;
        fields.bundle = bundle;
        fields.runtime = std::make_shared<ReadyRuntime>();
        fields.fs_events = std::make_shared<server::async::BroadcastChannel<server::FsEvent>>(
            server::kFsEventCapacity);
        fields.shutdown = shutdown->subscribe();
        fields.fs_guard = std::make_shared<server::FsGuard>();
        fields.identity = std::make_shared<AppIdentity>("", "");
        // The dereference relies on the state being built successfully, which the fixed fields
        // above provide for.
        state = *make_desktop_server_state(std::move(fields), authorizer);

        auto app_state = std::make_shared<SpaceAppState>();
        app_state->space_key = "/spaces/notes";
        app_state->authorizer = authorizer;
        app_state->runtime = state->runtime;
        // Only the sending end moves into the state. The receiving end stays in `new_windows`,
        // where a test can take out what a request queued.
        app_state->new_window_tx = std::move(new_windows.sender);
        app_state->shutdown_rx = shutdown->subscribe();
        // Without sync both pointers stay null, and the routes must still work: the file read of
        // `local` and the status stream below use such a space.
        if (synced) {
            app_state->sync_diagnostics = desktop::sync::SyncDiagnostics::create("id", nullptr);
            app_state->dirty_queue = dirty;
        }
        app = app_state;
        // Comes last, since the router takes both finished states.
        handler = build_router(state, app);
    }

    // Runs the handler's task to its end before returning, so the local `request` outlives the
    // coroutine that reads from it.
    Response call(std::string method, std::string target,
                  std::vector<std::pair<std::string, std::string>> headers = {},
                  std::string body = {}) const {
        Request request = Request::make(std::move(method), std::move(target), std::move(body));
        for (const auto& [name, value] : headers) request.headers.add(name, value);
        return test::run_task(handler(request));
    }

    std::shared_ptr<test::MemorySpace> files = std::make_shared<test::MemorySpace>();
    std::shared_ptr<test::MemorySpace> bundle = std::make_shared<test::MemorySpace>();
    std::shared_ptr<server::async::ShutdownSignal> shutdown =
        std::make_shared<server::async::ShutdownSignal>();
    server::async::Queue<std::string> new_windows =
        server::async::make_bounded_queue<std::string>(16);
    std::shared_ptr<desktop::sync::DirtyQueue> dirty =
        std::make_shared<desktop::sync::DirtyQueue>();
    std::shared_ptr<AppAuthorizer> authorizer;
    std::shared_ptr<const server::ServerState> state;
    std::shared_ptr<const SpaceAppState> app;
    Handler handler;
};

const std::pair<std::string, std::string> kBearer{"Authorization", "Bearer " + kToken};
const std::pair<std::string, std::string> kJson{"Content-Type", "application/json"};
// A search query padded with white space to `size` bytes.
std::string query_of_size(std::size_t size) {
    // This text is 13 bytes long, and JSON allows white space after the value. A size of 16384
    // therefore adds 16371 spaces and the query stays valid; a size below 13 would cut it.
    std::string body = R"({"query":"x"})";
    body.resize(size, ' ');
    return body;
}

// `token` is what the server is configured with, not what the request sends; the request's
// credential is in `headers`.
struct AuthCase {
    const char* name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string token = kToken;
    std::string body = {};
};

// Each case gets a fresh `Space`, so nothing queued or changed by one row can affect another.
class DesktopRouteAccess : public testing::TestWithParam<AuthCase> {};

TEST_P(DesktopRouteAccess, Answers) {
    const auto& c = GetParam();
    Space space(c.token);
    Response response = space.call(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(response.status, c.status) << response.body;
    // The desktop routes refuse with an empty body (the file API has its own).
    if ((c.status == 401 || c.status == 405) && !c.target.starts_with("/.fs")) {
        EXPECT_TRUE(response.body.empty());
    }
}

// The expiry equals the authoriser's clock, the last moment at which the link still works.
const std::string kSigned =
    "/.fs/a.md?exp=" + std::to_string(kNow) + "&sig=" + signature("/.fs/a.md", kNow);
// Signed correctly for its own expiry, one second in the past, so the 401 can come only from the
// time check and not from a bad signature.
const std::string kExpired =
    "/.fs/a.md?exp=" + std::to_string(kNow - 1) + "&sig=" + signature("/.fs/a.md", kNow - 1);

// Authorisation comes before the method and body checks: without a credential a wrong method gives
// 401 rather than 405, and an oversized query 401 rather than 413. The cookie value is
// percent-decoded, `%30` being the digit 0. An empty configured token must not match an empty
// bearer, or a space without a token would admit everyone. The size limit is tried at 16384 bytes
// and at one more. A signature opens a file path but not a desktop route, even when it is computed
// correctly for that route.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopRouteAccess,
    testing::Values(
        AuthCase{"NoCredential", "GET", "/.runtime/ready", {}, 401},
        AuthCase{"Bearer", "GET", "/.runtime/ready", {kBearer}, 200},
        AuthCase{"WrongBearer",
                 "GET",
                 "/.runtime/ready",
                 {{"Authorization", "Bearer " + std::string(32, 'x')}},
                 401},
        AuthCase{
            "Cookie", "GET", "/.runtime/ready", {{"Cookie", "a=b; tw-auth-4321=" + kToken}}, 200},
        AuthCase{"PercentEncodedCookie",
                 "GET",
                 "/.runtime/ready",
                 {{"Cookie", "tw-auth-4321=%30123456789abcdef0123456789abcdef"}},
                 200},
        AuthCase{"CookieOfAnotherPort",
                 "GET",
                 "/.runtime/ready",
                 {{"Cookie", "tw-auth-4322=" + kToken}},
                 401},
        AuthCase{"EmptyTokenDeniesEverything",
                 "GET",
                 "/.runtime/ready",
                 {{"Authorization", "Bearer "}},
                 401,
                 ""},
        AuthCase{"WrongMethodAdmitted", "GET", "/.new-window", {kBearer}, 405},
        AuthCase{"WrongMethodDenied", "GET", "/.new-window", {}, 401},
        AuthCase{"PutOnSyncStatus", "PUT", "/.sync-status", {kBearer}, 405},
        // A probe by HEAD runs none of a GET's work (the readiness check
        // would ask the window to evaluate a script).
        AuthCase{"HeadOfRuntimeReady", "HEAD", "/.runtime/ready", {kBearer}, 405},
        AuthCase{"HeadOfSyncStatus", "HEAD", "/.sync-status", {kBearer}, 405},
        AuthCase{"HeadDenied", "HEAD", "/.runtime/ready", {}, 401},
        AuthCase{"SearchStatus", "GET", "/.app-search/status", {kBearer}, 200},
        AuthCase{"SearchStatusDenied", "GET", "/.app-search/status", {}, 401},
        // Search is off in these tests: a query that reaches the service is
        // refused with 503.
        AuthCase{"QueryAtTheLimitReachesTheHandler",
                 "POST",
                 "/.app-search/query",
                 {kBearer, kJson},
                 503,
                 kToken,
                 query_of_size(16384)},
        AuthCase{"QueryOverTheLimit",
                 "POST",
                 "/.app-search/query",
                 {kBearer, kJson},
                 413,
                 kToken,
                 query_of_size(16385)},
        AuthCase{"QueryDeniedBeforeItsBodyIsRead",
                 "POST",
                 "/.app-search/query",
                 {},
                 401,
                 kToken,
                 std::string(16385, ' ')},
        AuthCase{"NewWindowHasNoBodyLimit",
                 "POST",
                 "/.new-window",
                 {kBearer},
                 200,
                 kToken,
                 std::string(100000, 'p')},
        // The space server's routes behind the same authoriser.
        AuthCase{"SignedFileUrl", "GET", kSigned, {}, 200},
        AuthCase{"ExpiredFileUrl", "GET", kExpired, {}, 401},
        AuthCase{"SignatureOnADesktopRoute",
                 "GET",
                 "/.runtime/ready?exp=" + std::to_string(kNow) +
                     "&sig=" + signature("/.runtime/ready", kNow),
                 {},
                 401},
        AuthCase{"FileWithBearer", "GET", "/.fs/a.md", {kBearer}, 200},
        AuthCase{"PageWithoutCredential", "GET", "/a", {}, 200},
        AuthCase{
            "UnknownDotPathGoesToTheSpaceServer", "GET", "/.brisel/assets/a/b", {kBearer}, 200}),
    [](const auto& info) { return std::string(info.param.name); });

// An asset's address contains the hash of its content, so it can be cached for a year and needs no
// ETag. The old address must then fail with 404: serving new content under it would be cached as
// if it were the old.
TEST(DesktopRouter, ServesAssetsWithTheirImmutableHeadersAndRefusesAnOutdatedHash) {
    const auto& resources = test::configured_resources();
    const auto* asset = resources.assets.find_by_name("semantic-search.js");
    // Stops the test if the configured resources lack the script, since `asset` is dereferenced
    // below.
    ASSERT_NE(asset, nullptr);
    Space space;
    for (int i = 0; i < 2; ++i) {  // identical on every request
        Response response = space.call("GET", asset->url, {kBearer});
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "export {}");
        EXPECT_EQ(response.headers.get("Content-Type"), "text/javascript; charset=utf-8");
        EXPECT_EQ(response.headers.get("Cache-Control"), "private, max-age=31536000, immutable");
        EXPECT_EQ(response.headers.get("X-Content-Type-Options"), "nosniff");
        EXPECT_FALSE(response.headers.contains("ETag"));
    }
    // Well formed, with 64 digits like a real hash, so the refusal is due to the value and not to
    // the shape of the path.
    std::string outdated = "/.brisel/assets/semantic-search." + std::string(64, '0') + ".js";
    Response stale = space.call("GET", outdated, {kBearer});
    EXPECT_EQ(stale.status, 404);
    EXPECT_TRUE(stale.body.empty());
    // Assets need the credential as well, although their addresses are hard to guess.
    EXPECT_EQ(space.call("GET", asset->url).status, 401);
}

// A tag is derived from the body itself, so a matching If-None-Match gives an empty 304 and an
// edit shows up at once.
TEST(DesktopRouter, RevalidatesClientFilesAndPagesByTheirContent) {
    Space space;
    Response first = space.call("GET", "/.client/app.js", {kBearer});
    ASSERT_EQ(first.status, 200);
    // Copied into a string of its own, because the tag is sent again in later requests.
    const std::string tag(*first.headers.get("ETag"));
    EXPECT_EQ(tag, body_tag("version-1"));

    Response again = space.call("GET", "/.client/app.js", {kBearer, {"If-None-Match", tag}});
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());

    // A tag built from the length alone would not change here and would wrongly give 304.
    space.bundle->put(".client/app.js", "version-2");  // same length
    Response edited = space.call("GET", "/.client/app.js", {kBearer, {"If-None-Match", tag}});
    EXPECT_EQ(edited.status, 200);
    EXPECT_EQ(edited.body, "version-2");
    EXPECT_EQ(edited.headers.get("ETag"), body_tag("version-2"));

    Response page = space.call("GET", "/a");
    EXPECT_EQ(page.status, 200);
    // Must hold before the value is dereferenced in the next request.
    ASSERT_TRUE(page.headers.get("ETag"));
    EXPECT_EQ(
        space.call("GET", "/a", {{"If-None-Match", std::string(*page.headers.get("ETag"))}}).status,
        304);

    // The file API keeps its own content-hash tags.
    Response file = space.call("GET", "/.fs/a.md", {kBearer});
    EXPECT_EQ(file.status, 200);
    // The tag differs from `body_tag` of the same text, so the revalidation step has not replaced
    // the one set by the file API.
    EXPECT_NE(file.headers.get("ETag"), body_tag("# A"));
}

// A read marks its file when it is authorised, names a file and carries the observing header. The
// first three requests each lack one of these: the header, a file name (a folder listing) and the
// credential, so the queue stays empty.
TEST(DesktopRouter, ObservedFileReadsReachTheDirtyQueue) {
    Space synced(kToken, true);
    const std::pair<std::string, std::string> meta{"X-Get-Meta", "true"};
    const std::pair<std::string, std::string> observing{"x-observing", "1"};
    EXPECT_EQ(synced.call("GET", "/.fs/a.md", {kBearer, meta}).status, 200);
    EXPECT_EQ(synced.call("GET", "/.fs/", {kBearer, meta, observing}).status, 200);
    EXPECT_EQ(synced.call("GET", "/.fs/a.md", {meta, observing}).status, 401);
    EXPECT_TRUE(synced.dirty->pending().empty());

    EXPECT_EQ(synced.call("GET", "/.fs/My%20Page.md", {kBearer, meta, observing}).status, 200);
    // Marked before the file API answers, whatever it answers.
    EXPECT_EQ(synced.call("GET", "/.fs/gone.md", {kBearer, meta, observing}).status, 404);
    // Queued names are decoded, `My%20Page.md` becoming `My Page.md`, and stand in the order of
    // the requests. The missing file is listed too.
    EXPECT_EQ(synced.dirty->pending(), (std::vector<std::string>{"My Page.md", "gone.md"}));

    Space local;  // no sync: nothing to report to, the read still works
    EXPECT_EQ(local.call("GET", "/.fs/a.md", {kBearer, meta, observing}).status, 200);
}

// ---- Every row of the desktop route table --------------------------------------

// The stand-in of row I: reads the body (so the row's limit shows) and
// answers 200 naming its row, with a body long enough to be compressed.
template <std::size_t I>
server::http::Task<Response> probe(std::shared_ptr<const SpaceAppState>, Request& request) {
    // The limit of a row takes effect while the body is read, so a probe that ignored the body
    // would answer 200 to any size.
    auto body = co_await request.read_body();
    if (!body) co_return server::http::body_error_response(body.error());
    Response response = Response::text(200, std::string(64, 'r'));
    // The row number is a template argument, so it needs no captured state and each probe remains
    // an ordinary function.
    response.headers.set("X-Row", std::to_string(I));
    co_return response;
}

// Expands to one probe per index: for 0, 1, 2 it yields `probe<0>`, `probe<1>`, `probe<2>`, so
// position and number agree.
template <std::size_t... I>
constexpr std::array<AppHandler, sizeof...(I)> probes(std::index_sequence<I...>) {
    return {&probe<I>...};
}
// An upper bound on the number of rows that can be tested; the table test asserts that the routes
// fit, and a longer table needs a larger number here.
constexpr auto kProbes = probes(std::make_index_sequence<32>{});

// A request path that a pattern takes.
std::string concrete(std::string_view pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern[i] != '{') {
            out += pattern[i++];
            continue;
        }
        out += "x7.js";
        i = pattern.find('}', i) + 1;
    }
    return out;
}

// Walks the real table, so a route added later is covered without editing this test. The real
// patterns, methods and limits are kept and only the handlers are exchanged.
TEST(DesktopRouteTable, EveryRowIsReachableGuardedBoundedAndAnswersOtherMethods405) {
    Space space;
    std::span<const DesktopRoute> table = route_table();
    ASSERT_LE(table.size(), kProbes.size());
    std::vector<DesktopRoute> rows(table.begin(), table.end());
    // Works on the copy in `rows`; the shared table stays as it is.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].handler = kProbes[i];
    Handler handler = build_router(space.state, space.app, rows);
    auto call = [&](std::string method, const std::string& target, bool admitted,
                    std::string body = {}) {
        Request request = Request::make(std::move(method), target, std::move(body));
        if (admitted) request.headers.add(kBearer.first, kBearer.second);
        // Offers gzip on all calls, so a missing Content-Encoding in the answer means that
        // compression was withheld and not that nobody asked for it.
        request.headers.add("Accept-Encoding", "gzip");
        return test::run_task(handler(request));
    };

    for (std::size_t i = 0; i < rows.size(); ++i) {
        const DesktopRoute& row = rows[i];
        const std::string method(row.method);
        const std::string target = concrete(row.pattern);
        SCOPED_TRACE(method + " " + target);

        Response reached = call(method, target, true);
        EXPECT_EQ(reached.status, 200);
        // The number proves that this row answered and that no earlier pattern took the path
        // first.
        EXPECT_EQ(reached.headers.get("X-Row"), std::to_string(i));
        EXPECT_FALSE(reached.headers.contains("Content-Encoding"));  // never compressed

        Response denied = call(method, target, false);
        EXPECT_EQ(denied.status, 401);
        EXPECT_TRUE(denied.body.empty());

        // No limit: a body larger than any limit of either table passes.
        const std::uint64_t limit = row.body_limit.value_or(8388608 + 1);
        // Exactly the limit must pass and one byte more must not, which pins the comparison to
        // "greater than".
        EXPECT_EQ(call(method, target, true, std::string(limit, 'b')).status, 200);
        if (row.body_limit) {
            EXPECT_EQ(call(method, target, true, std::string(limit + 1, 'b')).status, 413);
        }

        // HEAD is in the list, so a GET row has to refuse it instead of answering it as a GET
        // without a body. The method of the row itself is skipped.
        for (const char* other : {"PATCH", "HEAD", "GET", "POST"}) {
            if (other == row.method) continue;
            Response refused = call(other, target, true);
            EXPECT_EQ(refused.status, 405) << other;
            EXPECT_EQ(refused.headers.get("Allow"), row.method) << other;
            EXPECT_TRUE(refused.body.empty()) << other;
            // Without the credential the same wrong method gives 401, so a stranger cannot learn
            // from a 405 which routes exist.
            EXPECT_EQ(call(other, target, false).status, 401) << other;
        }
    }
}

// ---- Through a real listener --------------------------------------------------

class Client {
  public:
    // A small blocking client that shows the raw bytes, since an HTTP library would hide the chunk
    // framing under test.
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Limits a receive to 30 seconds, so a frame that fails to arrive ends in a failed check
        // and not in a hanging test.
        timeval tv{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(fd_); }
    // The object owns its socket, and a copy would close the same descriptor twice.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    void send(const std::string& data) {
        // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would otherwise end the
        // whole test program.
        ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(data.size()));
    }
    // Everything up to and including `marker`; empty when the connection
    // ended or timed out first.
    std::string read_until(std::string_view marker) {
        for (;;) {
            if (auto at = buffer_.find(marker); at != std::string::npos) {
                std::string out = buffer_.substr(0, at + marker.size());
                // Bytes after the marker stay in the buffer for the next call. A single receive
                // may bring the response head and the first chunk together, and dropping the rest
                // would lose that chunk.
                buffer_.erase(0, at + marker.size());
                return out;
            }
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

// Wraps a frame as one HTTP chunk: its length in hex, a line break, the data, a line break. A
// frame of 26 bytes starts with `1a`.
std::string chunk_of(const std::string& frame) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", frame.size());
    return std::string(size) + "\r\n" + frame + "\r\n";
}

// Both requests use one connection, so the second also shows that the server kept it open after
// the first.
TEST(DesktopRouterOverLoopback, NewWindowReachesTheQueueAndSyncStatusFramesAreChunks) {
    // Declared first and so destroyed last, after the server that runs on it and the space its
    // handler uses.
    server::async::Runtime runtime({.workers = 2, .blocking_threads = 2});
    Space space;
    // Port 0 lets the system pick a free one, which `http->port()` reports. It differs from the
    // authoriser's port, so the test uses the bearer header and not the cookie.
    auto listener = server::http::Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error();
    auto http =
        std::make_unique<server::http::HttpServer>(runtime, std::move(*listener), space.handler);
    const std::string auth = "Authorization: Bearer " + kToken + "\r\n";

    Client client(http->port());
    ASSERT_TRUE(client.connected());
    client.send("POST /.new-window HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                "Content-Length: 10\r\n\r\nNotes/Page");
    EXPECT_TRUE(client.read_until("\r\n\r\n").starts_with("HTTP/1.1 200"));
    // The queued name is taken from the receiving end that `Space` kept, which proves that the
    // body passed from the socket to the application's queue.
    auto opened = test::run_task(space.new_windows.receiver.receive());
    EXPECT_EQ(opened, "Notes/Page");

    client.send("GET /.sync-status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n");
    std::string head = client.read_until("\r\n\r\n");
    // This also shows that the first answer left no body behind, as leftover bytes would come
    // before this status line.
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << head;
    const std::string frame = sync::snapshot_event({});
    // The exact comparison means that the snapshot is the first thing in the body and fills one
    // chunk by itself.
    EXPECT_EQ(client.read_until(frame + "\r\n"), chunk_of(frame));

    // Shutting the space down ends the stream with the last chunk.
    space.shutdown->send({});
    // A zero-length chunk marks a proper end; a dropped connection would leave the result empty.
    EXPECT_EQ(client.read_until("0\r\n\r\n"), "0\r\n\r\n");
    http->shutdown();
    EXPECT_TRUE(http->wait_for(30s));
}

}  // namespace
}  // namespace tw::desktop::http_server
