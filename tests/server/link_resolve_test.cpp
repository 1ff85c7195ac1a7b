/*
 * Table-driven tests for turning the text of a link into a file path, with a separate test for
 * each stage. Text is normalized to a file name, a target is split into page and in-page
 * reference, an index groups paths by last segment, and resolution picks from that group, ranking
 * when several files fit. Resolution cases start from already normalized paths, so a failure there
 * points at lookup or ranking and not at normalization. Each test builds its own data, and nothing
 * is shared between them.
 */
#include "server/link_resolve.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tw::server {
namespace {

// One leading '/' is dropped first, and ".md" is then added unless the text ends in a dot followed
// by one or more ASCII letters or digits, with something before that dot. So "/.hidden" becomes
// ".hidden", whose dot has nothing before it, and ends as ".hidden.md". Text that is empty after
// the drop stays empty, so "/" never becomes ".md".
TEST(NormalizePath, AddsMdUnlessTheTextHasAnAlphanumericExtension) {
    struct Case {
        std::string target;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Notes/Page", "Notes/Page.md"},
        {"Page.md", "Page.md"},
        {"image.png", "image.png"},
        {"Folder.b/Page", "Folder.b/Page.md"},  // the '/' after the dot is not alphanumeric
        {"/.hidden", ".hidden.md"},             // dot first once the '/' is gone
        {"Release 1.0", "Release 1.0"},         // digits count as an extension
        {"/Notes/Page", "Notes/Page.md"},       // only one leading '/' goes
        {"//Page", "/Page.md"},
        {"", ""},
        {"/", ""},
        {"Trailing.", "Trailing..md"},  // a final dot is no extension
        {"Page.tar-gz", "Page.tar-gz.md"},
        {"Café.mdé", "Café.mdé.md"},  // non-ASCII letters are no extension
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_path(c.target), c.expected) << c.target;
}

// No marker outranks another: the earliest of '#', '$' and '@' wins, and it stays at the front of
// the second part. In "Page@a#b" the '@' comes first, so the later '#' is just part of the
// reference "@a#b". A forbidden character refuses the whole target even when it stands after the
// marker, as in "Page#x<y".
TEST(SplitRef, SplitsAtTheFirstMarkerAndRefusesAngleBracketsAndBars) {
    using Parts = std::optional<std::pair<std::string, std::string>>;
    struct Case {
        std::string target;
        // nullopt means refused, which differs from a pair of empty strings, the valid result for
        // an empty target.
        Parts expected;
    };
    const std::vector<Case> cases = {
        {"Page", Parts({"Page", ""})},
        {"Page#Heading", Parts({"Page", "#Heading"})},
        {"Page$ref", Parts({"Page", "$ref"})},
        {"Page@12", Parts({"Page", "@12"})},
        {"Page#a$b@c", Parts({"Page", "#a$b@c"})},
        {"Page@a#b", Parts({"Page", "@a#b"})},
        {"#Heading", Parts({"", "#Heading"})},
        {"", Parts({"", ""})},
        {"a<b", std::nullopt},
        {"a>b", std::nullopt},
        {"a|b", std::nullopt},
        {"Page#x<y", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(split_ref(c.target), c.expected) << c.target;
}

TEST(BasenameIndex, KeysByFullyLowerCasedLastSegmentInByteOrder) {
    // "a/ALPHA.md" is given twice and must be listed once. The input is out of order on purpose,
    // so the expected list proves sorting: 'A' (0x41) comes before 'a' (0x61), which comes before
    // 'b'.
    auto index = BasenameIndex::from_paths(
        {"b/Alpha.md", "a/ALPHA.md", "Alpha.md", "a/ALPHA.md", "İstanbul.md", "Ärger.md"});
    EXPECT_EQ(index.candidates("alpha.md"),
              (std::vector<std::string>{"Alpha.md", "a/ALPHA.md", "b/Alpha.md"}));
    // The lookup folds the case of its argument too, so callers need not lower-case the name.
    EXPECT_EQ(index.candidates("ALPHA.MD"), index.candidates("alpha.md"));
    EXPECT_EQ(index.candidates("ärger.md"), (std::vector<std::string>{"Ärger.md"}));
    // Full lower-casing: capital dotted I becomes "i" and a combining dot.
    EXPECT_EQ(index.candidates("i\u0307stanbul.md"), (std::vector<std::string>{"İstanbul.md"}));
    EXPECT_TRUE(index.candidates("beta.md").empty());
    // Unlike candidates(), contains() compares the whole path with its case intact.
    EXPECT_TRUE(index.contains("a/ALPHA.md"));
    EXPECT_FALSE(index.contains("a/alpha.md"));
}

struct ResolveCase {
    // Becomes part of the generated test's name, so it must be unique in the suite and hold only
    // letters, digits and underscores.
    std::string name;
    std::vector<std::string> files;
    std::string path;  // already normalized
    std::string linking_page;
    ResolveResult expected;
};

class Resolve : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(Resolve, Resolves) {
    const auto& c = GetParam();
    auto index = BasenameIndex::from_paths(c.files);
    EXPECT_EQ(resolve_path(c.path, c.linking_page, index), c.expected);
}

using Names = std::vector<std::string>;

// A single match leaves candidates and ambiguous at their defaults, so the chosen file is not
// repeated as a candidate.
ResolveResult hit(std::string path) {
    ResolveResult r;
    r.path = std::move(path);
    r.resolved = true;
    return r;
}

// An unresolved result still carries the path that was looked up.
ResolveResult miss(std::string path) {
    ResolveResult r;
    r.path = std::move(path);
    return r;
}

// Ambiguous: the first ranked candidate is the path.
ResolveResult ambiguous(Names ranked) {
    // The list must not be empty. hit() receives a copy of the first entry, which has to happen
    // before the next line moves the list away. An ambiguous result still counts as resolved.
    ResolveResult r = hit(ranked.front());
    r.candidates = std::move(ranked);
    r.ambiguous = true;
    return r;
}

// The cases fix the order of the rules. An empty path or an exact hit ends the search at once;
// otherwise files match when the path equals their trailing segments, ignoring case. Several
// matches are narrowed to those with the same case, if there are any, and only then ranked. For
// "Alpha.md" linked from "a/b/c.md", "a/alpha.md" is dropped for its case although it shares
// folder "a" with the page, leaving "a/b/Alpha.md" (two shared folders) ahead of "z/Alpha.md"
// (none).
INSTANTIATE_TEST_SUITE_P(
    Cases, Resolve,
    ::testing::Values(
        ResolveCase{"EmptyPathPointsIntoTheLinkingPage", {"a.md"}, "", "a.md", hit("")},
        ResolveCase{"ExactHit", {"Notes/Page.md"}, "Notes/Page.md", "x.md", hit("Notes/Page.md")},
        ResolveCase{"NothingMatches", {"Other.md"}, "Missing.md", "x.md", miss("Missing.md")},
        ResolveCase{
            "SingleCandidateIgnoringCase", {"Alpha.md"}, "alpha.md", "x.md", hit("Alpha.md")},
        ResolveCase{"LastNameFindsNestedFile",
                    {"Projects/Alpha.md"},
                    "Alpha.md",
                    "x.md",
                    hit("Projects/Alpha.md")},
        ResolveCase{"SuffixMustStartAtASegment",
                    {"Projects/MyAlpha.md"},
                    "Alpha.md",
                    "x.md",
                    miss("Alpha.md")},
        ResolveCase{"PartialFolderPathMatches",
                    {"a/Projects/Alpha.md", "b/Alpha.md"},
                    "projects/alpha.md",
                    "x.md",
                    hit("a/Projects/Alpha.md")},
        ResolveCase{"SharedFolderRanksFirst",
                    {"Projects/Alpha.md", "Archive/Alpha.md"},
                    "Alpha.md",
                    "Projects/Beta.md",
                    ambiguous(Names{"Projects/Alpha.md", "Archive/Alpha.md"})},
        ResolveCase{"NoSharedFolderFallsBackToByteOrder",
                    {"Projects/Alpha.md", "Archive/Alpha.md"},
                    "Alpha.md",
                    "index.md",
                    ambiguous(Names{"Archive/Alpha.md", "Projects/Alpha.md"})},
        ResolveCase{"ExactHitBeatsNestedNamesake",
                    {"Alpha.md", "Projects/Alpha.md"},
                    "Alpha.md",
                    "index.md",
                    hit("Alpha.md")},
        ResolveCase{"OtherCaseRanksFewerFoldersFirst",
                    {"Alpha.md", "Projects/Alpha.md"},
                    "alpha.md",
                    "index.md",
                    ambiguous(Names{"Alpha.md", "Projects/Alpha.md"})},
        ResolveCase{"ExactHitAmongCaseTwins",
                    {"Notes/alpha.md", "Notes/Alpha.md", "Alpha.md"},
                    "Notes/Alpha.md",
                    "x.md",
                    hit("Notes/Alpha.md")},
        ResolveCase{"CaseNarrowingOfSeveralCandidates",
                    {"a/Alpha.md", "b/alpha.md"},
                    "Alpha.md",
                    "x.md",
                    hit("a/Alpha.md")},
        ResolveCase{"UpperCaseSortsFirstInByteOrder",
                    {"Notes/alpha.md", "Notes/Alpha.md"},
                    "notes/ALPHA.md",
                    "x.md",
                    ambiguous(Names{"Notes/Alpha.md", "Notes/alpha.md"})},
        ResolveCase{"SeveralCaseExactSurvivorsAreRankedAmongThemselves",
                    {"z/Alpha.md", "a/b/Alpha.md", "a/alpha.md"},
                    "Alpha.md",
                    "a/b/c.md",
                    ambiguous(Names{"a/b/Alpha.md", "z/Alpha.md"})},
        ResolveCase{"ReleaseWithDigitsIsNotAPage",
                    {"Release 1.0.md"},
                    "Release 1.0",
                    "x.md",
                    miss("Release 1.0")}),
    [](const auto& info) { return info.param.name; });

// For the page "a/b/c/page.md" the shared leading folders number 3 for "a/b/c/d/P.md", 2 for
// "a/b/P.md", 1 for "a/x/c/P.md" and 0 for "x/P.md". The deepest file therefore comes first, since
// depth counts only between equal shares.
TEST(RankCandidates, SharedLeadingFoldersThenDepthThenBytes) {
    struct Case {
        std::string linking_page;
        Names candidates;
        Names expected;
    };
    const std::vector<Case> cases = {
        // Counting stops at the first differing folder.
        {"a/b/c/page.md",
         {"x/P.md", "a/x/c/P.md", "a/b/P.md", "a/b/c/d/P.md"},
         {"a/b/c/d/P.md", "a/b/P.md", "a/x/c/P.md", "x/P.md"}},
        // Equal shares: fewer folders first, then byte order ("B" < "a").
        {"index.md",
         {"a/b/P.md", "b/P.md", "P.md", "B/P.md"},
         {"P.md", "B/P.md", "b/P.md", "a/b/P.md"}},
        // Folders compare byte for byte: "Projects" is not "projects".
        {"projects/x.md", {"Projects/P.md", "projects/P.md"}, {"projects/P.md", "Projects/P.md"}},
        {"x.md", {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rank_candidates(c.candidates, c.linking_page), c.expected);
}

}  // namespace
}  // namespace tw::server
