/*
 * Checks how the index page of a space is settled: keep the configured page, adopt a README from
 * the top folder, or write a seed "index.md" when there is other markdown. A table runs the
 * decision over an in-memory space and counts its writes and deletes, further tests inject errors,
 * and the last ones repeat the decision on real folders. The rule behind them is that existing
 * content stays as it was: where it is unclear whether "index.md" is free, the result is Failed
 * and nothing is written.
 */
#include "desktop-services/space_init.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "server-common/space/disk.hpp"
#include "support/memory_space.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop::space_init {
namespace {

using Kind = IndexPageResolution::Kind;
using common::SpaceError;
using test::SpaceOp;

struct Case {
    std::string label;
    std::vector<std::string> files;  // each holds "old content"
    // A page name without its extension: "index" means the file "index.md".
    std::string index_page;
    // The second member names the adopted page, also without extension, and is empty for the other
    // outcomes.
    IndexPageResolution expected;
    bool seeds;  // "index.md" ends up holding the seed text
};

// Found by googletest through the argument's namespace, so a failing case prints its label and not
// a dump of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class ResolveIndexPage : public testing::TestWithParam<Case> {};

TEST_P(ResolveIndexPage, DecidesAndWritesAtMostTheSeed) {
    const Case& c = GetParam();
    test::MemorySpace space;
    for (const auto& name : c.files) space.put(name, "old content");

    EXPECT_EQ(resolve_index_page(space, c.index_page), c.expected);

    // One write at most, and only in the cases marked as seeding; adopting a README changes
    // nothing in the space.
    EXPECT_EQ(space.calls(SpaceOp::Write), c.seeds ? 1 : 0);
    EXPECT_EQ(space.calls(SpaceOp::Delete), 0);
    if (c.seeds) {
        EXPECT_EQ(space.content("index.md"), kSeedIndexText);
    }
    // Every file that was there keeps its content.
    for (const auto& name : c.files) EXPECT_EQ(space.content(name), "old content") << name;
}

// The configured page wins over the rest, then "README.md", then "readme.md", both at the top
// level only: "Readme.md" and "docs/README.md" are ordinary markdown and lead to a seed. Markdown
// means a name ending in ".md" in lower case, so "Notes.MD", "md" and "x.mdx" do not count while a
// bare ".md" does. When "home" is configured and "index.md" exists, a seed would replace the
// user's page, so the result is Failed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveIndexPage,
    testing::Values(
        Case{"EmptySpace", {}, "index", {Kind::NoMarkdown, ""}, false},
        Case{"ConfiguredPagePresent", {"a.md", "index.md"}, "index", {Kind::Existing, ""}, false},
        Case{"ConfiguredPageInFolder",
             {"journal/today.md", "docs/README.md"},
             "journal/today",
             {Kind::Existing, ""},
             false},
        Case{"UpperReadmeOnly", {"README.md"}, "index", {Kind::Adopted, "README"}, false},
        Case{"LowerReadmeOnly", {"readme.md"}, "index", {Kind::Adopted, "readme"}, false},
        Case{"UpperReadmeWinsOverLower",
             {"readme.md", "README.md", "a.md"},
             "home",
             {Kind::Adopted, "README"},
             false},
        Case{"MixedCaseReadmeIsNoReadme", {"Readme.md", "a.md"}, "home", {Kind::Seeded, ""}, true},
        Case{"NestedReadmeIsNoReadme", {"docs/README.md"}, "index", {Kind::Seeded, ""}, true},
        Case{"OtherMarkdownSeeds", {"notes/a.md", "image.png"}, "index", {Kind::Seeded, ""}, true},
        Case{"OwnIndexKeptWhenAnotherPageIsConfigured",
             {"index.md", "a.md"},
             "home",
             {Kind::Failed, ""},
             false},
        Case{"NoMarkdownOnly",
             {"image.png", "Notes.MD", "md", "x.mdx"},
             "index",
             {Kind::NoMarkdown, ""},
             false},
        Case{"ShortNameMdIsNoMarkdown", {".md"}, "index", {Kind::Seeded, ""}, true}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.label; });

TEST(ResolveIndexPageFailures, ListingFailureWritesNothing) {
    test::MemorySpace space;
    space.put("a.md", "x");
    space.fail_listing(
        SpaceError::io(common::IoError::custom(common::IoErrorKind::Other, "unreadable")));
    // Without a listing nothing is known about the space, so the answer is Failed and not
    // NoMarkdown, which would claim that it holds no page.
    EXPECT_EQ(resolve_index_page(space, "index").kind, Kind::Failed);
    EXPECT_EQ(space.calls(SpaceOp::Write), 0);
}

TEST(ResolveIndexPageFailures, RefusedSeedIsFailed) {
    test::MemorySpace space;
    space.put("a.md", "x");
    // Reading and listing still work here, so the decision gets as far as the seed and fails at
    // the write.
    space.fail_changes(SpaceError::read_only("Cannot write to read-only space: index.md"));
    EXPECT_EQ(resolve_index_page(space, "index").kind, Kind::Failed);
    EXPECT_FALSE(space.contains("index.md"));
}

// An "index.md" the listing does not show (an ignore pattern, another letter
// case on a case-insensitive volume) is still never overwritten.
TEST(ResolveIndexPageFailures, UnlistedExistingIndexIsNotOverwritten) {
    // Overrides the listing alone; a lookup or read of "index.md" by name still finds it.
    struct Hidden : test::MemorySpace {
        common::SpaceResult<std::vector<common::FileMeta>> fetch_file_list() override {
            auto all = MemorySpace::fetch_file_list();
            std::erase_if(*all, [](const common::FileMeta& m) { return m.name == "index.md"; });
            return all;
        }
    } space;
    space.put("index.md", "mine");
    space.put("a.md", "x");
    // By the listing there is just "a.md", which calls for a seed. What prevents the write is
    // asking for the name itself first.
    EXPECT_EQ(resolve_index_page(space, "index").kind, Kind::Failed);
    EXPECT_EQ(space.content("index.md"), "mine");
    EXPECT_EQ(space.calls(SpaceOp::Write), 0);
}

TEST(ResolveIndexPageFailures, UnreadableIndexIsNotOverwritten) {
    test::MemorySpace space;
    space.put("a.md", "x");
    // The lookup fails with an I/O error, which does not say that the name is free. Only NotFound
    // does, so other errors have to stop the seed.
    space.fail_name("index.md",
                    SpaceError::io(common::IoError::custom(common::IoErrorKind::Other, "EIO")));
    EXPECT_EQ(resolve_index_page(space, "index").kind, Kind::Failed);
    EXPECT_EQ(space.calls(SpaceOp::Write), 0);
}

TEST(SeedIndexText, IsTheFixedPage) {
    // The length and both ends pin the text without repeating it in full; changing its size or its
    // ends fails here.
    EXPECT_EQ(kSeedIndexText.size(), 175u);
    EXPECT_TRUE(kSeedIndexText.starts_with(
        "This is a default index page. Edit this page freely.\n\n# Pages\n${query[["));
    EXPECT_TRUE(kSeedIndexText.ends_with("select templates.fullPageItem(p)]]}\n"));
}

// The same decisions over a real space folder, where writes are atomic
// replaces that would silently overwrite a user's page.
TEST(ResolveIndexPageOnDisk, KeepsAUsersIndexAndSeedsOnlyANewOne) {
    struct Case {
        std::string label;
        std::vector<std::string> files;
        std::string index_page;
        Kind expected;
        // When set, "index.md" must hold the seed afterwards; otherwise the file is either the
        // user's own or absent.
        bool index_is_seed;
    };
    const std::vector<Case> cases = {
        {"own index with other configured page", {"index.md", "a.md"}, "home", Kind::Failed, false},
        {"markdown without index", {"a.md", "img.png"}, "home", Kind::Seeded, true},
        {"only non-markdown files",
         {"image.png", "Notes.MD", "data.json"},
         "index",
         Kind::NoMarkdown,
         false},
        {"readme only", {"readme.md"}, "index", Kind::Adopted, false},
    };
    for (const auto& c : cases) {
        tw::test::TempDir dir;
        // The content names its file, so a page that was overwritten or exchanged can be told
        // apart.
        for (const auto& name : c.files) dir.write(name, "user content of " + name);
        auto disk = common::space::DiskSpacePrimitives::create(dir.path(), "");
        ASSERT_TRUE(disk.has_value());
        EXPECT_EQ(resolve_index_page(**disk, c.index_page).kind, c.expected) << c.label;
        for (const auto& name : c.files)
            EXPECT_EQ(dir.read(name), "user content of " + name) << c.label;
        if (c.index_is_seed) {
            EXPECT_EQ(dir.read("index.md"), kSeedIndexText) << c.label;
        } else if (std::find(c.files.begin(), c.files.end(), "index.md") == c.files.end()) {
            // Reached when "index.md" was neither seeded nor there before. If it was there, the
            // loop above has checked its content.
            EXPECT_FALSE(dir.exists("index.md")) << c.label;
        }
    }
}

// A folder holding a link to "/" and a FIFO named like a page: the check
// neither walks out of the space nor counts the FIFO, and answers at once.
// Whatever lies outside, a walk that reaches its bounds writes nothing.
TEST(ResolveIndexPageOnDisk, StaysInsideTheSpaceAndWithinBounds) {
    struct Case {
        std::string label;
        std::vector<std::string> files;
        common::ScanBounds bounds;
        Kind expected;
    };
    // In the last case three text files, the link and the FIFO make five entries against a bound
    // of two. The walk stops before it can know whether a page follows, so the result is Failed
    // and not NoMarkdown.
    const std::vector<Case> cases = {
        {"only the link and the FIFO", {}, {}, Kind::NoMarkdown},
        {"a page beside them", {"notes/a.md"}, {}, Kind::Seeded},
        {"no page within the bound", {"1.txt", "2.txt", "3.txt"}, {.max_entries = 2}, Kind::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        tw::test::TempDir dir;
        for (const auto& name : c.files) dir.write(name, "x");
        // Following this link would take the walk through the whole file system.
        std::filesystem::create_directory_symlink("/", dir.path() / "root");
        // Opening a FIFO for reading blocks until a writer comes, so a check that opened "pipe.md"
        // would hang. Its name ends like a page's, but it must not count as one.
        ASSERT_EQ(::mkfifo((dir.path() / "pipe.md").c_str(), 0600), 0);
        auto disk = common::space::DiskSpacePrimitives::create(dir.path(), "");
        ASSERT_TRUE(disk.has_value());
        EXPECT_EQ(resolve_index_page(**disk, "index", c.bounds).kind, c.expected);
        // The seed appears in the Seeded case alone; a walk cut off by its bound writes nothing.
        EXPECT_EQ(dir.exists("index.md"), c.expected == Kind::Seeded);
    }
}

}  // namespace
}  // namespace tw::desktop::space_init
