// Queries, status and reset of the search service over an in-memory space
// indexed by a tick, with a topic embedder (texts about roses and flowers are
// alike, so are texts about budgets and money).
#include "desktop-services/semantic_search/query.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "desktop-services/semantic_search/refresh.hpp"
#include "support/memory_space.hpp"
#include "support/temp_dir.hpp"
#include "support/topic_embedder.hpp"

namespace tw::desktop::semantic_search {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The key the fixture registers its space under, and the one `ask` uses unless told otherwise.
const std::string kKey = "space-1";

// A door the model load waits at until the test opens it.
class Door {
  public:
    // Announces its arrival before blocking. The door is never closed again, so a load that comes
    // after `open` passes straight through.
    void wait_here() {
        std::unique_lock lock(mutex_);
        arrived_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    // Waits on a flag, not on the notification itself, so it also returns when the load arrived
    // before this call.
    void wait_for_arrival() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return arrived_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool arrived_ = false;
    bool open_ = false;
};

// Gives each test an enabled service with one registered space, but runs no tick: nothing is
// indexed and no model is loaded until the test calls `tick`. Members are destroyed in reverse
// order, so the service reference goes before the door and the folder that its load function and
// data path depend on.
class QueryTest : public ::testing::Test {
  protected:
    QueryTest() {
        ServiceOptions options;
        options.data_dir = dir_.path() / "semantic-search-v1";
        options.load_model = [this](const fs::path&, const IsActive&, const OnPhase& on_phase)
            -> std::expected<std::unique_ptr<Embedder>, std::string> {
            // Reported before the wait at the door, so the status already reads "loading" while a
            // test holds the load there.
            on_phase("loading");
            // Read when the load runs, not when the service is built, so a test may set the door
            // after construction as long as it does so before the tick.
            if (load_door) load_door->wait_here();
            // Two topics: pages about roses or flowers become neighbours by meaning, and so do
            // pages about budgets or money, without sharing a word.
            return std::make_unique<test::TopicEmbedder>(
                std::vector<std::vector<std::string>>{{"rose", "flower"}, {"budget", "money"}});
        };
        service = std::make_shared<SearchService>(std::move(options));
        service->set_enabled(true);
        space->put("garden.md", "# Roses\nRoses grow in the garden.\n");
        space->put("flowers.md", "Tulips and other flower beds.\n");
        // "intro" and its line break take 6 bytes, so the passage under the heading starts at 6;
        // this is the "money@6" in the expected answers.
        space->put("money.md", "intro\n# Budget\nMarch budget.\n");
        space->put("notes/plan.md", "Plan the budget.\n");
        space->put("secret.md", "a:b:c");  // refused as unreadable when indexed
        space->put("empty.md", "");
        service->register_space(kKey, space);
    }

    std::expected<SearchResponse, std::string> ask(SearchRequest request,
                                                   std::string_view key = kKey) {
        return service->search(key, request);
    }

    // The answer's pages as "page@pos", or the error text.
    std::vector<std::string> pages(const std::expected<SearchResponse, std::string>& answer) {
        // Turning an error into a one-entry list lets one table hold answers and refusals alike.
        if (!answer) return {"error: " + answer.error()};
        std::vector<std::string> out;
        for (const SearchResult& r : answer->results)
            out.push_back(r.page + "@" + std::to_string(r.pos));
        return out;
    }

    test::TempDir dir_;
    std::shared_ptr<Door> load_door;
    std::shared_ptr<SearchService> service;
    std::shared_ptr<test::MemorySpace> space = std::make_shared<test::MemorySpace>();
};

// Pages are stored with ".md" but asked for and answered without it: "garden" is a page, while
// "garden.md" is refused. Fields a case leaves out of its request keep the defaults of
// `SearchRequest`.
struct QueryCase {
    const char* name;
    SearchRequest request;
    std::vector<std::string> expected;  // "page@pos", or "error: text"
};

TEST_F(QueryTest, AnswersTextAndRelatedPageQueriesFromFreshPages) {
    service->tick();
    // The refused values sit right outside the allowed ranges: 0 and 101 around a limit of 1 to
    // 100, 4,097 bytes for a query and 1,025 for a page name. In the related cases the query text
    // names another topic or nothing useful, so an answer drawn from it would show: "budget" with
    // the page "garden" must bring "flowers", not "money".
    const QueryCase cases[] = {
        {"hybrid: words and meaning",
         {.query = " flowers ", .mode = "hybrid"},
         // "flowers" is a word of the page name and a vector hit; "garden"
         // is about roses, a vector hit only.
         {"flowers@0", "garden@0"}},
        {"words only", {.query = "budget", .mode = "words"}, {"money@6", "notes/plan@0"}},
        {"words only: a word inside a longer one counts 0.5, one whole word 1/2.2",
         {.query = "tulips rose", .mode = "words"},
         {"garden@0", "flowers@0"}},
        {"limit counts pages", {.query = "budget", .mode = "words", .limit = 1}, {"money@6"}},
        {"related by words: the page's own text, never the page",
         {.query = "ignored", .page = "money", .mode = "words"},
         {"notes/plan@0"}},
        {"related by meaning: the page vector, never the page",
         {.query = "budget", .page = "garden", .mode = "hybrid"},
         {"flowers@0"}},
        {"related page of size 0 by words", {.page = "empty", .mode = "words"}, {}},
        {"related page of size 0 by meaning", {.page = "empty", .mode = "hybrid"}, {}},
        {"blank text", {.query = " \n", .mode = "hybrid"}, {}},
        {"limit 0", {.query = "budget", .limit = 0}, {"error: Invalid search request"}},
        {"limit 101", {.query = "budget", .limit = 101}, {"error: Invalid search request"}},
        {"other mode", {.query = "budget", .mode = "fuzzy"}, {"error: Invalid search request"}},
        {"query over 4096 bytes",
         {.query = std::string(4097, ' ')},
         {"error: Invalid search request"}},
        {"page over 1024 bytes",
         {.page = std::string(1025, 'p')},
         {"error: Invalid search request"}},
        {"page not listed", {.page = "missing"}, {"error: Page is not available for search"}},
        {"page not eligible", {.page = "garden.md"}, {"error: Page is not available for search"}},
        {"unreadable page by words",
         {.page = "secret", .mode = "words"},
         {"error: Page is not readable Markdown"}},
        {"unreadable page by meaning: indexed without a vector",
         {.page = "secret", .mode = "hybrid"},
         {"error: Page is not available for search"}},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = ask(c.request);
        EXPECT_EQ(pages(answer), c.expected);
        // A refusal carries no status to check. For the empty answers this shows that nothing
        // matched, not that the index was behind.
        if (answer) {
            EXPECT_FALSE(answer->waitingForIndex);
            EXPECT_EQ(answer->status.phase, "ready");
        }
    }
    // "money" leads because its passage holds "budget" three times, once as heading and twice in
    // the text, for 3 / 4.2 = 0.71 before the length divisor; "notes/plan" holds it once, for 1 /
    // 2.2 = 0.45.
    const auto hit = ask({.query = "budget", .mode = "words", .limit = 1});
    ASSERT_EQ(hit->results.size(), 1u);
    // The heading is kept without its "#", while the excerpt is the passage text with the heading
    // line in it.
    EXPECT_EQ(hit->results[0].heading, "Budget");
    EXPECT_EQ(hit->results[0].excerpt, "# Budget\nMarch budget.");
}

TEST_F(QueryTest, AnEditedPageWaitsForTheIndexAndIsLeftOutUntilIndexedAgain) {
    service->tick();
    // The new text still contains "Roses", so its absence from the answers below comes from the
    // outdated index entry, not from the words.
    space->put("garden.md", "# Roses\nRoses grow in the garden, and tulips.\n", 2000);

    const auto related = ask({.page = "garden", .mode = "hybrid"});
    ASSERT_TRUE(related) << related.error();
    // The empty list and this flag belong together: the page exists, but its indexed vector no
    // longer stands for its text.
    EXPECT_TRUE(related->waitingForIndex);
    EXPECT_TRUE(related->results.empty());
    EXPECT_EQ(pages(ask({.query = "roses", .mode = "words"})), std::vector<std::string>{});
    // "flowers" was not edited and still answers; one outdated page does not hold up the others.
    EXPECT_EQ(pages(ask({.query = "rose", .mode = "hybrid"})),
              std::vector<std::string>{"flowers@0"});

    service->tick();
    const auto again = ask({.page = "garden", .mode = "hybrid"});
    EXPECT_FALSE(again->waitingForIndex);
    EXPECT_EQ(pages(again), std::vector<std::string>{"flowers@0"});
    EXPECT_EQ(pages(ask({.query = "roses", .mode = "words"})),
              std::vector<std::string>{"garden@0"});
}

TEST_F(QueryTest, RefusesQueriesOfUnknownClosedFailingOrSwitchedOffSpaces) {
    service->tick();
    {
        // This is the only owner of the space. When the block ends the space is gone although its
        // key stays registered, which shows that the service does not keep a space alive.
        auto passing = std::make_shared<test::MemorySpace>();
        service->register_space("closed", passing);
    }
    EXPECT_EQ(ask({.query = "x"}, "nobody").error(), "Space is not available");
    EXPECT_EQ(ask({.query = "x"}, "closed").error(), "Space is closed");
    space->fail_listing(common::SpaceError::unauthorized());
    EXPECT_EQ(ask({.query = "x"}).error(), "Unauthorized");
    // Clears the listing failure, so that the last refusal can come only from the switch.
    space->fail_listing(std::nullopt);
    service->set_enabled(false);
    EXPECT_EQ(ask({.query = "x", .mode = "words"}).error(), "Semantic search is disabled");
}

// The model lock is held for the whole download and load of a model; a text
// query in the mode "hybrid" must not wait for it.
TEST_F(QueryTest, AHybridQueryDuringTheModelLoadAnswersAtOnceWithTheStatus) {
    // Set before the worker starts, as the load looks for the door when the tick reaches it.
    load_door = std::make_shared<Door>();
    std::thread worker([&] { service->tick(); });
    load_door->wait_for_arrival();

    // Asked on a thread of its own, so that a query stuck behind the load shows up as a timeout
    // instead of hanging the test.
    auto pending = std::async(std::launch::async, [&] { return ask({.query = "roses"}); });
    // Only stored here and asserted after the join. An ASSERT returning at this point would
    // destroy a joinable thread, which terminates the process, with the door still shut.
    const bool answered = pending.wait_for(1s) == std::future_status::ready;
    load_door->open();
    worker.join();
    ASSERT_TRUE(answered);
    const auto answer = pending.get();
    ASSERT_TRUE(answer) << answer.error();
    // No results, yet no waiting flag either: the phase alone tells the caller that the model is
    // not there yet.
    EXPECT_TRUE(answer->results.empty());
    EXPECT_FALSE(answer->waitingForIndex);
    EXPECT_EQ(answer->status.phase, "loading");

    // With the load finished the same query is answered in full. "garden" comes first because it
    // matches by word and by meaning, "flowers" by meaning only.
    EXPECT_EQ(pages(ask({.query = "roses"})), (std::vector<std::string>{"garden@0", "flowers@0"}));
}

TEST_F(QueryTest, ASecondResetWhileOneRunsIsRefusedAndChangesNothing) {
    load_door = std::make_shared<Door>();
    std::thread worker([&] { service->tick(); });
    // From here the tick is stuck inside the model load, which keeps the first reset from
    // finishing before the second is tried.
    load_door->wait_for_arrival();
    // The first reset waits for the running tick.
    auto first = std::async(std::launch::async, [&] { return service->reset(false); });
    while (!service->resetting.load()) std::this_thread::sleep_for(1ms);
    // Read with the first reset already under way, so that the comparison below is about the
    // second one.
    const std::uint64_t generation = service->generation.load();

    // Asks with the other argument value: the refusal must not depend on what kind of reset is
    // wanted.
    const auto second = service->reset(true);
    EXPECT_EQ(second.error(), "Search maintenance is already running");
    EXPECT_EQ(service->generation.load(), generation);
    EXPECT_EQ(service->status().phase, "resetting");
    EXPECT_EQ(service->status_for_space(kKey).phase, "resetting");

    // Releases the tick, which in turn lets the first reset go on; waiting for `first` before this
    // would never end.
    load_door->open();
    worker.join();
    const auto done = first.get();
    ASSERT_TRUE(done) << done.error();
    // A finished reset leaves the space still to be indexed, so the phase is not "ready".
    EXPECT_EQ(done->phase, "indexing");
    EXPECT_FALSE(service->resetting.load());
}

TEST_F(QueryTest, ARebuildDeletesOnlyIndexFilesAndReindexes) {
    service->tick();
    const std::string hex64(64, 'a');
    // 63 letters and a digit make 64 hex digits in upper case, so the match on the stem must
    // accept both cases.
    const std::string upper64 = std::string(63, 'B') + "0";
    struct Entry {
        std::string name;
        bool kept;
    };
    // A file is deleted only if its stem is exactly 64 hex digits and its extension is .bin,
    // .partial or .json. The kept names each break one part: 63 or 65 digits, a "g" among them,
    // another extension, none at all, or a stem that is an ordinary word.
    const Entry entries[] = {
        {hex64 + ".bin", false},
        {upper64 + ".partial", false},
        {hex64 + ".json", false},
        {std::string(63, 'a') + ".bin", true},  // a 63-digit stem
        {std::string(65, 'a') + ".bin", true},
        {std::string(63, 'a') + "g.bin", true},
        {hex64 + ".txt", true},
        {hex64, true},
        {"notes.bin", true},
    };
    // Stands for a downloaded model, which this kind of reset has to leave alone.
    fs::create_directories(service->data_dir / "model");
    std::ofstream(service->data_dir / "model" / "tokenizer.json") << "{}";
    for (const Entry& entry : entries) std::ofstream(service->data_dir / entry.name) << "x";
    const fs::path own_index = service->index_path(kKey);
    // Without this check the later absence of the file would prove nothing.
    ASSERT_TRUE(fs::exists(own_index));

    const auto rebuilt = service->reset(false);
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    for (const Entry& entry : entries)
        EXPECT_EQ(fs::exists(service->data_dir / entry.name), entry.kept) << entry.name;
    EXPECT_FALSE(fs::exists(own_index));
    EXPECT_TRUE(fs::exists(service->data_dir / "model" / "tokenizer.json"));
    EXPECT_EQ(service->status_for_space(kKey).phase, "indexing");
    // The index held in memory is dropped along with the file, so no old answers come back between
    // the reset and the next tick.
    EXPECT_EQ(pages(ask({.query = "budget", .mode = "words"})), std::vector<std::string>{});

    // A tick is all it takes: the space stays registered and the service enabled across the reset.
    service->tick();
    EXPECT_TRUE(fs::exists(own_index));
    EXPECT_EQ(pages(ask({.query = "budget", .mode = "words"})),
              (std::vector<std::string>{"money@6", "notes/plan@0"}));
}

TEST(SearchJson, KeysInOrderAndScoresAsTheirShortestDecimal) {
    const SearchResponse response{
        .waitingForIndex = false,
        .results = {{.page = "a", .pos = 3, .heading = "H", .excerpt = "x", .score = 1.0f / 61.0f}},
        .status = {.revision = 2,
                   .enabled = true,
                   .phase = "ready",
                   .completedPages = 1,
                   .totalPages = 1,
                   .error = std::nullopt}};
    // The score 1/61 is a float and is written with the fewest digits that read back as the same
    // float; widened to double first, it would show more digits. An absent error is written as
    // null, not left out.
    EXPECT_EQ(common::json::to_compact(to_json(response)),
              R"({"waitingForIndex":false,"results":[{"page":"a","pos":3,"heading":"H",)"
              R"("excerpt":"x","score":0.016393442}],"status":{"revision":2,"enabled":true,)"
              R"("phase":"ready","completedPages":1,"totalPages":1,"error":null}})");
}

}  // namespace
}  // namespace tw::desktop::semantic_search
