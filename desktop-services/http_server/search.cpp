/*
 * Answers the search status and search query routes of a space from a shared search service. A
 * query passes through stages that each end the request on failure: content type, body, JSON text,
 * record shape, value bounds, whether search is enabled, and finally a free place among the
 * running searches. Only then does the search run on the blocking pool, while the coroutine waits
 * for either its result or a timer. The process-wide place counter is the state that requests
 * share here, and a place belongs to the running search rather than to the waiting request.
 */
#include "desktop-services/http_server/search.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop-services/app_builder.hpp"
#include "desktop-services/semantic_search/query.hpp"
#include "desktop-services/semantic_search/service.hpp"
#include "server-common/unicode.hpp"
#include "server/async/blocking.hpp"
#include "server/auth/form.hpp"

namespace tw::desktop::http_server::search {

namespace http = server::http;
namespace async = server::async;
namespace form = server::auth::form;
using common::json::Json;
using semantic_search::SearchRequest;
using semantic_search::SearchService;
using namespace std::chrono_literals;

namespace {

constexpr auto kSearchWait = 30s;

http::Response json_answer(int status, const Json& value) {
    return http::Response::text(status, common::json::to_compact(value), "application/json");
}

// The message goes in as a JSON value, so quotes or control characters in a search's own error
// text are escaped and the body stays valid JSON.
http::Response failure(int status, std::string_view message) {
    Json body = Json::object();
    body["error"] = message;
    return json_answer(status, body);
}

// The searches running at once, across every space of the process.
class Capacity {
  public:
    static constexpr int kPermits = 2;

    // One place while it lives; released by the search that holds it when it
    // ends, whether or not anybody still waits for its answer.
    class Permit {
      public:
        // Does not raise the count itself: try_acquire has already done so, and a permit built
        // without that would lower used_ for a place nobody took.
        explicit Permit(Capacity* owner) : owner_(owner) {}
        // The moved-from permit loses its owner, so a place handed from the coroutine into the
        // search job is given back once, not once per object.
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        Permit& operator=(Permit&&) = delete;
        ~Permit() {
            if (owner_ != nullptr) owner_->used_.fetch_sub(1);
        }

      private:
        Capacity* owner_;
    };

    // A place when one is free, at once; never waits.
    std::optional<Permit> try_acquire() {
        // With one search running, used is 1 and the exchange makes it 2; the next caller reads 2
        // and gets nothing. When the exchange fails, it reloads used with the current count, so
        // the limit is checked again before each attempt and two racing callers cannot both take
        // the last place.
        int used = used_.load();
        do {
            if (used >= kPermits) return std::nullopt;
        } while (!used_.compare_exchange_weak(used, used + 1));
        return Permit(this);
    }

  private:
    std::atomic<int> used_{0};
};

// One counter for the whole process, created on first use; a counter per space or per request
// would not bound the total.
Capacity& capacity() {
    static Capacity shared;
    return shared;
}

// The text of a value that should have been a string (or null, when
// `nullable`).
std::expected<std::optional<std::string>, std::string> string_field(const Json& value,
                                                                    bool nullable) {
    // Without `nullable`, a successful result always holds a string, which is why read_fields may
    // dereference twice for the query and mode.
    if (value.is_string()) return value.get<std::string>();
    if (nullable && value.is_null()) return std::nullopt;
    return std::unexpected(
        fmt::format("invalid type: {}, expected a string", common::json::describe_value(value)));
}

std::unexpected<std::string> at(std::string_view where, std::string_view message) {
    return std::unexpected(fmt::format("{}: {}", where, message));
}

// Reads the four values into `request`; `where` names each in errors.
std::expected<void, std::string> read_fields(const Json* query, const Json* page, const Json* mode,
                                             const Json* limit, const auto& where,
                                             SearchRequest& request) {
    // A null pointer means the value was left out and keeps the default of SearchRequest. Reading
    // stops at the first bad value, with earlier ones already stored, so the request is usable
    // only on success.
    if (query != nullptr) {
        auto text = string_field(*query, false);
        if (!text) return at(where(0), text.error());
        request.query = std::move(**text);
    }
    if (page != nullptr) {
        auto text = string_field(*page, true);
        if (!text) return at(where(1), text.error());
        // A JSON null arrives here as an empty optional and means no related page, while an empty
        // string stays a present page, which refusal rejects.
        request.page = std::move(*text);
    }
    if (mode != nullptr) {
        auto text = string_field(*mode, false);
        if (!text) return at(where(2), text.error());
        request.mode = std::move(**text);
    }
    if (limit != nullptr) {
        auto count = common::json::as_u64(*limit);
        if (!count) return at(where(3), count.error());
        request.limit = *count;
    }
    return {};
}

bool has_search_text(std::string_view query) {
    return !common::unicode::trim_white_space(query).empty();
}

// The checks of a readable request, in order; the answer to the first that
// fails.
std::optional<http::Response> refusal(const SearchRequest& request) {
    // Measured on the query as sent, since query_service trims it only after these checks;
    // surrounding white space therefore counts towards the limit.
    if (request.query.size() > semantic_search::kMaxQueryBytes)
        return failure(400, "Search text must be at most 4096 bytes");
    if (request.mode != "hybrid" && request.mode != "words")
        return failure(400, "Search mode must be hybrid or words");
    if (request.limit < 1 || request.limit > semantic_search::kMaxResults)
        return failure(400, "Search limit must be between 1 and 100");
    if (request.page &&
        (request.page->empty() || request.page->size() > semantic_search::kMaxPageNameBytes))
        return failure(400, "Invalid related page");
    // White space alone is no search text, but it is accepted beside a related page, and the query
    // then becomes empty when trimmed.
    if (!request.page && !has_search_text(request.query))
        return failure(400, "Enter search text or select a related page");
    return std::nullopt;
}

}  // namespace

std::expected<SearchRequest, std::string> read_request(const Json& body) {
    static constexpr std::string_view kNames[] = {"query", "page", "mode", "limit"};
    SearchRequest request;
    if (body.is_object()) {
        const auto field = [&](std::size_t i) -> const Json* {
            const auto found = body.find(kNames[i]);
            return found == body.end() ? nullptr : &*found;
        };
        auto read = read_fields(
            field(0), field(1), field(2), field(3), [](std::size_t i) { return kNames[i]; },
            request);
        if (!read) return std::unexpected(read.error());
        return request;
    }
    if (body.is_array()) {
        // The page has to be present in the array form: ["tea"] is refused with length 1, while
        // ["tea", null] is read with the default mode and limit.
        if (body.size() < 2) {
            return std::unexpected(fmt::format(
                "invalid length {}, expected struct SearchRequest with 4 elements", body.size()));
        }
        if (body.size() > 4) {
            return std::unexpected(
                fmt::format("invalid length {}, expected fewer elements in array", body.size()));
        }
        const auto element = [&](std::size_t i) { return i < body.size() ? &body[i] : nullptr; };
        // Array errors name the position, such as "[3]" for the limit, where the object form names
        // the key.
        auto read = read_fields(
            element(0), element(1), element(2), element(3),
            [](std::size_t i) { return fmt::format("[{}]", i); }, request);
        if (!read) return std::unexpected(read.error());
        return request;
    }
    return std::unexpected(fmt::format("invalid type: {}, expected struct SearchRequest",
                                       common::json::describe_value(body)));
}

// Takes no search place and does not use the blocking pool, so it can answer while both places are
// taken.
http::Task<http::Response> status(std::shared_ptr<const SpaceAppState> app,
                                  http::Request& request) {
    (void)request;
    const auto record = semantic_search::shared()->status_for_space(app->space_key);
    http::Response response = json_answer(200, semantic_search::to_json(record));
    response.headers.set("Cache-Control", "no-store");
    co_return response;
}

http::Task<http::Response> query(std::shared_ptr<const SpaceAppState> app, http::Request& request) {
    auto answer = query_service(semantic_search::shared(), app->space_key, request, kSearchWait);
    co_return co_await std::move(answer);
}

http::Task<http::Response> query_service(std::shared_ptr<SearchService> service, std::string key,
                                         http::Request& request, std::chrono::milliseconds wait) {
    if (!form::has_json_content_type(request)) {
        co_return http::Response::text(415,
                                       "Expected request with `Content-Type: application/json`");
    }
    auto body = co_await form::read_body(request);
    if (!body) co_return std::move(body.error());
    // A key given twice is the record's error (422), not the text's (400).
    std::vector<std::string> repeated;
    auto json = common::json::parse_strict(*body, {.repeated_keys = &repeated});
    if (!json) {
        co_return http::Response::text(400,
                                       "Failed to parse the request body as JSON: " + json.error());
    }
    auto search = read_request(*json);
    // Replaces whatever read_request returned, so a repeated key is reported even when a value
    // also has the wrong type.
    if (!repeated.empty())
        search = std::unexpected(fmt::format("duplicate field `{}`", repeated.front()));
    if (!search) {
        co_return http::Response::text(
            422, "Failed to deserialize the JSON body into the target type: " + search.error());
    }
    if (auto refused = refusal(*search)) co_return std::move(*refused);
    search->query = std::string(common::unicode::trim_white_space(search->query));

    if (!service->status().enabled) co_return failure(503, semantic_search::kSearchDisabled);
    // Taken after every check on the request, so refused requests never occupy a place. If the
    // coroutine returns before the job is built, the permit's destructor gives it back.
    auto permit = capacity().try_acquire();
    if (!permit) co_return failure(429, "Search is busy; try again");

    const auto executor = co_await boost::asio::this_coro::executor;
    async::BlockingPool* pool = async::blocking_pool_of(executor);
    if (pool == nullptr) co_return failure(500, "Search worker failed");
    // The place is given back as soon as the search ends, before its answer
    // is handed over, so a client that asks again at once finds it free.
    auto job = [service, key = std::move(key), search = std::move(*search),
                permit = std::move(permit)]() mutable {
        auto answer = service->search(key, search);
        permit.reset();
        return answer;
    };
    auto started = async::start_blocking_on(pool->executor(), std::move(job));
    boost::asio::steady_timer timer(executor, wait);
    using namespace boost::asio::experimental::awaitable_operators;
    // Index 0 is the search's result and index 1 the timer. A timer that finishes first ends only
    // the wait; the job keeps its permit until the search returns.
    auto race = started.result() || timer.async_wait(boost::asio::use_awaitable);
    auto first = co_await std::move(race);
    if (first.index() == 1) co_return failure(504, "Search timed out");
    auto& joined = std::get<0>(first);
    // Two layers of failure: an empty outer result means the worker gave no answer (500), while an
    // inner error is the search's own (503).
    if (!joined) co_return failure(500, "Search worker failed");
    if (!*joined) co_return failure(503, joined->error());
    http::Response response = json_answer(200, semantic_search::to_json(**joined));
    response.headers.set("Cache-Control", "no-store");
    co_return response;
}

}  // namespace tw::desktop::http_server::search
