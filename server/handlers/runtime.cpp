/*
 * Turns HTTP requests into calls on a RuntimeBackend and the outcomes into answers. The two Lua
 * handlers share runtime_eval and differ just in the global function they name; the log handler
 * parses its query string instead of a body. Each path checks that a runtime exists and that the
 * request carries an actor, then runs a job that picks the backend through backend_for and calls
 * it. Failures of the pool and failures of the backend come back as separate layers, and
 * runtime_error_response maps the second kind to a status and code.
 */
#include "server/handlers/runtime.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "server-common/strict_json.hpp"
#include "server-common/unicode.hpp"
#include "server/async/blocking.hpp"
#include "server/async/long_waits.hpp"
#include "server/auth/authorizer.hpp"
#include "server/http/router.hpp"
#include "server/state.hpp"

namespace tw::server::handlers::runtime {

namespace {

using server::runtime::Json;
using server::runtime::LogEntry;
using server::runtime::RuntimeBackend;
using server::runtime::RuntimeError;
using server::runtime::RuntimeResult;

constexpr std::chrono::seconds kDefaultTimeout{30};
constexpr std::size_t kDefaultLogLimit = 100;

http::Response json_response(int status, const Json& body) {
    return http::Response::text(status, common::json::to_compact(body), "application/json");
}

// The body has no "code" field, unlike the one runtime_error_response builds for errors reported
// by a backend.
http::Response error_json(int status, std::string_view message) {
    Json body;
    body["error"] = message;
    return json_response(status, body);
}

http::Response missing_actor() {
    return http::Response::text(500,
                                "Missing request extension: the caller record was not attached");
}

// The backend for the caller: its dedicated one, or the server's.
RuntimeResult<std::shared_ptr<RuntimeBackend>> backend_for(
    const std::shared_ptr<RuntimeBackend>& server, const auth::Actor& actor) {
    // Three outcomes: an error is passed on without falling back to the shared backend, a null
    // pointer selects the server's backend, and anything else is used as it is.
    auto dedicated = server->for_actor(actor);
    if (!dedicated) return std::unexpected(dedicated.error());
    return *dedicated ? *dedicated : server;
}

http::Task<http::Response> runtime_eval(std::shared_ptr<const ServerState> state,
                                        http::Request& request, std::string_view function) {
    // Counted before any check, so requests refused below are included. Relaxed order is enough
    // for a counter that guards no other data.
    if (state->metrics)
        state->metrics->runtime_eval_requests.fetch_add(1, std::memory_order_relaxed);
    if (!state->runtime) co_return not_enabled();
    const auto* actor_ptr = request.extensions.get<auth::Actor>();
    if (actor_ptr == nullptr) co_return missing_actor();

    // Must come before read_body. A smaller limit already set is kept: 1 MiB stays 1 MiB, while 16
    // MiB or no limit becomes 8 MiB.
    if (!request.body_limit || *request.body_limit > kMaxBodySize)
        request.body_limit = kMaxBodySize;
    auto body = co_await request.read_body();
    if (!body) co_return http::body_error_response(body.error());
    std::string argument(
        common::unicode::trim_white_space(common::unicode::to_valid_utf8_lossy(*body)));
    // Tested after trimming, so a body of nothing but white space is refused too.
    if (argument.empty()) co_return error_json(400, "Request body is required");
    const auto limit = parse_timeout(request.headers);

    // The job runs on while this request waits for it or for its client to
    // leave; a client that leaves stops the evaluation.
    std::stop_source stop;
    // The job may outlive this coroutine when the client leaves, so it owns copies of the actor,
    // the function name and the argument; a reference into the request would dangle.
    auto job = [backend = state->runtime, actor = *actor_ptr, function = std::string(function),
                argument = std::move(argument), limit,
                token = stop.get_token()]() -> RuntimeResult<Json> {
        auto chosen = backend_for(backend, actor);
        if (!chosen) return std::unexpected(chosen.error());
        return (*chosen)->eval_global_until(function, argument, limit, token);
    };
    async::BlockingPool* pool = async::long_wait_pool_of(co_await boost::asio::this_coro::executor);
    if (pool == nullptr)
        co_return error_json(500,
                             "runtime task failed: " + async::BlockingError::no_pool().message());
    auto started = async::start_blocking_on(pool->executor(), std::move(job));
    // A starting value only: both branches that go on replace it before it is read.
    std::expected<RuntimeResult<Json>, async::BlockingError> joined =
        std::unexpected(async::BlockingError::cancelled());
    if (request.body_reader) {
        using namespace boost::asio::experimental::awaitable_operators;
        // The first wait to finish cancels the other: index 0 holds the job's result, index 1
        // means the client left.
        auto race = started.result() || request.body_reader->client_gone();
        auto first = co_await std::move(race);
        if (first.index() == 1) {
            // Destroying a stop_source does not request a stop, so this call is needed. The job's
            // token shares the stop state and stays valid after this coroutine returns.
            stop.request_stop();
            co_return error_json(500, "runtime task failed: the caller went away");
        }
        joined = std::move(std::get<0>(first));
    } else {
        joined = co_await started.result();
    }
    // The outer layer is a failure of the task itself, the inner one an error from the backend.
    if (!joined) co_return error_json(500, "runtime task failed: " + joined.error().message());
    if (!*joined) co_return runtime_error_response(joined->error());
    Json answer;
    answer["result"] = std::move(**joined);
    co_return json_response(200, answer);
}

// The query of "/.runtime/logs": "limit" and "since", URL-encoded; other
// keys are ignored.
struct LogsQuery {
    // Empty means the key was absent, so "limit=0" reaches the backend as 0 and not as the
    // default.
    std::optional<std::size_t> limit;
    std::optional<std::int64_t> since;
};

// Decodes one URL-encoded component ('+' is a blank).
std::optional<std::string> form_decode(std::string_view text) {
    // Blanks are restored before percent-decoding, so an encoded plus survives: "a%2Bb+c" becomes
    // "a+b c".
    std::string spaced(text);
    for (char& c : spaced)
        if (c == '+') c = ' ';
    return http::percent_decode(spaced);
}

// The whole text must be one decimal number: "12x" stops at the x and is refused. from_chars takes
// no leading "+" or blank, and a "-" only for signed types, so "-5" works for "since" but not for
// "limit".
template <class T>
std::expected<T, std::string> parse_integer(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    if (ec == std::errc::result_out_of_range)
        return std::unexpected("number too large to fit in target type");
    if (ec != std::errc() || end != text.data() + text.size())
        return std::unexpected("invalid digit found in string");
    return value;
}

// Pairs are split before decoding, so an encoded "&" or "=" stays part of its key or value.
// Unknown keys are decoded as well, and bad encoding in them fails the query.
std::expected<LogsQuery, std::string> parse_logs_query(std::string_view query) {
    LogsQuery parsed;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // npos + 1 wraps to 0, so without this case the last pair would be read again instead of
        // ending the loop.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        auto key = form_decode(pair.substr(0, eq));
        // A key without "=" gets an empty value, so a bare "limit" fails as an empty integer.
        auto value =
            form_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (!key || !value) return std::unexpected("invalid percent-encoding");
        if (*key == "limit") {
            if (parsed.limit) return std::unexpected("duplicate field `limit`");
            auto number = parse_integer<std::size_t>(*value);
            if (!number) return std::unexpected(number.error());
            parsed.limit = *number;
        } else if (*key == "since") {
            if (parsed.since) return std::unexpected("duplicate field `since`");
            auto number = parse_integer<std::int64_t>(*value);
            if (!number) return std::unexpected(number.error());
            parsed.since = *number;
        }
    }
    return parsed;
}

}  // namespace

http::Response not_enabled() { return error_json(503, "Runtime API is not enabled"); }

std::chrono::milliseconds parse_timeout(const http::Headers& headers) {
    auto value = headers.get("X-Timeout");
    if (!value || !http::is_safe_header_value(*value)) return kDefaultTimeout;
    std::string_view digits = *value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Also refuses a second sign, blanks and fractions such as "1.5"; past this point from_chars
    // can fail only by overflow.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return kDefaultTimeout;
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    // A number too big for 64 bits counts as invalid and gives 30 seconds, whereas 601 is capped
    // to 600 below.
    if (ec != std::errc() || end != digits.data() + digits.size() || seconds == 0)
        return kDefaultTimeout;
    // Capping before the cast keeps the value within the signed type and the conversion to
    // milliseconds.
    if (seconds > static_cast<std::uint64_t>(kMaxTimeout.count())) return kMaxTimeout;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

http::Response runtime_error_response(const RuntimeError& error) {
    using Kind = RuntimeError::Kind;
    // These starting values are the answer for Script, whose case changes nothing.
    int status = 500;
    std::string_view code = "script_error";
    switch (error.kind()) {
        case Kind::Forbidden:
            status = 403;
            code = "forbidden";
            break;
        case Kind::NotReady:
        case Kind::Transport:
            status = 503;
            code = "bridge_unavailable";
            break;
        case Kind::Timeout:
            status = 504;
            code = "timeout";
            break;
        case Kind::Script:
            break;
    }
    Json body;
    body["error"] = error.message();
    body["code"] = code;
    return json_response(status, body);
}

http::Task<http::Response> handle_runtime_lua(std::shared_ptr<const ServerState> state,
                                              http::Request& request) {
    co_return co_await runtime_eval(std::move(state), request, kEvalLua);
}

http::Task<http::Response> handle_runtime_lua_script(std::shared_ptr<const ServerState> state,
                                                     http::Request& request) {
    co_return co_await runtime_eval(std::move(state), request, kEvalLuaScript);
}

http::Task<http::Response> handle_runtime_logs(std::shared_ptr<const ServerState> state,
                                               http::Request& request) {
    // Parsed before the runtime check, so a malformed query gets 400 even when the runtime is
    // disabled. The result holds numbers, not views, so the temporary string may go.
    auto query = parse_logs_query(request.query.value_or(std::string()));
    if (!query)
        co_return http::Response::text(400, "Failed to deserialize query string: " + query.error());
    if (!state->runtime) co_return not_enabled();
    const auto* actor_ptr = request.extensions.get<auth::Actor>();
    if (actor_ptr == nullptr) co_return missing_actor();

    auto job = [backend = state->runtime, actor = *actor_ptr,
                limit = query->limit.value_or(kDefaultLogLimit),
                since = query->since]() -> RuntimeResult<std::vector<LogEntry>> {
        auto chosen = backend_for(backend, actor);
        if (!chosen) return std::unexpected(chosen.error());
        return (*chosen)->logs(limit, since);
    };
    // No race with the client here: the log query has no stop token and is awaited to its end.
    auto joined = co_await async::run_blocking(std::move(job));
    if (!joined) co_return http::Response::empty(500);
    if (!*joined) co_return runtime_error_response(joined->error());
    // Starting from an array makes an empty log answer [] and not null.
    Json entries = Json::array();
    for (const LogEntry& entry : **joined) entries.push_back(entry.to_json());
    Json answer;
    answer["logs"] = std::move(entries);
    co_return json_response(200, answer);
}

}  // namespace tw::server::handlers::runtime
