/*
 * Carries out browser sign-ins and keeps the set of those in progress. run_flow goes step by step:
 * probe the server, open a loopback listener, announce the authorisation address, open the
 * browser, await the code, exchange it for tokens. The first fatal error ends the flow and becomes
 * the reply. Blocking calls go through off_runtime, which leaves the task's strand free to react
 * to a cancellation. SignInTasks spawns each flow with its own strand, cancellation signal and
 * future, and the future becomes ready however the flow ends.
 */
#include "desktop-backend/sign_in.hpp"

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <stop_token>
#include <type_traits>

#include "desktop-backend/dashboard.hpp"
#include "desktop-backend/platform/url_opener.hpp"
#include "desktop-backend/transport.hpp"
#include "desktop-services/http_server/remote_client.hpp"
#include "desktop-services/sync/browser_auth.hpp"
#include "desktop-services/sync/setup.hpp"
#include "server-common/space/http.hpp"
#include "server-common/strict_json.hpp"
#include "server/async/blocking.hpp"

namespace tw::backend {

namespace asio = boost::asio;
namespace browser_auth = desktop::sync::browser_auth;
using desktop::http_server::RemoteAnswer;
using desktop::http_server::RemoteClient;
using desktop::http_server::RemoteRequest;

namespace {

using Json = transport::Json;
using Outcome = transport::Outcome;

// How long the browser has to come back to the callback.
constexpr std::chrono::seconds kCallbackLimit{300};
// The probes' and the token exchange's answers are small.
constexpr std::size_t kAnswerLimit = 1024 * 1024;
// A space's address as the refusals show it.
constexpr std::string_view kExampleSpace = "https://notes.example.com/work";

// Runs `job` on the blocking pool of the task's runtime. Unlike run_blocking,
// the wait ends as soon as the task is cancelled (an aborted sign-in must
// not wait for a slow server); the job then finishes on its own and its
// result is dropped.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<std::expected<R, std::string>> off_runtime(F job) {
    // The pool is found through the executor the coroutine runs on, so callers need not pass a
    // runtime.
    auto executor = co_await asio::this_coro::executor;
    server::async::BlockingPool* pool = server::async::blocking_pool_of(executor);
    if (pool == nullptr)
        co_return std::unexpected(server::async::BlockingError::no_pool().message());
    auto started = server::async::start_blocking_on(pool->executor(), std::move(job));
    auto finishing = started.result();
    auto finished = co_await std::move(finishing);
    // An error here belongs to the pool, not to the job. A job that returns its own expected, such
    // as the one around open_url, comes back nested, and its caller must check both layers.
    if (!finished) co_return std::unexpected(finished.error().message());
    co_return std::move(*finished);
}

// One request on the blocking pool. When the task is cancelled meanwhile, the
// transfer is stopped too, so no abandoned request keeps a pool thread (and
// the backend's exit, which waits for the pool) for its whole time limit.
asio::awaitable<RemoteAnswer> send(const RemoteClient& client, RemoteRequest request) {
    // The destructor runs on every way out of the coroutine, including the exception a cancelled
    // wait throws. After a normal finish the job has already returned, so the stop request has
    // nothing left to end.
    struct StopOnLeave {
        std::stop_source source;
        ~StopOnLeave() { source.request_stop(); }
    } leaving;
    // The job owns copies of the client and the request because it can outlive this frame and the
    // caller's reference. The token shares the stop state, so it stays valid after the source is
    // destroyed.
    auto job = [client, request = std::move(request), stop = leaving.source.get_token()] {
        return client.send_blocking(request, stop);
    };
    auto sending = off_runtime(std::move(job));
    auto sent = co_await std::move(sending);
    // A pool failure is folded into an answer without a head, so callers test a single shape with
    // answered().
    if (!sent) co_return RemoteAnswer{.head = std::nullopt, .body = {}, .error = sent.error()};
    co_return std::move(*sent);
}

// A head alone is not enough: an answer that has a status but also an error counts as failed.
bool answered(const RemoteAnswer& answer) { return answer.head && !answer.error; }

std::string failure_of(const RemoteAnswer& answer) {
    return answer.error.value_or("the server sent no answer");
}

// Lets paths be appended with exactly one slash: "work//" becomes "work", and then
// "work/.auth/token".
std::string without_trailing_slashes(std::string url) {
    while (url.ends_with('/')) url.pop_back();
    return url;
}

// Whether the server at `base` offers browser sign-in; otherwise the text
// that tells the user why not.
asio::awaitable<std::expected<void, std::string>> probe(const RemoteClient& client,
                                                        const std::string& base) {
    // The request leaves out the authorisation parameters, so a server that has the endpoint is
    // expected to refuse it. That is why 400 and 403 count as support, while any other status
    // except 404, even 200, counts as none.
    auto asking =
        send(client, {.post = false, .url = base + "/.auth/authorize", .headers = {}, .body = {}});
    const RemoteAnswer authorize = co_await std::move(asking);
    if (!answered(authorize))
        co_return std::unexpected(fmt::format("Cannot reach server: {}", failure_of(authorize)));
    // The head can be dereferenced because answered() has ruled out an empty one.
    const long status = authorize.head->status;
    if (status == 400 || status == 403) co_return std::expected<void, std::string>{};
    if (status != 404)
        co_return std::unexpected(std::string(
            "This server doesn't support browser sign-in. Use a token under Advanced."));
    // Reached only on 404, to tell the root of a multi-space server from an address with no space.
    // If this second request fails, its error is not reported and the general text at the end is
    // used.
    auto asking_instance =
        send(client, {.post = false, .url = base + "/.instance", .headers = {}, .body = {}});
    const RemoteAnswer instance = co_await std::move(asking_instance);
    if (answered(instance) && instance.head->status >= 200 && instance.head->status <= 299)
        co_return std::unexpected(
            fmt::format("MULTI_SPACE_SERVER: This is a multi-space server. Point the sync URL at a "
                        "specific space, e.g. {} \u2014 see {}/.dashboard for the list.",
                        kExampleSpace, base));
    co_return std::unexpected(
        fmt::format("No Tarnwick space at this URL. On a multi-space server, point at the space "
                    "itself, for example {}.",
                    kExampleSpace));
}

// Port 0 lets the system pick a free port, and the loopback address keeps the listener out of
// reach of other machines. Each step runs only if the ones before it succeeded, so the message
// describes the first failure.
std::expected<asio::ip::tcp::acceptor, std::string> loopback_listener(
    const asio::any_io_executor& executor) {
    asio::ip::tcp::acceptor listener(executor);
    const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    boost::system::error_code ec;
    listener.open(loopback.protocol(), ec);
    if (!ec) listener.bind(loopback, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return std::unexpected(
            fmt::format("Could not open a local callback listener: {}", ec.message()));
    return listener;
}

// Sends one progress event; the error is the write's, for the user.
std::expected<void, std::string> progress(std::uint64_t request,
                                          const browser_auth::BrowserAuthProgress& record) {
    Json payload = browser_auth::to_json(record);
    // Several sign-ins can run at once, and the request number tells their events apart.
    payload["request"] = request;
    auto written = transport::emit(transport::event_message("browser-auth-progress", payload));
    if (!written) return std::unexpected(written.error().text);
    return {};
}

// The authorisation code the browser brings back, within the time limit.
asio::awaitable<std::expected<std::string, std::string>> wait_for_browser(
    asio::ip::tcp::acceptor listener, std::string state) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, kCallbackLimit);
    auto callback = browser_auth::await_callback(std::move(listener), std::move(state));
    auto expiry = limit.async_wait(asio::use_awaitable);
    // The first side to complete makes the operator cancel the other and wait for it to finish, so
    // neither outlives this wait. Index 0 is the callback, index 1 the timer.
    auto either = std::move(callback) || std::move(expiry);
    auto first = co_await std::move(either);
    if (first.index() == 1) co_return std::unexpected(std::string("Sign-in timed out"));
    co_return std::move(std::get<0>(first));
}

asio::awaitable<Outcome> run_flow(std::uint64_t request, const Json& args) {
    using common::space::http::percent_encode;
    auto url = dashboard::arg(args, "url", dashboard::text);
    if (!url) co_return std::unexpected(url.error());
    const std::string base = without_trailing_slashes(std::move(*url));

    auto naming = off_runtime(desktop::sync_setup::hostname);
    auto device = co_await std::move(naming);
    if (!device) co_return std::unexpected(device.error());

    // With no redirects allowed, the probe judges the given address itself, and the exchange posts
    // the code and verifier nowhere else.
    const RemoteClient client({.max_redirects = 0, .max_body = kAnswerLimit});
    auto probing = probe(client, base);
    auto offered = co_await std::move(probing);
    if (!offered) co_return std::unexpected(offered.error());

    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The listener must exist before the authorisation address is built, because the redirect
    // contains its port. It also comes after the probe, so an unsuitable server is refused before
    // a port is taken.
    auto listener = loopback_listener(executor);
    if (!listener) co_return std::unexpected(listener.error());
    boost::system::error_code ec;
    const auto bound = listener->local_endpoint(ec);
    if (ec)
        co_return std::unexpected(fmt::format("Could not read callback port: {}", ec.message()));
    // Built once and sent twice: OAuth requires the token request to repeat the redirect of the
    // authorisation request exactly.
    const std::string redirect_uri =
        fmt::format("http://127.0.0.1:{}{}", bound.port(), browser_auth::callback_path);
    // Only the challenge goes into the address. The verifier stays here until the exchange, which
    // ties the code to this sign-in.
    const browser_auth::PkcePair pkce = browser_auth::pkce_pair();
    const std::string state = browser_auth::random_state();

    // Values placed in the query are percent-encoded, since a device called "R&D laptop" would
    // otherwise end its parameter at the "&".
    browser_auth::BrowserAuthProgress record{
        .authorizeUrl = fmt::format(
            "{}/.auth/authorize?client_id={}&response_type=code&redirect_uri={}&state={}&"
            "code_challenge={}&code_challenge_method=S256&device_name={}",
            base, browser_auth::client_id, percent_encode(redirect_uri), percent_encode(state),
            percent_encode(pkce.challenge), percent_encode(*device)),
        .launchError = std::nullopt};
    // A failed write ends the sign-in before any browser is opened.
    if (auto sent = progress(request, record); !sent) co_return std::unexpected(sent.error());

    auto open = [url = record.authorizeUrl] { return platform::open_url(url); };
    auto opening = off_runtime(std::move(open));
    auto opened = co_await std::move(opening);
    // The outer error means the job gave no result, the inner one that the opener failed. Neither
    // ends the flow, because the user can still open the announced address by hand.
    if (!opened || !*opened) {
        record.launchError = fmt::format("Could not open your browser: {}",
                                         opened ? opened->error() : opened.error());
        if (auto sent = progress(request, record); !sent) co_return std::unexpected(sent.error());
    }

    // The socket has been listening since before the browser was opened, so a very quick return
    // waits in its backlog until it is accepted.
    auto waiting = wait_for_browser(std::move(*listener), state);
    auto code = co_await std::move(waiting);
    if (!code) co_return std::unexpected(code.error());

    const std::string form = fmt::format(
        "grant_type=authorization_code&code={}&code_verifier={}&redirect_uri={}&client_id={}",
        percent_encode(*code), percent_encode(pkce.verifier), percent_encode(redirect_uri),
        browser_auth::client_id);
    auto exchanging =
        send(client, {.post = true,
                      .url = base + "/.auth/token",
                      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                      .body = form});
    const RemoteAnswer answer = co_await std::move(exchanging);
    // Only a missing or broken answer ends here. An HTTP error status is passed on with the parsed
    // body for parse_token_response to judge.
    if (!answered(answer))
        co_return std::unexpected(fmt::format("Token request failed: {}", failure_of(answer)));
    auto body = common::json::parse_strict(answer.body);
    if (!body) co_return std::unexpected(fmt::format("Invalid token response: {}", body.error()));
    auto result =
        browser_auth::parse_token_response(static_cast<std::uint16_t>(answer.head->status), *body);
    if (!result) co_return std::unexpected(result.error());
    co_return browser_auth::to_json(*result);
}

}  // namespace

// The arguments are taken by value because run_flow holds a reference to them across its waits. A
// cancellation leaves the co_await as an exception, which skips the reply.
asio::awaitable<void> browser_sign_in(std::uint64_t request, nlohmann::ordered_json args) {
    auto running = run_flow(request, args);
    const Outcome outcome = co_await std::move(running);
    transport::reply(request, outcome);
}

SignInTasks::~SignInTasks() { discard(); }

void SignInTasks::start(std::uint64_t request, nlohmann::ordered_json args) {
    Task task{asio::make_strand(executor_), std::make_shared<asio::cancellation_signal>(), {}};
    // The completion handler shares ownership of the promise, so it can still be fulfilled after
    // the Task is gone. It ignores the exception: the future tells that the task is over, not how
    // it went.
    auto ended = std::make_shared<std::promise<void>>();
    task.ended = ended->get_future();
    asio::co_spawn(task.strand, browser_sign_in(request, std::move(args)),
                   asio::bind_cancellation_slot(
                       task.abort->slot(), [ended](std::exception_ptr) { ended->set_value(); }));
    // The task may already be running at this point, which is fine because nothing in it touches
    // tasks_.
    tasks_.push_back(std::move(task));
}

// Tasks do not remove themselves, so the set shrinks only through calls like this one. The zero
// timeout makes the wait a mere poll.
void SignInTasks::reap_finished() {
    std::erase_if(tasks_, [](const Task& task) {
        return task.ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
}

// All signals are posted before the first wait, so the tasks wind down side by side. The waits
// block the calling thread and need the runtime's workers still running, or the posted signals
// would never be delivered.
void SignInTasks::abort_all() {
    for (auto& task : tasks_) {
        // The signal is not thread-safe: emit it on the task's own strand.
        asio::post(task.strand,
                   [abort = task.abort] { abort->emit(asio::cancellation_type::terminal); });
    }
    for (auto& task : tasks_) task.ended.wait();
    tasks_.clear();
}

// Each posted handler shares ownership of its signal, so clearing the set at once does not destroy
// a signal before it is emitted. On a stopped runtime the handlers may not run at all, which is
// why nothing waits here.
void SignInTasks::discard() {
    for (auto& task : tasks_) {
        asio::post(task.strand,
                   [abort = task.abort] { abort->emit(asio::cancellation_type::terminal); });
    }
    tasks_.clear();
}

}  // namespace tw::backend
