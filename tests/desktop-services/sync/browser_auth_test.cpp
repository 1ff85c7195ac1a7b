/*
 * Exercises the browser sign-in helpers: parsing the loopback callback, waiting for it, building
 * the page shown to the user, judging token answers, renewing a token, and making PKCE and state
 * values. Pure functions are checked through tables of input and exact result. The loopback wait
 * runs on its own thread in CallbackWait while raw sockets talk to it from the test thread, and
 * the result crosses back through a promise. Renewal is checked against scripted HTTP servers that
 * record what they were sent. Failures are compared as the very texts a user would read, so a
 * changed wording shows up here as a failing test.
 */
#include "desktop-services/sync/browser_auth.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "desktop-services/sync/callback_font.hpp"
#include "server-common/crypto.hpp"
#include "server/auth/codes.hpp"
#include "support/scripted_http_server.hpp"

namespace tw::desktop::sync::browser_auth {
namespace {

using Outcome = std::expected<std::string, std::string>;
using test::RecordedRequest;
using test::ScriptedHttpServer;

// Pinned word for word. The callback parser returns it as the error, and the wrong_state row of
// the loopback tests also expects it as the message on the page.
constexpr std::string_view kMismatch = "Sign-in failed: the response did not match this request";

// Whole seconds of the wall clock since the Unix epoch, the scale on which expiresAt is checked.
// The tests read it before and after a call and accept the range between the two.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// ---- The callback's request line ----------------------------------------------

struct CallbackCase {
    // Becomes part of the test's name, so it must be unique in its table and hold only ASCII
    // letters, digits and underscores, as GoogleTest demands.
    const char* name;
    // The raw first line of the request. It may still carry its line ending: the "code" row ends
    // in CR LF, most others have none, and both forms parse alike.
    std::string line;
    std::string state;  // expected by the sign-in
    Outcome outcome;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it, a failing row would be shown as a dump of the struct's bytes.
void PrintTo(const CallbackCase& c, std::ostream* os) { *os << c.name; }

class ParseCallback : public testing::TestWithParam<CallbackCase> {};

TEST_P(ParseCallback, GivesTheCodeOrTheUsersFailureText) {
    // Comparing the whole expected checks both which side is set and its content, so a right text
    // on the wrong side still fails.
    EXPECT_EQ(parse_callback(GetParam().line, GetParam().state), GetParam().outcome);
}

// Builds the error side of an Outcome. A plain string converts to the success side, so in the
// tables "abc" means a code was returned and failure("abc") means the sign-in failed. The
// empty_code row relies on this: its "" is a successful, empty code.
Outcome failure(std::string_view text) { return std::unexpected(std::string(text)); }

// The rows fix an order of judgement: state first, then error, then code. An error without a state
// is therefore a mismatch, and an error next to a code wins. Only values are decoded, never keys:
// in percent_decoded, s%311 becomes s11 because %31 is the digit 1, while st%61te is not taken for
// state. In invalid_utf8_replaced, %FF and the unfinished %C3 each become U+FFFD, bytes EF BF BD.
// The expected literal is split before the b, which would otherwise be read as another hex digit
// of \xBD.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseCallback,
    testing::Values(
        CallbackCase{"code", "GET /cb?code=abc&state=s1 HTTP/1.1\r\n", "s1", "abc"},
        CallbackCase{"other_state", "GET /cb?code=abc&state=s1 HTTP/1.1", "s2", failure(kMismatch)},
        CallbackCase{"state_prefix_only", "GET /cb?code=abc&state=s HTTP/1.1", "s1",
                     failure(kMismatch)},
        CallbackCase{"state_checked_before_error", "GET /cb?error=access_denied HTTP/1.1", "s1",
                     failure(kMismatch)},
        CallbackCase{"cancelled", "GET /cb?error=access_denied&state=s1 HTTP/1.1", "s1",
                     failure("Sign-in cancelled")},
        CallbackCase{"other_error", "GET /cb?error=server_error&state=s1 HTTP/1.1", "s1",
                     failure("Sign-in failed: server_error")},
        CallbackCase{"error_beats_code", "GET /cb?code=abc&error=server_error&state=s1 HTTP/1.1",
                     "s1", failure("Sign-in failed: server_error")},
        CallbackCase{"description_ignored",
                     "GET /cb?error=e&error_description=long%20text&state=s1 HTTP/1.1", "s1",
                     failure("Sign-in failed: e")},
        CallbackCase{"no_code", "GET /cb?state=s1 HTTP/1.1", "s1",
                     failure("Sign-in failed: no authorization code returned")},
        CallbackCase{"no_query", "GET /cb HTTP/1.1", "", failure(kMismatch)},
        CallbackCase{"empty_code", "GET /cb?code=&state=s1 HTTP/1.1", "s1", ""},
        CallbackCase{"last_key_wins", "GET /cb?code=1&code=2&state=s0&state=s1 HTTP/1.1", "s1",
                     "2"},
        CallbackCase{"percent_decoded", "GET /cb?code=a%2Fb&state=s%311 HTTP/1.1", "s11", "a/b"},
        CallbackCase{"plus_kept", "GET /cb?code=a+b&state=s1 HTTP/1.1", "s1", "a+b"},
        CallbackCase{"invalid_utf8_replaced", "GET /cb?code=a%FFb%C3&state=s1 HTTP/1.1", "s1",
                     "a\xEF\xBF\xBD"
                     "b\xEF\xBF\xBD"},
        CallbackCase{"malformed_escape_kept", "GET /cb?code=100%&state=s1 HTTP/1.1", "s1", "100%"},
        CallbackCase{"key_not_decoded", "GET /cb?code=x&st%61te=s1 HTTP/1.1", "s1",
                     failure(kMismatch)},
        CallbackCase{"key_case_sensitive", "GET /cb?code=x&State=s1 HTTP/1.1", "s1",
                     failure(kMismatch)},
        CallbackCase{"piece_without_equals_skipped", "GET /cb?flag&code=x&&state=s1 HTTP/1.1", "s1",
                     "x"},
        CallbackCase{"value_keeps_later_equals", "GET /cb?code=a=b&state=s1 HTTP/1.1", "s1", "a=b"},
        CallbackCase{"unicode_space_separates", "GET\u00A0/cb?code=x&state=s1\u3000HTTP/1.1", "s1",
                     "x"},
        CallbackCase{"method_alone", "GET", "s1", failure("Malformed callback request")},
        CallbackCase{"blank", " \r\n", "s1", failure("Malformed callback request")}),
    [](const auto& info) { return std::string(info.param.name); });

// Words are separated by Unicode white space as well as ASCII, and leading space is skipped. The
// path is returned undecoded, so /c%62 stays distinct from /cb. A missing second word and one that
// starts with the question mark both give an empty path.
TEST(RequestPath, IsTheSecondWordCutAtTheQuery) {
    const struct {
        std::string line;
        std::string path;
    } cases[] = {
        {"GET", ""},
        {"", ""},
        {"GET /cb?x=1 HTTP/1.1", "/cb"},
        {"GET /cb/ HTTP/1.1", "/cb/"},
        {"GET /c%62 HTTP/1.1", "/c%62"},
        {"  GET\t/cb?x?y\r\n", "/cb"},
        {"GET\u2003/favicon.ico HTTP/1.1", "/favicon.ico"},
        {"GET ?code=1 HTTP/1.1", ""},
        // A byte that is no UTF-8 is no white space.
        {"GET /cb\xFF HTTP/1.1", "/cb\xFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(request_path(c.line), c.path) << c.line;
}

// One pass over the input must not escape its own output, and text that already looks escaped is
// escaped again: "&lt;" becomes "&amp;lt;". Quotes stay as they are, which is enough for text
// placed between tags, as on the callback page, but not for text inside an attribute value.
TEST(HtmlEscape, EscapesOnlyTheMarkupCharactersOnce) {
    const struct {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"a<b>&c", "a&lt;b&gt;&amp;c"},
        {"&lt;", "&amp;lt;"},
        {"\"quoted\" 'single'", "\"quoted\" 'single'"},
        {"", ""},
        {"\xC3\xA9<", "\xC3\xA9&lt;"},
    };
    for (const auto& c : cases) EXPECT_EQ(html_escape(c.text), c.escaped) << c.text;
}

// ---- The loopback wait ------------------------------------------------------------

namespace asio = boost::asio;

// await_callback on a listener of its own, run on a thread of its own.
class CallbackWait {
  public:
    // The listener is bound and listening before the constructor returns, so a test may connect at
    // once; a connection made before the coroutine first accepts simply waits in the backlog.
    explicit CallbackWait(std::string state) {
        // Port 0 lets the system choose a free port, so tests running at the same time do not
        // collide.
        asio::ip::tcp::acceptor listener(
            io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // Must be read before the listener is moved into the coroutine below.
        port_ = listener.local_endpoint().port();
        ended_ = done_.get_future();
        // This only queues the coroutine, because no thread runs io_ yet. The port, the future and
        // the cancellation slot are thus all in place before any of it executes.
        asio::co_spawn(io_, await_callback(std::move(listener), std::move(state)),
                       asio::bind_cancellation_slot(
                           cancel_.slot(), [this](std::exception_ptr failed, Outcome outcome) {
                               // Runs on the io_ thread once, when the coroutine ends. An escaped
                               // exception is turned into an ordinary failure text, so a test sees
                               // an unexpected outcome and does not wait in vain for one.
                               done_.set_value(failed ? failure("exception") : std::move(outcome));
                           }));
        // run() returns by itself once the coroutine has ended and no work is left, which is what
        // allows the destructor's join to finish.
        thread_ = std::thread([this] { io_.run(); });
    }
    // Cancels first, since joining a wait that is still going would block for good. The join must
    // come before the members are destroyed, because the thread and the queued handlers use them
    // through this.
    ~CallbackWait() {
        cancel();
        thread_.join();
    }
    // The thread, the completion handler and the posted cancellations hold this, so the object
    // must stay at one address. Deleting the copies also suppresses the implicit moves.
    CallbackWait(const CallbackWait&) = delete;
    CallbackWait& operator=(const CallbackWait&) = delete;

    std::uint16_t port() const { return port_; }
    // What the caller's time limit does.
    void cancel() {
        // A cancellation_signal is not thread-safe, so the signal is emitted on the io_ thread
        // instead of the caller's. Terminal is the kind of cancellation that a coroutine started
        // by co_spawn reacts to by default.
        asio::post(io_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
    }
    // The outcome, or nothing when the wait is still going after `limit`.
    std::optional<Outcome> outcome(std::chrono::milliseconds limit) {
        // A limit of zero merely polls, which the tests use to check that the wait is still going.
        if (ended_.wait_for(limit) != std::future_status::ready) return std::nullopt;
        // get() uses up the future, so this method must not be called again once it has returned
        // an outcome. Calls that returned nothing leave the future intact and may be repeated.
        return ended_.get();
    }

  private:
    asio::io_context io_;
    asio::cancellation_signal cancel_;
    std::uint16_t port_ = 0;
    // Set on the io_ thread and read through ended_ on the test thread; this pair is the only way
    // the result crosses between them.
    std::promise<Outcome> done_;
    std::future<Outcome> ended_;
    std::thread thread_;
};

// A connection of a raw loopback client that gives up reading after 10 s.
int connect_to(std::uint16_t port) {
    // On success the caller owns the descriptor and has to close it; on failure it is closed here.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        // Tells the caller that nothing was listening, which the cancellation test relies on
        // through exchange.
        return -1;
    }
    // A listener that neither answers nor closes makes recv fail after this time, so it cannot
    // hang the whole test run.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Everything the listener answers until it closes the connection.
std::string read_to_end(int fd) {
    std::string received;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero is the peer's orderly close, a negative value an error or the receive time limit.
        // Either ends the loop, and whatever arrived before is still returned.
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

// Sends the bytes on a new connection, ends its sending side, and reads the
// whole answer.
std::string exchange(std::uint16_t port, std::string_view request) {
    // MSG_NOSIGNAL below matters because the listener may close early on input it rejects: a send
    // would then raise SIGPIPE and kill the test process instead of returning an error.
    const int fd = connect_to(port);
    // A marker that differs from the empty string, which stands for a connection that was accepted
    // and then closed without an answer.
    if (fd < 0) return "(refused)";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // By now the listener sees the end of the input. That lets the line_without_line_feed row
    // finish: its request has no line ending, so only the closed sending side marks where the line
    // stops.
    std::string received = read_to_end(fd);
    ::close(fd);
    return received;
}

// Compared byte for byte. There is no Content-Length, so the close of the connection marks the end
// of the answer.
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
constexpr std::string_view kSignedIn = "Signed in. You can close this tab and return to Tarnwick.";

struct Step {
    std::string request;
    std::string answer;  // exact; empty: closed unanswered
};

// One scripted conversation with a single wait: the requests in before must leave it running, and
// last must end it.
struct WaitCase {
    const char* name;
    // Requests that must not end the wait, each on its own connection.
    std::vector<Step> before;
    // The request that ends it, the outcome and the message on its page.
    std::string last;
    // On success this and the message differ: the outcome is the code, such as c1, while the page
    // shows the fixed signed-in text. On failure both hold the same text, unescaped.
    Outcome outcome;
    std::string message;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class LoopbackWait : public testing::TestWithParam<WaitCase> {};

TEST_P(LoopbackWait, AnswersUntilTheCallbackArrives) {
    const WaitCase& row = GetParam();
    // All rows share this expected state, so a row that wants a mismatch has to send another one,
    // as wrong_state does with s2.
    CallbackWait wait("s1");
    for (const Step& step : row.before) {
        // The request is cut to 40 characters in the failure message because one row sends a path
        // of more than 9000.
        EXPECT_EQ(exchange(wait.port(), step.request), step.answer) << step.request.substr(0, 40);
        // Polls right after the answer: a request that is turned away must leave the wait running
        // for the next one.
        EXPECT_FALSE(wait.outcome(std::chrono::milliseconds(0)));
    }

    // The answer is read up to the close before the outcome is asked for, so the row proves that
    // the browser gets its page as well as that the caller gets the result.
    const std::string answer = exchange(wait.port(), row.last);
    const auto outcome = wait.outcome(std::chrono::seconds(10));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, row.outcome);

    const auto head_end = answer.find("\r\n\r\n");
    // Without this stop, npos + 4 would wrap around to 3 and the checks below would cut the answer
    // at a meaningless place.
    ASSERT_NE(head_end, std::string::npos) << answer;
    const std::string body = answer.substr(head_end + 4);
    // The expected length is computed from the body received, so the header must match the bytes
    // actually sent, not the number of characters.
    EXPECT_EQ(answer.substr(0, head_end + 4),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(body, callback_page(row.message));
    // The comparison above would also hold if callback_page dropped or failed to escape the
    // message; this one looks for the escaped paragraph itself.
    EXPECT_NE(body.find("<p>" + html_escape(row.message) + "</p>"), std::string::npos);
}

// A valid callback for the state s1 that the tests here wait for. It ends most of the rows and
// also serves as the probe in the idle tests.
const std::string kCode = "GET /cb?code=c1&state=s1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Paths are compared undecoded and whole: %63 is the letter c, yet /%63b gets a 404, as does /cb/.
// The method must be exactly GET followed by a space, so lower case or a tab closes the connection
// unanswered, and so does the line with 9000 letters. The rejected POST, get and tab requests
// carry the code c0 while the final one carries c1, so a wrongly accepted request would show in
// the outcome. In failure_text_escaped, %3Cb%3E%26 decodes to <b>&, which the caller receives raw
// and the page receives escaped.
INSTANTIATE_TEST_SUITE_P(
    Requests, LoopbackWait,
    testing::Values(
        WaitCase{"code", {}, kCode, "c1", std::string(kSignedIn)},
        WaitCase{"other_paths_get_404",
                 {{"GET /favicon.ico HTTP/1.1\r\n\r\n", std::string(kNotFound)},
                  {"GET /cb/?code=c1&state=s1 HTTP/1.1\r\n\r\n", std::string(kNotFound)},
                  {"GET /%63b?code=c1&state=s1 HTTP/1.1\r\n\r\n", std::string(kNotFound)}},
                 kCode,
                 "c1",
                 std::string(kSignedIn)},
        WaitCase{"non_get_closed_unanswered",
                 {{"POST /cb?code=c0&state=s1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", ""},
                  {"get /cb?code=c0&state=s1 HTTP/1.1\r\n\r\n", ""},
                  {"GET\t/cb?code=c0&state=s1 HTTP/1.1\r\n\r\n", ""},
                  {"GE\n", ""},
                  {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", ""}},
                 kCode,
                 "c1",
                 std::string(kSignedIn)},
        WaitCase{
            "line_without_line_feed", {}, "GET /cb?code=c2&state=s1", "c2", std::string(kSignedIn)},
        WaitCase{"cancelled",
                 {},
                 "GET /cb?error=access_denied&state=s1 HTTP/1.1\r\n\r\n",
                 failure("Sign-in cancelled"),
                 "Sign-in cancelled"},
        WaitCase{"wrong_state",
                 {},
                 "GET /cb?code=c1&state=s2 HTTP/1.1\r\n\r\n",
                 failure(kMismatch),
                 std::string(kMismatch)},
        WaitCase{"failure_text_escaped",
                 {},
                 "GET /cb?error=%3Cb%3E%26&state=s1 HTTP/1.1\r\n\r\n",
                 failure("Sign-in failed: <b>&"),
                 "Sign-in failed: <b>&"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoopbackWaitIdle, ConnectionThatSendsNothingDoesNotHoldTheCallback) {
    CallbackWait wait("s1");
    // Opened before the real callback, so it is ahead of it in the listener's queue. Reading
    // connections strictly one after another would get stuck on this one.
    const int idle = connect_to(wait.port());
    ASSERT_GE(idle, 0);
    const std::string answer = exchange(wait.port(), kCode);
    // The left side is an optional, so a wait that is still going after ten seconds compares
    // unequal and fails here without being dereferenced.
    EXPECT_EQ(wait.outcome(std::chrono::seconds(10)), Outcome("c1"));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 40);
    // The idle connection was closed unanswered.
    EXPECT_EQ(read_to_end(idle), "");
    ::close(idle);
}

// Covers both places where the wait can be suspended when its time runs out: accepting, and
// reading a connection that has sent nothing.
TEST(LoopbackWaitIdle, CancellingClosesTheListenerAndItsConnection) {
    for (const bool with_idle_connection : {false, true}) {
        SCOPED_TRACE(with_idle_connection ? "reading a connection" : "accepting");
        CallbackWait wait("s1");
        const int idle = with_idle_connection ? connect_to(wait.port()) : -1;
        // Let the listener take the connection before the wait is cancelled.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        wait.cancel();
        // Shorter than the client's ten-second receive limit, so the wait has to end because of
        // the cancellation and not because a peer gave up.
        const auto outcome = wait.outcome(std::chrono::seconds(2));
        ASSERT_TRUE(outcome);
        // The outer optional says that the wait ended, the inner value that no code came of it.
        // The failure text is left open.
        EXPECT_FALSE(*outcome);
        // Shows that the port no longer listens: a listener left open would give an empty or a
        // real answer instead.
        EXPECT_EQ(exchange(wait.port(), kCode), "(refused)");
        if (idle >= 0) {
            EXPECT_EQ(read_to_end(idle), "");
            ::close(idle);
        }
    }
}

// ---- The token answer -----------------------------------------------------------

struct TokenCase {
    const char* name;
    std::uint16_t status;
    Json body;
    // The failure text, or the result with expiresAt given as seconds from now
    // (or as an absolute value when `saturated`).
    std::optional<std::string> error = std::nullopt;
    // Ignored when error is set. The defaults on these members let a row name only the fields it
    // needs.
    BrowserAuthResult result{};
    // Needed for sums that do not fit: adding the current time to the largest 64-bit value would
    // overflow in the test itself, so such a row gives the absolute result.
    bool saturated = false;
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class TokenResponse : public testing::TestWithParam<TokenCase> {};

TEST_P(TokenResponse, IsReadAsTheServerMeantIt) {
    const TokenCase& row = GetParam();
    // The parser reads the clock itself, so its reading lies between these two. With 1000 before,
    // 1001 after and expires_in 3600, an expiresAt of 4600 or 4601 is accepted.
    const std::int64_t before = now_seconds();
    const auto result = parse_token_response(row.status, row.body);
    const std::int64_t after = now_seconds();
    if (row.error) {
        // The streamed text is evaluated only when the assertion fails, that is, when result does
        // hold a value, so the dereference is valid.
        ASSERT_FALSE(result) << result->token;
        EXPECT_EQ(result.error(), *row.error);
        return;
    }
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->token, row.result.token);
    EXPECT_EQ(result->refreshToken, row.result.refreshToken);
    EXPECT_EQ(result->username, row.result.username);
    if (row.saturated) {
        EXPECT_EQ(result->expiresAt, row.result.expiresAt);
    } else {
        EXPECT_GE(result->expiresAt, before + row.result.expiresAt);
        EXPECT_LE(result->expiresAt, after + row.result.expiresAt);
    }
}

// The parse result is dereferenced unchecked, so a row's text must be valid JSON.
Json body(std::string_view text) { return *common::json::parse_strict(text); }

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

// Only 200 to 299 count as success; 199, 302 and 500 are failures even when the body holds a
// token. An expires_in that is not an integer within 64 signed bits counts as 0, so 3600.5, "3600"
// and 9223372036854775808 all expire at once, whereas 9223372036854775807 still fits and makes the
// sum saturate. Refusals tell two bodies apart: an object without a usable error gives "(error):
// ", anything that is not an object gives "(missing): missing".
INSTANTIATE_TEST_SUITE_P(
    Answers, TokenResponse,
    testing::Values(
        TokenCase{.name = "full",
                  .status = 200,
                  .body = body(R"({"access_token":"t","token_type":"Bearer","expires_in":3600,)"
                               R"("refresh_token":"r","username":"alice"})"),
                  .result = {"t", "r", "alice", 3600}},
        TokenCase{.name = "token_only",
                  .status = 200,
                  .body = body(R"({"access_token":"t"})"),
                  .result = {"t", "", "", 0}},
        TokenCase{.name = "other_2xx",
                  .status = 201,
                  .body = body(R"({"access_token":"t","expires_in":5})"),
                  .result = {"t", "", "", 5}},
        TokenCase{.name = "wrong_types_read_as_empty",
                  .status = 299,
                  .body = body(R"({"access_token":"t","refresh_token":7,"username":null})"),
                  .result = {"t", "", "", 0}},
        TokenCase{.name = "negative_expiry",
                  .status = 200,
                  .body = body(R"({"access_token":"t","expires_in":-10})"),
                  .result = {"t", "", "", -10}},
        TokenCase{.name = "fraction_is_zero",
                  .status = 200,
                  .body = body(R"({"access_token":"t","expires_in":3600.5})"),
                  .result = {"t", "", "", 0}},
        TokenCase{.name = "string_is_zero",
                  .status = 200,
                  .body = body(R"({"access_token":"t","expires_in":"3600"})"),
                  .result = {"t", "", "", 0}},
        TokenCase{.name = "above_i64_is_zero",
                  .status = 200,
                  .body = body(R"({"access_token":"t","expires_in":9223372036854775808})"),
                  .result = {"t", "", "", 0}},
        TokenCase{.name = "huge_float_is_zero",
                  .status = 200,
                  .body = body(R"({"access_token":"t","expires_in":1e30})"),
                  .result = {"t", "", "", 0}},
        TokenCase{.name = "expiry_saturates",
                  .status = 200,
                  .body = body(R"({"access_token":"t","expires_in":9223372036854775807})"),
                  .result = {"t", "", "", kMax},
                  .saturated = true},
        TokenCase{.name = "empty_token",
                  .status = 200,
                  .body = body(R"({"access_token":""})"),
                  .error = "Sign-in failed: the server returned no access token"},
        TokenCase{.name = "token_not_a_string",
                  .status = 200,
                  .body = body(R"({"access_token":5})"),
                  .error = "Sign-in failed: the server returned no access token"},
        TokenCase{.name = "2xx_not_an_object",
                  .status = 200,
                  .body = body(R"(["access_token"])"),
                  .error = "Sign-in failed: the server returned no access token"},
        TokenCase{.name = "refused",
                  .status = 400,
                  .body = body(R"({"error":"invalid_grant","error_description":"code expired"})"),
                  .error = "Sign-in failed (invalid_grant): code expired"},
        TokenCase{.name = "refused_without_texts",
                  .status = 401,
                  .body = body("{}"),
                  .error = "Sign-in failed (error): "},
        TokenCase{.name = "error_status_wins_over_token",
                  .status = 500,
                  .body = body(R"({"access_token":"t","error":1})"),
                  .error = "Sign-in failed (error): "},
        TokenCase{.name = "redirect_status",
                  .status = 302,
                  .body = body(R"({"error":"moved"})"),
                  .error = "Sign-in failed (moved): "},
        TokenCase{.name = "refused_not_an_object",
                  .status = 502,
                  .body = body(R"("bad gateway")"),
                  .error = "Sign-in failed (missing): missing"},
        TokenCase{.name = "refused_null",
                  .status = 199,
                  .body = Json(),
                  .error = "Sign-in failed (missing): missing"}),
    [](const auto& info) { return std::string(info.param.name); });

// The texts are compared whole, so both the names and the order of the keys are fixed; it is not
// alphabetical, since expiresAt comes last. An absent launchError is written as null, not left
// out.
TEST(BrowserAuthJson, KeepsTheShellsKeyOrder) {
    EXPECT_EQ(common::json::to_compact(to_json(BrowserAuthResult{"t", "r", "u", -5})),
              R"({"token":"t","refreshToken":"r","username":"u","expiresAt":-5})");
    EXPECT_EQ(common::json::to_compact(to_json(BrowserAuthProgress{"http://x/a", std::nullopt})),
              R"({"authorizeUrl":"http://x/a","launchError":null})");
    EXPECT_EQ(common::json::to_compact(to_json(BrowserAuthProgress{"u", "Could not open"})),
              R"({"authorizeUrl":"u","launchError":"Could not open"})");
}

// ---- Renewal --------------------------------------------------------------------

std::string json_answer(int status, std::string_view reason, std::string_view body) {
    return ScriptedHttpServer::response(status, reason, {{"Content-Type", "application/json"}},
                                        body);
}

// The answers are lambdas without captures, since only those convert to a plain function pointer.
// The other server's address is known only at run time and therefore comes in as the argument.
struct RenewalCase {
    const char* name;
    // The token endpoint's raw answer; `elsewhere` is another server's URL.
    std::string (*answer)(const std::string& elsewhere);
    // The renewed token, or the start of the failure text.
    std::expected<std::string, std::string> outcome;
};

void PrintTo(const RenewalCase& c, std::ostream* os) { *os << c.name; }

// Instantiated, this suite is called Answers/Renewal. The plain TEST(Renewal, ...) cases further
// down form a suite of their own and do not use this fixture.
class Renewal : public testing::TestWithParam<RenewalCase> {};

TEST_P(Renewal, JudgesTheAnswerWithoutFollowingIt) {
    // The target of the redirect rows. Its token is a marker: a client that followed the redirect
    // would return "from-elsewhere" instead of the expected failure.
    ScriptedHttpServer elsewhere([](const RecordedRequest&) {
        return json_answer(200, "OK", R"({"access_token":"from-elsewhere"})");
    });
    const std::string elsewhere_url = elsewhere.url();
    // The handler refers to elsewhere_url, which is declared first and so outlives this server.
    ScriptedHttpServer remote(
        [&](const RecordedRequest&) { return GetParam().answer(elsewhere_url); });

    const auto renewed = refresh_blocking(remote.url(), "refresh-1");
    const auto& expected = GetParam().outcome;
    if (expected) {
        ASSERT_TRUE(renewed) << renewed.error();
        EXPECT_EQ(renewed->token, *expected);
    } else {
        ASSERT_FALSE(renewed) << renewed->token;
        // Only the start is compared, because the rest may hold details from the JSON parser or
        // the transport.
        EXPECT_TRUE(renewed.error().starts_with(expected.error())) << renewed.error();
    }
    // Exactly one request means that a failed renewal is not retried either.
    EXPECT_EQ(remote.requests().size(), 1u);
    EXPECT_TRUE(elsewhere.requests().empty());
}

// The start of the text shows how far the exchange got. "Token request failed" means no answer
// arrived, "Invalid token response" that the body could not be read or parsed, and "Sign-in
// failed" that valid JSON was judged a refusal.
INSTANTIATE_TEST_SUITE_P(
    Answers, Renewal,
    testing::Values(
        RenewalCase{"granted",
                    [](const std::string&) {
                        return json_answer(200, "OK",
                                           R"({"access_token":"t2","refresh_token":"r2"})");
                    },
                    "t2"},
        RenewalCase{"refused",
                    [](const std::string&) {
                        return json_answer(
                            400, "Bad Request",
                            R"({"error":"invalid_grant","error_description":"code expired"})");
                    },
                    std::unexpected("Sign-in failed (invalid_grant): code expired")},
        RenewalCase{"redirect_with_empty_body",
                    [](const std::string& elsewhere) {
                        // The empty body is no JSON, so this fails while parsing, before the
                        // status is judged. The next row uses a body that does parse and so
                        // reaches the refusal text.
                        return ScriptedHttpServer::response(
                            302, "Found", {{"Location", elsewhere + "/.auth/token"}});
                    },
                    std::unexpected("Invalid token response: ")},
        RenewalCase{"redirect_with_json_body",
                    [](const std::string& elsewhere) {
                        return ScriptedHttpServer::response(
                            307, "Temporary Redirect", {{"Location", elsewhere + "/.auth/token"}},
                            R"({"error":"moved"})");
                    },
                    std::unexpected("Sign-in failed (moved): ")},
        RenewalCase{"not_json",
                    [](const std::string&) {
                        return ScriptedHttpServer::response(200, "OK", {}, "<html></html>");
                    },
                    std::unexpected("Invalid token response: ")},
        RenewalCase{"duplicate_token_key",
                    [](const std::string&) {
                        // A repeated key makes the whole answer invalid, unlike the callback's
                        // query, where the last value wins.
                        return json_answer(200, "OK", R"({"access_token":"a","access_token":"b"})");
                    },
                    std::unexpected("Invalid token response: ")},
        RenewalCase{"body_cut_short",
                    [](const std::string&) {
                        return ScriptedHttpServer::response(200, "OK", {}, R"({"access_token")",
                                                            100);
                    },
                    std::unexpected("Invalid token response: ")},
        RenewalCase{"answer_beyond_one_mebibyte",
                    [](const std::string&) {
                        // The token alone is 1,048,576 bytes, and the JSON around it adds 19, so
                        // the body is just over one mebibyte.
                        return json_answer(
                            200, "OK",
                            R"({"access_token":")" + std::string(1 << 20, 't') + R"("})");
                    },
                    std::unexpected("Invalid token response: the answer is larger than")},
        RenewalCase{"closed_without_answer", [](const std::string&) { return std::string(); },
                    std::unexpected("Token request failed: ")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Renewal, PostsOnlyTheRefreshFormToTheTokenEndpoint) {
    ScriptedHttpServer remote([](const RecordedRequest&) {
        return json_answer(200, "OK", R"({"access_token":"t","expires_in":60,"username":"al"})");
    });
    // The path of the remote is kept and its trailing slashes are dropped, so /space/// leads to
    // /space/.auth/token. The odd refresh token holds characters that a form body has to escape.
    const auto renewed = refresh_blocking(remote.url() + "/space///", "r/+ t");
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_EQ(renewed->username, "al");

    const auto requests = remote.requests();
    // Stops the test here, since front() on an empty list is undefined.
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& sent = requests.front();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/space/.auth/token");
    // The exact body rules out extra fields. The slash, plus and space of "r/+ t" become %2F, %2B
    // and %20; the space is not written as a plus sign.
    EXPECT_EQ(sent.body,
              "grant_type=refresh_token&refresh_token=r%2F%2B%20t&client_id=tarnwick-app");
    EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(sent.header("Authorization"));
    EXPECT_FALSE(sent.header("Cookie"));
}

TEST(Renewal, UnreachableServerIsARequestFailure) {
    // A bound socket that does not listen: connecting to it is refused.
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port stays zero from the initialiser, so bind picks a free one, and getsockname then
    // reads it back.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    // The socket stays bound during the call, so no other process can take the port and answer in
    // its place.
    const auto renewed =
        refresh_blocking("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "r");
    ::close(socket);
    ASSERT_FALSE(renewed);
    EXPECT_TRUE(renewed.error().starts_with("Token request failed: ")) << renewed.error();
}

TEST(Renewal, StalledBodyEndsAfterItsOwnTimeLimit) {
    // The head arrives at once, the body never: the body's 10 seconds run
    // from the head, and the failure is the answer's, not the request's.
    ScriptedHttpServer remote([](const RecordedRequest&, test::StreamConnection& connection) {
        // Promises 100 bytes and sends one, so the client has a valid head and keeps waiting for
        // the rest.
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{");
        // Longer than the ten seconds allowed for the body, so the client's own limit ends the
        // exchange before the server does.
        connection.wait(std::chrono::seconds(30));
    });
    const auto renewed = refresh_blocking(remote.url(), "r");
    ASSERT_FALSE(renewed);
    EXPECT_TRUE(renewed.error().starts_with("Invalid token response: ")) << renewed.error();
}

// ---- Random values ----------------------------------------------------------------

bool url_safe(std::string_view text) {
    return std::ranges::all_of(text, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

TEST(Pkce, ChallengeIsTheS256OfAFreshVerifier) {
    const PkcePair first = pkce_pair();
    const PkcePair second = pkce_pair();
    for (const PkcePair& pair : {first, second}) {
        // 43 characters are what 32 bytes give in unpadded base64url: 256 bits at 6 per character
        // make 42.67, rounded up. The challenge has the same length because a SHA-256 digest is
        // also 32 bytes.
        EXPECT_EQ(pair.verifier.size(), 43u);
        EXPECT_EQ(pair.challenge.size(), 43u);
        EXPECT_TRUE(url_safe(pair.verifier)) << pair.verifier;
        EXPECT_TRUE(url_safe(pair.challenge)) << pair.challenge;
        // The sign-in server's own check of the pair.
        EXPECT_TRUE(server::auth::oauth::verify_pkce(pair.challenge, pair.verifier));
    }
    // Two pairs made in a row must differ, which a fixed or reused verifier would not.
    EXPECT_NE(first.verifier, second.verifier);
}

TEST(RandomState, IsFreshLowerCaseHex) {
    const std::string first = random_state();
    // 32 hex digits carry 128 bits.
    EXPECT_EQ(first.size(), 32u);
    EXPECT_TRUE(std::ranges::all_of(first, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << first;
    EXPECT_NE(first, random_state());
}

// ---- The page ----------------------------------------------------------------------

TEST(CallbackFont, IsWoff2) { EXPECT_TRUE(callback_font().starts_with("wOF2")); }

TEST(CallbackPage, EmbedsTheFontAndTheEscapedMessage) {
    const std::string page = callback_page("Sign-in failed: <b>&");
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html><html lang=\"en\">")) << page.substr(0, 40);
    // The message stands directly between the paragraph tags at the very end, so it is its
    // escaping that keeps <b> from becoming markup.
    EXPECT_TRUE(page.ends_with("<main><p>Sign-in failed: &lt;b&gt;&amp;</p></main></html>"));

    // Also fixes the style sheet's wording, since the font data is found by the text right before
    // it.
    constexpr std::string_view kFontStart =
        "\n@font-face{font-family:iA-Mono;src:url(data:font/woff2;base64,";
    const auto start = page.find(kFontStart);
    ASSERT_NE(start, std::string::npos);
    const auto data = start + kFontStart.size();
    // A closing parenthesis cannot occur in base64, so the first match after the data is its true
    // end.
    const auto end = page.find(")}\n", data);
    ASSERT_NE(end, std::string::npos);
    // Decoding the embedded text and comparing it with the raw font shows that nothing was lost or
    // cut on the way into the page.
    const auto font = common::crypto::base64_decode(page.substr(data, end - data));
    ASSERT_TRUE(font) << font.error();
    EXPECT_EQ(*font, callback_font());
}

}  // namespace
}  // namespace tw::desktop::sync::browser_auth
