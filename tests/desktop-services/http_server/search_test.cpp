// The query route over a search service of the test's own, called without a
// socket, with a topic embedder that can hold query embeddings at a gate.
#include "desktop-services/http_server/search.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop-services/semantic_search/query.hpp"
#include "support/memory_space.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "support/topic_embedder.hpp"

namespace tw::desktop::http_server::search {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using semantic_search::SearchService;
using server::http::Request;
using server::http::Response;

// The fixture registers its space under this key and post() queries with the same one, so the two
// must stay equal.
const std::string kKey = "space-1";
constexpr std::uint64_t kBodyLimit = 16'384;

// A space that counts its listings: a query that starts searching lists it.
class CountingSpace final : public test::MemorySpace {
  public:
    // The count goes up before the listing is made, and it is atomic because the test thread polls
    // it while searches run on other threads.
    common::SpaceResult<std::vector<common::FileMeta>> fetch_file_list() override {
        ++listings;
        return MemorySpace::fetch_file_list();
    }
    std::atomic<int> listings{0};
};

// Query embeddings wait here while it is shut.
class Gate {
  public:
    // The predicate lets a caller straight through an open gate and guards against spurious
    // wakeups. Waiting releases the mutex, so set() can get in to open the gate.
    void pass() {
        std::unique_lock lock(mutex_);
        open_changed_.wait(lock, [&] { return open_; });
    }
    // Wakes all waiters, as two searches can be held here at the same time.
    void set(bool open) {
        std::lock_guard lock(mutex_);
        open_ = open;
        open_changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable open_changed_;
    // Starts open, so the fixture's setup and the tests that leave the gate alone do not block.
    bool open_ = true;
};

class SearchRouteTest : public ::testing::Test {
  protected:
    // Builds a ready service: options first, then enabling, two pages, registration and one tick.
    // The tests expect the index to be ready without ticking again.
    SearchRouteTest() {
        semantic_search::ServiceOptions options;
        options.data_dir = dir_.path() / "semantic-search-v1";
        // The loader captures its own copy of the shared pointer, so the gate lives as long as any
        // embedder that may still wait on it.
        options.load_model = [gate = gate_](const fs::path&, const semantic_search::IsActive&,
                                            const semantic_search::OnPhase&)
            -> std::expected<std::unique_ptr<semantic_search::Embedder>, std::string> {
            return std::make_unique<test::TopicEmbedder>(
                std::vector<std::vector<std::string>>{{"rose"}},
                [gate](std::string_view, bool is_query) {
                    // Only query embeddings wait. Page embeddings pass even while the gate is
                    // shut, so indexing cannot get stuck on it.
                    if (is_query) gate->pass();
                });
        };
        service_ = std::make_shared<SearchService>(std::move(options));
        service_->set_enabled(true);
        space_->put("garden.md", "# Roses\nRoses grow in the garden.\n");
        space_->put("notes.md", "Plain notes.\n");
        service_->register_space(kKey, space_);
        service_->tick();
        // Setup may have listed the space already. Starting again from zero makes the count cover
        // only the searches a test starts itself.
        space_->listings = 0;
    }

    // Runs the route's coroutine to its end and returns the answer, so the calling thread is held
    // for up to about `wait`. The body limit is set by hand because no connection is there to do
    // it.
    Response post(std::string body, std::string content_type = "application/json",
                  std::chrono::milliseconds wait = 30s) {
        Request request = Request::make("POST", "/.app-search/query", std::move(body));
        request.headers.set("Content-Type", content_type);
        request.body_limit = kBodyLimit;
        return test::run_task(query_service(service_, kKey, request, wait));
    }

    // Waits until `count` searches have started.
    void await_searches(int count) {
        // Polls up to 10,000 times with 1 ms sleeps, so at least ten seconds pass before it gives
        // up. The loop also stops above `count`, and the equality check then reports the surplus
        // search.
        for (int i = 0; i < 10'000 && space_->listings < count; ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(space_->listings, count);
    }

    // Members are destroyed in reverse order: the fixture lets go of the service first, while the
    // space, the gate and the data folder still exist.
    test::TempDir dir_;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    std::shared_ptr<CountingSpace> space_ = std::make_shared<CountingSpace>();
    std::shared_ptr<SearchService> service_;
};

// The content type comes last and has a default, so only the row that tests it has to name it.
struct Refusal {
    const char* name;
    std::string body;
    int status;
    std::string answer;  // the whole body, or its start for parser texts ending in ": "
    std::string content_type = "application/json";
};

// Inserts the text without escaping it, so callers must pass text that is free of quotes and
// backslashes.
std::string json_error(std::string_view text) {
    return R"({"error":")" + std::string(text) + R"("})";
}

TEST_F(SearchRouteTest, BadInputIsRefusedWithoutStartingASearch) {
    const std::string deserialize = "Failed to deserialize the JSON body into the target type: ";
    // The JSON text is 17 bytes long, so 16,368 spaces bring it to 16,385, one over the limit.
    // Trailing spaces are legal JSON, which leaves the size as the only ground for refusal.
    const std::string padded_to_limit_plus_one =
        R"({"query":"roses"})" + std::string(kBodyLimit + 1 - 17, ' ');
    // Values of the right type but out of range give 400, as with limit 0, while a wrong type or a
    // negative limit gives 422. The query's length counts before trimming: "x" and 4096 spaces are
    // 4097 bytes and too long. In array form the first two elements are required and a fifth is
    // refused.
    const Refusal cases[] = {
        {"empty object", "{}", 400, json_error("Enter search text or select a related page")},
        {"blank query", R"({"query":" \t\n"})", 400,
         json_error("Enter search text or select a related page")},
        {"query of 4097 bytes, mostly white space",
         R"({"query":"x)" + std::string(4096, ' ') + R"("})", 400,
         json_error("Search text must be at most 4096 bytes")},
        {"other mode", R"({"query":"x","mode":"fuzzy"})", 400,
         json_error("Search mode must be hybrid or words")},
        {"limit 0", R"({"query":"x","limit":0})", 400,
         json_error("Search limit must be between 1 and 100")},
        {"limit 101", R"({"query":"x","limit":101})", 400,
         json_error("Search limit must be between 1 and 100")},
        {"empty page", R"({"page":""})", 400, json_error("Invalid related page")},
        {"page of 1025 bytes", R"({"page":")" + std::string(1025, 'p') + R"("})", 400,
         json_error("Invalid related page")},
        {"number for the query", R"({"query":5})", 422,
         deserialize + "query: invalid type: integer `5`, expected a string"},
        {"string for the limit", R"({"query":"x","limit":"5"})", 422,
         deserialize + "limit: invalid type: string \"5\", expected u64"},
        {"negative limit", R"({"query":"x","limit":-1})", 422,
         deserialize + "limit: invalid value: integer `-1`, expected u64"},
        {"null mode", R"({"query":"x","mode":null})", 422,
         deserialize + "mode: invalid type: null, expected a string"},
        {"duplicate key", R"({"query":"x","query":"y"})", 422,
         deserialize + "duplicate field `query`"},
        {"duplicate unknown key", R"({"query":"x","n":1,"n":2})", 422,
         deserialize + "duplicate field `n`"},
        {"a string", R"("roses")", 422,
         deserialize + "invalid type: string \"roses\", expected struct SearchRequest"},
        {"array without the page", R"(["roses"])", 422,
         deserialize + "invalid length 1, expected struct SearchRequest with 4 elements"},
        {"array too long", R"(["roses",null,"words",5,1])", 422,
         deserialize + "invalid length 5, expected fewer elements in array"},
        {"not JSON", R"({"query":)", 400, "Failed to parse the request body as JSON: "},
        {"text after the value", R"({"query":"x"} x)", 400,
         "Failed to parse the request body as JSON: "},
        {"16,385 bytes", padded_to_limit_plus_one, 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"not JSON content", R"({"query":"x"})", 415,
         "Expected request with `Content-Type: application/json`", "text/plain"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const Response response = post(c.body, c.content_type);
        EXPECT_EQ(response.status, c.status);
        const std::string body = response.body;
        // For syntax errors only the fixed prefix is compared, so the parser's own wording may
        // change without breaking the test.
        if (c.answer.ends_with(": "))
            EXPECT_TRUE(body.starts_with(c.answer)) << body;
        else
            EXPECT_EQ(body, c.answer);
        EXPECT_FALSE(response.headers.get("Cache-Control"));
    }
    EXPECT_EQ(space_->listings, 0);
}

TEST_F(SearchRouteTest, AnswersWithTheResponseAndNoStore) {
    struct Case {
        const char* name;
        std::string body;
        std::string first_page;
    };
    // An empty first_page means that no results are expected. The last row pads 17 bytes with
    // 16,367 spaces to exactly 16,384, which shows that the limit itself is still allowed.
    const Case cases[] = {
        {"object", R"({"query":" roses ","mode":"words","limit":5})", "garden"},
        {"defaults: hybrid, 20", R"({"query":"roses","unknown":[1]})", "garden"},
        {"array", R"(["roses",null,"words"])", "garden"},
        {"only a related page", R"({"page":"notes","mode":"words"})", ""},
        {"exactly 16,384 bytes", R"({"query":"roses"})" + std::string(kBodyLimit - 17, ' '),
         "garden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Response response = post(c.body);
        ASSERT_EQ(response.status, 200) << response.body;
        EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
        const auto json = common::json::parse_strict(response.body);
        ASSERT_TRUE(json);
        EXPECT_EQ((*json)["waitingForIndex"], false);
        EXPECT_EQ((*json)["status"]["phase"], "ready");
        if (c.first_page.empty()) {
            EXPECT_TRUE((*json)["results"].empty());
        } else {
            // Results name the page without its extension, so garden.md comes back as "garden",
            // with the heading taken from its "# Roses" line.
            EXPECT_EQ((*json)["results"][0]["page"], c.first_page);
            EXPECT_EQ((*json)["results"][0]["heading"], "Roses");
        }
    }
}

TEST_F(SearchRouteTest, SearchFailuresAndASwitchedOffServiceAnswer503) {
    // The name is well formed, so it passes the input checks that refuse an empty or overlong
    // page, and fails only because the space has no such page.
    EXPECT_EQ(post(R"({"page":"missing"})").body, json_error("Page is not available for search"));
    service_->set_enabled(false);
    const Response off = post(R"({"query":"roses"})");
    EXPECT_EQ(off.status, 503);
    EXPECT_EQ(off.body, json_error("Semantic search is disabled"));
}

// Two searches at once across the process; a search that outlives its
// caller's wait keeps its place until it ends.
TEST_F(SearchRouteTest, AThirdSearchIsBusyAndTimedOutSearchesKeepTheirPlaces) {
    // Shut before the callers start, so both hybrid queries stop at their embedding and cannot
    // finish early.
    gate_->set(false);
    // Sized up front, so the references the threads capture stay valid. Each thread writes its own
    // element, which is read only after the join.
    std::vector<Response> timed_out(2);
    std::vector<std::thread> callers;
    for (auto& answer : timed_out)
        callers.emplace_back(
            [&] { answer = post(R"({"query":"roses"})", "application/json", 200ms); });
    // Both searches must hold their places before the third is sent, or it could take one of them.
    await_searches(2);
    const Response busy = post(R"({"query":"roses","mode":"words"})");
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(busy.body, json_error("Search is busy; try again"));
    for (auto& caller : callers) caller.join();
    for (const Response& answer : timed_out) {
        EXPECT_EQ(answer.status, 504);
        EXPECT_EQ(answer.body, json_error("Search timed out"));
    }
    // Both callers have their 504 by now, but the gate is still shut and their searches still run,
    // so no place is free. The count of 2 below confirms that neither refused query reached the
    // space.
    EXPECT_EQ(post(R"({"query":"roses","mode":"words"})").status, 429);
    EXPECT_EQ(space_->listings, 2);

    gate_->set(true);
    // The held searches give up their places some time after the gate opens, so a 429 is retried,
    // up to 1000 times at 10 ms intervals. Any other status ends the loop and is judged below.
    Response freed = post(R"({"query":"roses"})");
    for (int i = 0; i < 1000 && freed.status == 429; ++i) {
        std::this_thread::sleep_for(10ms);
        freed = post(R"({"query":"roses"})");
    }
    EXPECT_EQ(freed.status, 200);
}

}  // namespace
}  // namespace tw::desktop::http_server::search
