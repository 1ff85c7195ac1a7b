// The search service driven tick by tick, as its worker drives it, over
// in-memory spaces, a counting fake embedder and a clock the test moves.
#include "desktop-services/semantic_search/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "desktop-services/semantic_search/index_file.hpp"
#include "desktop-services/semantic_search/refresh.hpp"
#include "server-common/revision.hpp"
#include "support/memory_space.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop::semantic_search {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A unit vector that depends on the text, so that equal texts embed equally.
class FakeEmbedder final : public Embedder {
  public:
    // Both arguments are kept by reference, so the counter and the hook must outlive the embedder.
    FakeEmbedder(std::atomic<int>& calls, const std::function<void()>& on_embed)
        : calls_(calls), on_embed_(on_embed) {}
    std::expected<Embedding, std::string> embed(std::string_view text, bool) const override {
        // The count rises before the hook runs, so a hook that reads the counter sees the current
        // call included.
        ++calls_;
        if (on_embed_) on_embed_();
        // One component is 1 and the rest are 0, so the length is 1 without any normalising. Two
        // different texts may share a component when their hashes agree modulo kEmbeddingSize, so
        // tests count calls and do not compare vectors.
        Embedding vector{};
        vector[std::hash<std::string_view>{}(text) % kEmbeddingSize] = 1.0f;
        return vector;
    }

  private:
    std::atomic<int>& calls_;
    const std::function<void()>& on_embed_;  // the test's, as it is at each call
};

// Gives each test an enabled service whose model loader and clock are replaced by members the test
// can change. No worker is started here, so unless a test starts one, the work happens inside
// tick() on the test's own thread.
class ServiceTest : public ::testing::Test {
  protected:
    ServiceTest() {
        ServiceOptions options;
        // The directory is only named here, not created. The test without spaces relies on this
        // when it checks that a tick leaves no directory behind.
        options.data_dir = dir_.path() / "semantic-search-v1";
        options.load_model =
            [this](
                const fs::path&, const IsActive& is_active,
                const OnPhase& on_phase) -> std::expected<std::unique_ptr<Embedder>, std::string> {
            // The order of these steps matters: the hook runs before the activity check, so a hook
            // that switches search off is noticed by the same load. Loads are counted first, so
            // failed ones count too.
            ++loads;
            on_phase("loading");
            if (during_load) during_load();
            // With loader_checks_activity false, the loader hands over a model although search was
            // switched off meanwhile, which is the second case of SwitchOffTest.
            if (loader_checks_activity && !is_active())
                return std::unexpected(std::string(kSearchDisabled));
            if (load_error) return std::unexpected(*load_error);
            // The hook is passed by reference to the member, so a test can set on_embed after the
            // model is loaded and the next embedding already calls it.
            return std::make_unique<FakeEmbedder>(embeddings, on_embed);
        };
        // Time stands still until a test moves the clock, so a slow machine cannot cause a
        // checkpoint by elapsed time.
        options.now = [this] { return clock; };
        service = std::make_shared<SearchService>(std::move(options));
        service->set_enabled(true);
    }

    // The pages are page0.md, page1.md and so on, all with the same body. The caller has to keep
    // the returned pointer for as long as the space should stay open, because the service forgets
    // a space whose owner has let go of it.
    std::shared_ptr<test::MemorySpace> space_with(int pages, std::string_view body = "Some text") {
        auto space = std::make_shared<test::MemorySpace>();
        for (int i = 0; i < pages; ++i)
            space->put("page" + std::to_string(i) + ".md", std::string(body));
        return space;
    }

    // Copies the pointer under the lock, so the entry stays alive after the lock is released even
    // if the registration is replaced. An unknown key throws std::out_of_range and fails the test.
    std::shared_ptr<Space> registered(std::string_view key) {
        std::lock_guard lock(service->spaces_mutex);
        return service->spaces.at(std::string(key));
    }
    // registered() has released spaces_mutex before index_mutex is taken, so this helper never
    // holds both locks at once.
    std::size_t indexed_pages(std::string_view key) {
        auto space = registered(key);
        std::lock_guard lock(space->index_mutex);
        return space->index.pages.size();
    }
    // Reads the status stored in the space's own entry, not the combined one that
    // service->status() returns.
    SearchStatus space_status(std::string_view key) {
        auto space = registered(key);
        std::lock_guard lock(space->status_mutex);
        return space->space_status;
    }
    // A data directory that does not exist sets the error code and gives an empty range, so the
    // result is an empty list and no exception.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(service->data_dir, error))
            names.push_back(entry.path().filename().string());
        return names;
    }
    // A file that cannot be opened gives an empty string. Binary mode keeps the bytes exact, so
    // two results can be compared for an unchanged file.
    static std::string bytes_of(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    test::TempDir dir_;
    std::atomic<int> loads{0};
    std::atomic<int> embeddings{0};
    std::function<void()> during_load;
    bool loader_checks_activity = true;
    std::function<void()> on_embed;
    std::optional<std::string> load_error;
    std::chrono::steady_clock::time_point clock{};
    // Declared last and therefore destroyed first, while the hooks, the clock and the temporary
    // directory that its callbacks reach through the fixture still exist.
    std::shared_ptr<SearchService> service;
};

TEST_F(ServiceTest, IndexesAPageWithItsPassagesAndWritesThePrivateIndexFile) {
    auto space = space_with(1, "# Title\n\nFirst passage.");
    service->register_space("/notes", space);
    service->tick();

    // The whole status is compared, so a changed field cannot slip by. The service's own revision
    // is 0 here although a page was indexed: pages raise the revision of their space.
    EXPECT_EQ(service->status(), (SearchStatus{.revision = 0,
                                               .enabled = true,
                                               .phase = "ready",
                                               .completedPages = 1,
                                               .totalPages = 1,
                                               .error = std::nullopt}));
    EXPECT_EQ(space_status("/notes").phase, "ready");
    EXPECT_EQ(embeddings, 2);  // one passage and the page vector
    const fs::path file = index_file::path(service->data_dir, "/notes");
    auto stored = index_file::read(file);
    ASSERT_TRUE(stored) << stored.error().text;
    // The index names a page without its .md suffix.
    ASSERT_EQ(stored->pages.count("page0"), 1u);
    EXPECT_EQ(stored->pages.at("page0").chunks.size(), 1u);
    // The index holds text from the user's pages, so the exact mode is checked: 0600 for the file,
    // and below it 0700 for the directory.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(service->data_dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ServiceTest, WithNoSpaceATickIsReadyAndLoadsNoModel) {
    service->tick();
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(service->status().phase, "ready");
    EXPECT_FALSE(fs::exists(service->data_dir));
}

// Switching search off while the model is obtained: whether the loader
// notices it (a download asks at every piece) or completes anyway (opening
// the model), the stale tick publishes no status and writes no file; a model
// that was returned is kept until the next tick drops it.
class SwitchOffTest : public ServiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SwitchOffTest, DuringTheModelStepWritesNothing) {
    loader_checks_activity = GetParam();
    auto space = space_with(3);
    service->register_space("/notes", space);
    // The switch happens on the ticking thread, from inside the loader, so the tick is halfway
    // through its work when its generation becomes stale.
    during_load = [this] { service->set_enabled(false); };
    service->tick();

    EXPECT_EQ(service->status().phase, "disabled");
    EXPECT_EQ(service->status().error, std::nullopt);
    EXPECT_EQ(space_status("/notes").phase, "disabled");
    // Three pages are registered, but a disabled space reports no counts.
    EXPECT_EQ(space_status("/notes").totalPages, 0u);
    EXPECT_EQ(embeddings, 0);
    EXPECT_TRUE(files().empty());
    // This second tick runs with search disabled and releases the model, if the first one received
    // any.
    service->tick();
    EXPECT_FALSE(service->model_ready);
    EXPECT_EQ(service->model, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Loaders, SwitchOffTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Notices" : "Completes"; });

// A failed load belongs to the service as a whole, so a space asked through status_for_space
// reports it too. The failure is not remembered as final: the second tick calls the loader again,
// which makes two loads.
TEST_F(ServiceTest, AFailedModelLoadIsTheServiceErrorAndTheNextTickTriesAgain) {
    auto space = space_with(1);
    service->register_space("/notes", space);
    load_error = "Checksum mismatch for tokenizer.json";
    service->tick();
    EXPECT_EQ(service->status().phase, "error");
    EXPECT_EQ(service->status().error, "Checksum mismatch for tokenizer.json");
    EXPECT_EQ(service->status_for_space("/notes").phase, "error");

    load_error.reset();
    service->tick();
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(service->status().phase, "ready");
}

TEST_F(ServiceTest, AReplacedRegistrationReadsTheIndexFileAgainInsteadOfEmbedding) {
    auto space = space_with(4);
    service->register_space("/notes", space);
    service->tick();
    const int first = embeddings;
    // Four pages with one passage each take 4 × (1 passage + 1 page vector) = 8 embeddings.
    ASSERT_EQ(first, 8);

    // A later tick of the same registration works from memory alone.
    service->tick();
    EXPECT_EQ(embeddings, first);
    EXPECT_EQ(registered("/notes")->revision, 4u);  // four pages read

    // Registering the same key again puts a fresh entry in place of the old one, with an empty
    // index and a revision that starts over. The next tick fills it from the index file, so the
    // embedding count stays at 8.
    service->register_space("/notes", space);
    EXPECT_EQ(indexed_pages("/notes"), 0u);
    service->tick();
    EXPECT_EQ(embeddings, first);
    EXPECT_EQ(indexed_pages("/notes"), 4u);
    EXPECT_EQ(registered("/notes")->revision, 1u);  // the file taken, nothing re-read
    EXPECT_EQ(service->status_for_space("/notes").revision, 1u);
}

TEST_F(ServiceTest, AChangedPageIsReembeddedAndATouchedOneOnlyUpdated) {
    auto space = space_with(2);
    service->register_space("/notes", space);
    service->tick();
    const int first = embeddings;
    const std::uint64_t revision = registered("/notes")->revision;

    space->put("page0.md", "Some text", 5000);  // same bytes, new time
    space->put("page1.md", "Other text", 5000);
    service->tick();
    // Only page1 has new bytes, and it costs one passage and one page vector. The bytes of page0
    // are unchanged, so its vectors are kept.
    EXPECT_EQ(embeddings, first + 2);
    // Both pages raise the revision, the touched one as well, because its stored time changed.
    EXPECT_EQ(registered("/notes")->revision, revision + 2);
    auto stored = index_file::read(index_file::path(service->data_dir, "/notes"));
    ASSERT_TRUE(stored);
    // The new time must reach the file too, not only the index in memory.
    EXPECT_EQ(stored->pages.at("page0").modified, 5000);
}

TEST_F(ServiceTest, AClosedSpaceIsForgottenAndLeavesTheCounts) {
    auto kept = space_with(1);
    auto closed = space_with(2);
    service->register_space("/kept", kept);
    service->register_space("/closed", closed);
    service->tick();
    EXPECT_EQ(service->status().totalPages, 3u);

    // This drops the last owner the test holds. The next tick finds the space gone and removes its
    // entry, so the total falls from 1 + 2 = 3 to 1.
    closed.reset();
    service->tick();
    EXPECT_EQ(service->status().totalPages, 1u);
    std::lock_guard lock(service->spaces_mutex);
    EXPECT_EQ(service->spaces.count("/closed"), 0u);
}

TEST_F(ServiceTest, OneFailingSpaceMakesTheServiceErrorWithSummedCounts) {
    auto good = space_with(2);
    auto bad = space_with(1);
    // A space that cannot be listed adds nothing to the sums, so both totals are the 2 pages of
    // the good space. Its error becomes the service's error, while the good space is still indexed
    // and ready.
    bad->fail_listing(common::SpaceError::not_found());
    service->register_space("/good", good);
    service->register_space("/bad", bad);
    service->tick();
    const SearchStatus status = service->status();
    EXPECT_EQ(status.phase, "error");
    EXPECT_EQ(status.error, common::SpaceError::not_found().message());
    EXPECT_EQ(status.totalPages, 2u);
    EXPECT_EQ(status.completedPages, 2u);
    EXPECT_EQ(space_status("/good").phase, "ready");
}

// The save of an index becomes stale while it writes (search switched on
// again): the temporary file goes, the previous index file stays as it was
// and the index stays unsaved.
TEST_F(ServiceTest, AStaleCheckpointKeepsThePreviousIndexFile) {
    auto space = space_with(1);
    service->register_space("/notes", space);
    service->tick();
    const fs::path file = index_file::path(service->data_dir, "/notes");
    const std::string before = bytes_of(file);

    space->put("page1.md", "A new page");
    auto entry = registered("/notes");
    // No tick has seen the new page yet, so the entry is marked unsaved by hand. The last check
    // then shows that a stale save leaves the mark in place.
    entry->dirty = true;
    // Taken before the switch below, so that the save runs for a generation that is overtaken
    // while it writes.
    const std::uint64_t g = service->generation;
    // Holding the index mutex stops the save after it has created its temporary file and before it
    // can finish. The loop below waits for that file, which fixes the moment at which the save
    // becomes stale.
    std::unique_lock index_lock(entry->index_mutex);
    std::expected<void, std::string> saved;
    std::thread saver([&] { saved = service->save_checkpoint(*entry, "/notes", g); });
    fs::path partial = file;
    partial.replace_extension("partial");
    while (!fs::exists(partial)) std::this_thread::sleep_for(1ms);
    // Search is already on, yet enabling it again still starts a new generation and makes g stale.
    service->set_enabled(true);
    // Makes the index in memory differ from the file, so a save that went through by mistake would
    // change the bytes compared below.
    entry->index.pages["late"] = Page{};
    index_lock.unlock();
    saver.join();

    // Being overtaken is not a failure: the save reports success and simply leaves the old file.
    EXPECT_TRUE(saved);
    EXPECT_EQ(bytes_of(file), before);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_TRUE(entry->dirty);
}

TEST_F(ServiceTest, ACheckpointEveryFiftyPagesAndEveryThirtySeconds) {
    auto space = space_with(120);
    int seen = 0;
    std::vector<int> saved_at;
    const fs::path file = index_file::path(service->data_dir, "/notes");
    on_embed = [&] {
        // Two embeddings per page: called at the page vector of page `seen`.
        if (embeddings % 2 != 0) return;
        ++seen;
        // The clock jumps during the last embedding of page 70, so the check after that page finds
        // the interval elapsed and saves 70 pages.
        if (seen == 70) clock += kCheckpointInterval;
        auto stored = index_file::read(file);
        // A file that is missing or cannot be read counts as 0 pages, which gives the first value
        // in the list.
        const int pages = stored ? static_cast<int>(stored->pages.size()) : 0;
        if (saved_at.empty() || saved_at.back() != pages) saved_at.push_back(pages);
    };
    service->register_space("/notes", space);
    service->tick();
    // A save is seen at the next page: the one after page 50 shows at page 51. The timed save at
    // 70 does not restart the count of fifty, so the next one comes at 100 and not at 120. The
    // final save of 120 follows the last embedding and is read separately below.
    EXPECT_EQ(saved_at, (std::vector<int>{0, 50, 70, 100}));
    auto stored = index_file::read(file);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->pages.size(), 120u);
}

// Limits: 10,000 eligible pages are indexed, 10,001 end the refresh with its
// message and remove nothing. The pages hold a NUL byte, so they are kept as
// entries without passages and the test embeds nothing.
TEST_F(ServiceTest, TheLimitOfPagesPerSpace) {
    // The length is given explicitly, because a view made from the bare literal would end at the
    // NUL and be empty.
    auto space = space_with(10'000, std::string_view("\0", 1));
    service->register_space("/big", space);
    service->tick();
    EXPECT_EQ(space_status("/big").phase, "ready");
    EXPECT_EQ(indexed_pages("/big"), 10'000u);

    // This is page 10,001. The refresh reports the error, and the 10,000 entries from the first
    // tick stay in the index.
    space->put("one-more.md", "text");
    service->tick();
    EXPECT_EQ(space_status("/big").phase, "error");
    EXPECT_EQ(space_status("/big").error, kTooManyPages);
    EXPECT_EQ(indexed_pages("/big"), 10'000u);
    EXPECT_EQ(service->status().error, kTooManyPages);
}

TEST_F(ServiceTest, APageOfTheLargestSizeIsIndexedAndOneByteMoreIsNot) {
    auto space = std::make_shared<test::MemorySpace>();
    space->put("largest.md", std::string(kMaxPageBytes, 'x'));
    space->put("larger.md", std::string(kMaxPageBytes + 1, 'x'));
    service->register_space("/notes", space);
    service->tick();
    auto entry = registered("/notes");
    // The entry is declared before the lock and so destroyed after it, which keeps the mutex alive
    // until it is unlocked.
    std::lock_guard lock(entry->index_mutex);
    ASSERT_EQ(entry->index.pages.count("largest"), 1u);
    EXPECT_FALSE(entry->index.pages.at("largest").chunks.empty());
    EXPECT_EQ(entry->index.pages.count("larger"), 0u);
}

TEST_F(ServiceTest, SwitchingOffWhileEmbeddingKeepsThePagesPreviousEntry) {
    auto space = space_with(1, "old");
    service->register_space("/notes", space);
    service->tick();
    space->put("page0.md", "new text", 9000);
    // Set after the first tick, so only the embedding of the new text triggers it. The unfinished
    // result is discarded, and the page keeps the hash of "old", the bytes it was last fully
    // indexed with.
    on_embed = [this] { service->set_enabled(false); };
    service->tick();
    auto entry = registered("/notes");
    std::lock_guard lock(entry->index_mutex);
    EXPECT_EQ(entry->index.pages.at("page0").hash, common::sha256_hex("old"));
}

TEST_F(ServiceTest, StopWorkerEndsTheWorkerWithinTheBound) {
    ASSERT_TRUE(service->start_worker(service));
    service->register_space("/notes", space_with(2));
    EXPECT_TRUE(service->stop_worker(5s));
    // After a stop even the newest generation no longer counts as current, so work that checks its
    // generation ends as well.
    EXPECT_FALSE(service->is_current(service->generation));
}

struct EligibleCase {
    // Becomes part of the test's name, so it must be unique and consist of letters, digits or
    // underscores.
    const char* name;
    common::FileMeta meta;
    bool eligible;
};

class EligibleTest : public ::testing::TestWithParam<EligibleCase> {};

TEST_P(EligibleTest, DecidesFromTheMetadata) {
    EXPECT_EQ(eligible(GetParam().meta), GetParam().eligible);
}

// The defaults describe an eligible page, so each case needs to change only the field it is about.
common::FileMeta meta(std::string name, std::int64_t size = 10, std::string perm = "rw") {
    common::FileMeta listed;
    listed.name = std::move(name);
    listed.size = size;
    listed.perm = std::move(perm);
    return listed;
}

// The limits are inclusive: a name of 1021 + 3 = 1024 bytes passes and 1025 does not, and 262,144
// bytes pass where 262,145 do not. The suffix is matched with its case, a read-only page counts,
// and only the one library page is excluded, not its folder.
INSTANTIATE_TEST_SUITE_P(
    Pages, EligibleTest,
    ::testing::Values(EligibleCase{"Plain", meta("a.md"), true},
                      EligibleCase{"ReadOnly", meta("a.md", 10, "ro"), true},
                      EligibleCase{"NoPermission", meta("a.md", 10, ""), false},
                      EligibleCase{"OnlySuffix", meta(".md"), true},
                      EligibleCase{"UpperSuffix", meta("a.MD"), false},
                      EligibleCase{"LongerExtension", meta("a.mdx"), false},
                      EligibleCase{"LongestName", meta(std::string(1021, 'n') + ".md"), true},
                      EligibleCase{"TooLongName", meta(std::string(1022, 'n') + ".md"), false},
                      EligibleCase{"LargestSize", meta("a.md", 262'144), true},
                      EligibleCase{"TooLarge", meta("a.md", 262'145), false},
                      EligibleCase{"NegativeSize", meta("a.md", -1), false},
                      EligibleCase{"LibraryPage", meta("Library/Brisel/Semantic Search.md"), false},
                      EligibleCase{"OtherLibraryPage", meta("Library/Brisel/Other.md"), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Readable, RefusesWhatCannotBeIndexed) {
    struct Case {
        std::string bytes;
        std::optional<std::string> error;
    };
    // The size limit is inclusive, as in the metadata check. "caf\xC3" ends in the middle of a
    // two-byte character. Text of exactly three parts joined by colons is refused only while it
    // has no white space, so a final newline is enough to make it readable, and two or four parts
    // pass.
    const Case cases[] = {
        {std::string(262'144, 'a'), std::nullopt},
        {std::string(262'145, 'a'), "Page exceeds search size limit"},
        {"caf\xC3", "Page is not UTF-8"},
        {std::string("a\0b", 3), "Page is not readable Markdown"},
        {"key:abc:def", "Page is not readable Markdown"},
        {"key:abc:def\n", std::nullopt},
        {"key:abc:def\xC2\xA0", std::nullopt},  // no-break space is white space
        {"a:b", std::nullopt},
        {"a:b:c:d", std::nullopt},
    };
    for (const Case& c : cases) {
        // Only the first 16 bytes go into the trace, so that a failure does not print a page of
        // 262,144 characters.
        SCOPED_TRACE(c.bytes.substr(0, 16));
        auto text = readable(c.bytes);
        if (c.error) {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error(), *c.error);
        } else {
            ASSERT_TRUE(text) << text.error();
            // Readable text comes back unchanged, including a trailing newline.
            EXPECT_EQ(*text, c.bytes);
        }
    }
}

}  // namespace
}  // namespace tw::desktop::semantic_search
