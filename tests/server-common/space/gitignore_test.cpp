/*
 * Checks ignore rules written in gitignore style, almost entirely through a table. Each row gives
 * a pattern text, a path, whether that path is a folder, and the expected decision; a fresh
 * matcher is built from the text for each row. The separate tests cover what a yes-or-no answer
 * cannot show: texts that yield no matcher, lines refused one by one, and the difference between
 * an exempted path and one that no line matches.
 */
#include "server-common/space/gitignore.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tw::common::space {
namespace {

struct Case {
    std::string patterns;  // ignore text, one pattern per line
    std::string path;
    // Describes the path itself, not its parents. "archive/" does not match a file called archive,
    // but it does ignore the file archive/x.md, whose parent is a folder.
    bool is_dir;
    bool ignored;
};

// gtest finds this through argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << "patterns=\"" << c.patterns << "\" path=\"" << c.path << "\" dir=" << c.is_dir;
}

class GitignoreCases : public ::testing::TestWithParam<Case> {};

TEST_P(GitignoreCases, DecidesLikeGit) {
    const Case& c = GetParam();
    // The root "/space" lets absolute paths be tested: "/space/archive/x.md" is treated as
    // archive/x.md, while a path under "/elsewhere" matches nothing. A row needs at least one
    // usable line, or no matcher is returned and the assertion below fails.
    auto matcher = GitignoreMatcher::from_text(c.patterns, "/space");
    ASSERT_TRUE(matcher.has_value());
    EXPECT_EQ(matcher->is_ignored(c.path, c.is_dir), c.ignored);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, GitignoreCases,
    ::testing::Values(
        // A pattern without a slash matches the last component at any depth.
        Case{"*.tmp.md", "x.tmp.md", false, true}, Case{"*.tmp.md", "a/b/x.tmp.md", false, true},
        Case{"*.tmp.md", "x.md", false, false}, Case{"notes", "a/notes/x.md", false, true},
        Case{"notes", "a/notesx/x.md", false, false},
        // Folder-only patterns.
        Case{"archive/", "archive", true, true}, Case{"archive/", "archive", false, false},
        Case{"archive/", "archive/x.md", false, true},
        Case{"archive/", "deep/archive/x.md", false, true},
        // Anchoring: a leading or inner slash ties the pattern to the root.
        Case{"/archive", "archive/x.md", false, true},
        Case{"/archive", "a/archive/x.md", false, false},
        Case{"doc/frotz", "doc/frotz", false, true}, Case{"doc/frotz", "a/doc/frotz", false, false},
        Case{"doc/*.md", "doc/a.md", false, true}, Case{"doc/*.md", "doc/sub/a.md", false, false},
        // "*" and "?" stop at "/"; "?" is one character, not one byte.
        Case{"/a*b", "axxb", false, true}, Case{"/a*b", "a/xb", false, false},
        Case{"?.md", "a.md", false, true}, Case{"?.md", "ab.md", false, false},
        Case{"?.md", "\xC3\xA9.md", false, true}, Case{"/a?b", "a/b", false, false},
        // "**" forms.
        Case{"**/foo", "foo", false, true}, Case{"**/foo", "a/b/foo", false, true},
        Case{"**/foo", "xfoo", false, false}, Case{"foo/**", "foo/a/b.md", false, true},
        Case{"foo/**", "foo", true, false}, Case{"a/**/b", "a/b", false, true},
        Case{"a/**/b", "a/x/y/b", false, true}, Case{"a/**/b", "a/xb", false, false},
        Case{"a/**/b", "ab", false, false}, Case{"**", "any/thing.md", false, true},
        Case{"**/**/foo", "a/foo", false, true}, Case{"a**b", "axyb", false, true},
        Case{"/a**b", "a/b", false, false},
        // Negation: the last matching line decides.
        Case{"*.md\n!keep.md", "keep.md", false, false},
        Case{"*.md\n!keep.md", "d/keep.md", false, false},
        Case{"*.md\n!keep.md", "other.md", false, true},
        Case{"!keep.md\n*.md", "keep.md", false, true},
        Case{"build/\n!build/keep.md", "build/keep.md", false, false},
        Case{"build/\n!build/keep.md", "build/other.md", false, true},
        // Character classes.
        Case{"[abc].md", "b.md", false, true}, Case{"[abc].md", "d.md", false, false},
        Case{"[!abc].md", "d.md", false, true}, Case{"[!abc].md", "a.md", false, false},
        Case{"[^a].md", "a.md", false, false}, Case{"[a-c]x", "bx", false, true},
        Case{"[a-c]x", "dx", false, false}, Case{"[]]x", "]x", false, true},
        Case{"[a-]x", "-x", false, true}, Case{"/a[/]b", "a/b", false, false},
        // Escapes and comments.
        Case{"\\#file", "#file", false, true}, Case{"#file\nother", "#file", false, false},
        Case{"\\!important", "!important", false, true}, Case{"\\*", "*", false, true},
        Case{"\\*", "a", false, false}, Case{"a\\*b", "a*b", false, true},
        Case{"a\\*b", "axb", false, false}, Case{"\\[x]", "[x]", false, true},
        // Invalid lines are skipped, the others still apply.
        Case{"[abc\nx.md", "x.md", false, true}, Case{"[abc\nx.md", "a", false, false},
        Case{"foo\\\nx.md", "foo", false, false}, Case{"[z-a]\nx.md", "x.md", false, true},
        // Line handling: trimmed, CRLF, case-sensitive.
        Case{"  foo   ", "foo", false, true}, Case{"a.md\r\nb.md\r\n", "a.md", false, true},
        Case{"a.md\r\nb.md\r\n", "b.md", false, true}, Case{"*.MD", "x.md", false, false},
        // Paths: "./" prefix and absolute paths below the root are accepted.
        Case{"*.tmp.md", "./x.tmp.md", false, true},
        Case{"archive/", "/space/archive/x.md", false, true},
        Case{"archive/", "/elsewhere/archive/x.md", false, false},
        // Many stars against a long non-matching name must not blow up.
        Case{"*a*a*a*a*a*a*a*a*b", std::string(200, 'a'), false, false}));

// Blank lines, comments and invalid patterns are treated alike here: if nothing usable remains,
// the result is empty and the reason is not reported. Callers must check the result before use.
TEST(GitignoreMatcher, NoUsableLineGivesNoMatcher) {
    EXPECT_FALSE(GitignoreMatcher::from_text("", "/space").has_value());
    EXPECT_FALSE(GitignoreMatcher::from_text("\n   \n\r\n\t", "/space").has_value());
    EXPECT_FALSE(GitignoreMatcher::from_text("# only a comment", "/space").has_value());
    EXPECT_FALSE(GitignoreMatcher::from_text("[unclosed", "/space").has_value());
}

TEST(GitignoreMatcher, EmptyMatcherIgnoresNothing) {
    // Built directly, a matcher may hold no patterns, a state that from_text does not return.
    GitignoreMatcher matcher("/space");
    EXPECT_TRUE(matcher.empty());
    EXPECT_FALSE(matcher.is_ignored("anything.md", false));
    EXPECT_EQ(matcher.matched("anything.md", false), GitignoreMatcher::Match::None);
}

TEST(GitignoreMatcher, AddLineReportsInvalidPatterns) {
    GitignoreMatcher matcher;
    EXPECT_TRUE(matcher.add_line("*.md"));
    // A comment is accepted, so the result is true, but it stores no pattern. That is why the size
    // at the end is 1: only "*.md" was kept, and the three refused lines left nothing behind.
    EXPECT_TRUE(matcher.add_line("# comment"));
    EXPECT_FALSE(matcher.add_line("[abc"));
    // The C++ literal holds one backslash at the end of the line, with no character left to
    // escape.
    EXPECT_FALSE(matcher.add_line("trailing\\"));
    EXPECT_FALSE(matcher.add_line("[b-a]"));
    EXPECT_EQ(matcher.size(), 1u);
}

TEST(GitignoreMatcher, MatchedReportsWhitelistSeparately) {
    auto matcher = GitignoreMatcher::from_text("*.md\n!keep.md");
    ASSERT_TRUE(matcher);
    // Whitelist and None both mean "not ignored" in is_ignored(); only matched() tells a path
    // exempted by a "!" line from one that no line mentions.
    EXPECT_EQ(matcher->matched("keep.md", false), GitignoreMatcher::Match::Whitelist);
    EXPECT_EQ(matcher->matched("x.md", false), GitignoreMatcher::Match::Ignore);
    EXPECT_EQ(matcher->matched("x.txt", false), GitignoreMatcher::Match::None);
    // matched() looks at the path alone; parents count only in is_ignored().
    auto folders = GitignoreMatcher::from_text("build/");
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->matched("build/x.md", false), GitignoreMatcher::Match::None);
    // The parent "build" is tried as a folder, so the false flag, which describes x.md, does not
    // keep "build/" from applying.
    EXPECT_TRUE(folders->is_ignored("build/x.md", false));
}

}  // namespace
}  // namespace tw::common::space
