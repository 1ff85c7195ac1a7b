/*
 * Checks the three-way text merge in two ways: exact outputs for a table of small cases, and
 * properties that must hold for thousands of generated texts. Expected table outputs carry
 * placeholders that are filled with the hashes of the case's own texts before the comparison. For
 * generated texts the conflict blocks are parsed back out of the result, and each group is looked
 * up in the text it came from. The table, small-budget and random tests also swap the two sides,
 * because the outcome must not depend on their order. Line splitting, alignment and the chunk walk
 * have direct tests of their own.
 */
#include "server-merge/diff3.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "server-common/revision.hpp"
#include "server-merge/markers.hpp"

namespace tw::merge::diff3 {
namespace {

// Replaces "{o}", "{a}" and "{b}" by the content hashes of the three texts.
std::string with_hashes(std::string text, std::string_view o, std::string_view a,
                        std::string_view b) {
    const std::pair<std::string_view, std::string> keys[] = {{"{o}", common::sha256_hex(o)},
                                                             {"{a}", common::sha256_hex(a)},
                                                             {"{b}", common::sha256_hex(b)}};
    for (const auto& [key, hash] : keys) {
        // The search resumes behind the inserted hash, so replaced text is not scanned again. A
        // key found at 10 gives way to 64 hex digits, and the next search starts at 74.
        for (auto at = text.find(key); at != std::string::npos;
             at = text.find(key, at + hash.size())) {
            text.replace(at, key.size(), hash);
        }
    }
    return text;
}

// The views point at string literals, which live as long as the program, so copies of a case stay
// valid. A case built from temporary strings would dangle.
struct MergeCase {
    const char* name;
    std::string_view base;
    std::string_view a;
    std::string_view b;
    // With "{o}", "{a}", "{b}" standing for the hashes of base, a and b.
    std::string_view expected;
    // Number of conflict blocks in the expected text; zero also means that the outcome must report
    // itself as clean.
    std::size_t hunks;
};

class MergeTableTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeTableTest, GivesTheExpectedBytesWhicheverSideComesFirst) {
    const MergeCase& c = GetParam();
    const std::string expected = with_hashes(std::string(c.expected), c.base, c.a, c.b);
    const MergeOutcome forward = merge(c.base, c.a, c.b);
    EXPECT_EQ(forward.text, expected);
    EXPECT_EQ(forward.hunks, c.hunks);
    EXPECT_EQ(forward.clean(), c.hunks == 0);
    // Compares whole outcomes rather than texts alone. The expected hashes stay bound to the
    // case's a and b, so the swapped call must still put the same side first.
    EXPECT_EQ(merge(c.base, c.b, c.a), forward);
}

// In the conflict cases the side with the smaller hash is written first; the
// order below was checked against the hashes of these texts.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeTableTest,
    ::testing::Values(
        MergeCase{"EditsOnLinesApart", "1\n2\n3\n4\n5\n", "1\nTWO\n3\n4\n5\n", "1\n2\n3\nFOUR\n5\n",
                  "1\nTWO\n3\nFOUR\n5\n", 0},
        MergeCase{"EditsOnAdjacentLines", "one\ntwo\nthree\n", "one\nTWO\nthree\n",
                  "one\ntwo\nTHREE\n", "one\nTWO\nTHREE\n", 0},
        MergeCase{"EditBesideInsertion", "1\n2\n3\n", "1\nTWO\n3\n", "1\n2\nnew\n3\n",
                  "1\nTWO\nnew\n3\n", 0},
        MergeCase{"SameEditOnBothSides", "a\nb\nc\n", "a\nB\nc\n", "a\nB\nc\n", "a\nB\nc\n", 0},
        MergeCase{"OnlyOneSideChanged", "a\nb\n", "a\nb\n", "a\nb\nc\n", "a\nb\nc\n", 0},
        MergeCase{"DeletionBesideEditApart", "a\nb\nc\nd\n", "b\nc\nd\n", "a\nb\nc\nD\n",
                  "b\nc\nD\n", 0},
        MergeCase{"WordReplacedAndWordAppended", "the quick fox\n", "the slow fox\n",
                  "the quick fox jumps\n", "the slow fox jumps\n", 0},
        MergeCase{"DifferentWordsOfOneLine", "alpha beta gamma\n", "ALPHA beta gamma\n",
                  "alpha beta GAMMA\n", "ALPHA beta GAMMA\n", 0},
        MergeCase{"NonAsciiWordsAndNoBreakSpace", "caf\u00e9\u00a0cr\u00e8me br\u00fbl\u00e9e\n",
                  "caf\u00e9\u00a0cr\u00e8me flamb\u00e9e\n",
                  "th\u00e9\u00a0cr\u00e8me br\u00fbl\u00e9e\n",
                  "th\u00e9\u00a0cr\u00e8me flamb\u00e9e\n", 0},
        MergeCase{"CrlfLinesKeepTheirTerminators", "one\r\ntwo\r\nthree\r\n",
                  "one\r\n2\r\nthree\r\n", "one\r\ntwo\r\nthree\r\nfour\r\n",
                  "one\r\n2\r\nthree\r\nfour\r\n", 0},
        MergeCase{"MissingFinalLineFeedMergedByWords", "a\nb", "a\nB", "A\nb", "A\nB", 0},
        MergeCase{"OneSideAddsFinalLineFeed", "a\nb", "a\nb\n", "x\nb", "x\nb\n", 0},
        MergeCase{"AllEmpty", "", "", "", "", 0},
        MergeCase{"EmptyBaseOneSideWrites", "", "x\n", "", "x\n", 0},
        MergeCase{"BothSidesEmptyTheText", "a\nb\n", "", "", "", 0},
        MergeCase{
            "SameWordChangedDifferently", "a b c\n", "a X c\n", "a Y c\n",
            "<<<<<<< TW sha256:{b}\na Y c\n||||||| TW BASE sha256:{o}\na b c\n=======\na X c\n"
            ">>>>>>> TW sha256:{a}\n",
            1},
        MergeCase{"ConflictKeepsCarriageReturns", "one\r\ntwo\r\n", "one\r\nzwei\r\n",
                  "one\r\ndeux\r\n",
                  "one\r\n<<<<<<< TW sha256:{a}\nzwei\r\n||||||| TW BASE "
                  "sha256:{o}\ntwo\r\n=======\ndeux\r\n"
                  ">>>>>>> TW sha256:{b}\n",
                  1},
        MergeCase{"ConflictOnLastLineWithoutLineFeed", "x\ny", "x\nz", "x\nw",
                  "x\n<<<<<<< TW sha256:{b}\nw\n||||||| TW BASE sha256:{o}\ny\n=======\nz\n>>>>>>> "
                  "TW sha256:{a}\n",
                  1},
        MergeCase{"DeletionAgainstEdit", "a\nb\nc\n", "a\nc\n", "a\nB\nc\n",
                  "a\n<<<<<<< TW sha256:{b}\nB\n||||||| TW BASE sha256:{o}\nb\n=======\n>>>>>>> TW "
                  "sha256:{a}\nc\n",
                  1},
        MergeCase{"EmptyBaseDifferentSides", "", "x\n", "y\n",
                  "<<<<<<< TW sha256:{b}\ny\n||||||| TW BASE sha256:{o}\n=======\nx\n>>>>>>> TW "
                  "sha256:{a}\n",
                  1},
        MergeCase{"DifferentInsertionsAtOnePlace", "a\nb\n", "a\nx\nb\n", "a\ny\nb\n",
                  "a\n<<<<<<< TW sha256:{b}\ny\n||||||| TW BASE sha256:{o}\n=======\nx\n>>>>>>> TW "
                  "sha256:{a}\nb\n",
                  1},
        MergeCase{"TwoSeparateConflicts", "1\n2\n3\n4\n5\n", "1\nA2\n3\nA4\n5\n",
                  "1\nB2\n3\nB4\n5\n",
                  "1\n<<<<<<< TW sha256:{a}\nA2\n||||||| TW BASE "
                  "sha256:{o}\n2\n=======\nB2\n>>>>>>> TW sha256:{b}\n"
                  "3\n<<<<<<< TW sha256:{a}\nA4\n||||||| TW BASE "
                  "sha256:{o}\n4\n=======\nB4\n>>>>>>> TW sha256:{b}\n"
                  "5\n",
                  2}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

TEST(MergeTest, DisagreementLargerThanTheRefineLimitIsNotMergedByWords) {
    // The sides change different words of one long line; word by word they
    // would merge, but one byte over the limit makes the chunk a conflict.
    const auto line = [](std::string_view first, std::string_view last, std::size_t total) {
        std::string s(first);
        s += ' ';
        // The 3 stands for the two spaces and the line feed. With two-letter words and a total of
        // 8192 this gives 8192 - 2 - 2 - 3 = 8185 letters, so the whole line, terminator included,
        // has the requested size.
        s += std::string(total - first.size() - last.size() - 3, 'm');
        s += ' ';
        s += last;
        s += '\n';
        return s;
    };
    // Pairs of line size and expected hunks: 8192 bytes are still merged by words, 8193 are not.
    for (const auto& [size, hunks] : {std::pair<std::size_t, std::size_t>{8192, 0}, {8193, 1}}) {
        const std::string base = line("aa", "zz", size);
        const std::string a = line("AA", "zz", size);
        const std::string b = line("aa", "ZZ", size);
        // Guards the arithmetic of the helper: a line one byte off would test the wrong side of
        // the limit.
        ASSERT_EQ(base.size(), size);
        const MergeOutcome outcome = merge(base, a, b);
        EXPECT_EQ(outcome.hunks, hunks) << "size " << size;
        if (hunks == 0) {
            EXPECT_EQ(outcome.text, line("AA", "ZZ", size));
        }
    }
}

TEST(SplitLinesTest, KeepsTerminatorsAndTheUnterminatedRest) {
    // An empty text has no lines at all, not one empty line.
    EXPECT_TRUE(split_lines("").empty());
    // Joined together, the pieces give back the input. The carriage return stays with its line,
    // and the blank line is a piece holding just its line feed.
    EXPECT_EQ(split_lines("a\r\nb\n\nc"),
              (std::vector<std::string_view>{"a\r\n", "b\n", "\n", "c"}));
    EXPECT_EQ(split_lines("\n"), (std::vector<std::string_view>{"\n"}));
}

// The result has one entry per base element: the index of its partner in the side, or nullopt when
// it has none. Here "b" is missing from the side, while "x" and "y" have no base element and so
// leave no entry.
TEST(AlignTest, MatchesEachBaseElementOnceInOrder) {
    const std::vector<std::string_view> base{"a", "b", "c", "d"};
    const std::vector<std::string_view> side{"x", "a", "c", "d", "y"};
    EXPECT_EQ(align(base, side), (Alignment{1, std::nullopt, 2, 3}));
    // The parentheses matter: they make four empty entries, while braces would make a single entry
    // holding 4.
    EXPECT_EQ(align(base, {}), (Alignment(4)));
}

// "s" and "s2" are common to all three sequences and so cut the walk into three chunks. The
// handler also gets the empty chunk in front of "s", which is why the first recorded size is 0.
TEST(WalkDiff3Test, StopsAtTheFirstHandlerRefusalAndHandsTheFinalChunk) {
    const std::vector<std::string_view> base{"s", "x", "s2"};
    const std::vector<std::string_view> a{"s", "A", "s2"};
    const std::vector<std::string_view> b{"s", "B", "s2", "tail"};
    std::vector<std::size_t> sizes;
    const bool all = walk_diff3(base, a, b, [&](const Chunk& c) {
        sizes.push_back(c.base.size() + c.a.size() + c.b.size());
        return true;
    });
    EXPECT_TRUE(all);
    // Before "s", between "s" and "s2" (x, A, B), after "s2" (tail).
    EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 3, 1}));

    int calls = 0;
    // The handler accepts the first chunk and refuses the second, since ++calls < 2 is true only
    // for 1. A count of 2 afterwards shows that the third chunk was not handed over.
    EXPECT_FALSE(walk_diff3(base, a, b, [&](const Chunk&) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
}

// --- Properties over random small texts ---------------------------------------

struct Texts {
    std::string base, a, b;
};

// Makes small texts from a seeded engine. The vocabulary is tiny on purpose of the tests: repeated
// lines and clashing edits come up often. Every draw advances the shared engine, so adding or
// removing one changes all the texts that follow.
class TextGenerator {
  public:
    explicit TextGenerator(unsigned seed) : rng_(seed) {}

    std::vector<std::string> lines() {
        // Zero to six lines, so empty texts are among the inputs.
        std::vector<std::string> out(pick(7));
        for (auto& l : out) l = line();
        return out;
    }

    // A random edit of the lines: replaced, removed, inserted lines and
    // changed words.
    std::vector<std::string> edit(std::vector<std::string> lines) {
        const std::size_t edits = pick(4);
        for (std::size_t e = 0; e < edits; ++e) {
            // The position may be one past the last line. That is a valid place to insert; the
            // other kinds of edit check for it and then do nothing, which also covers an empty
            // list.
            const std::size_t at = pick(lines.size() + 1);
            switch (pick(4)) {
                case 0:
                    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line());
                    break;
                case 1:
                    if (at < lines.size())
                        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
                    break;
                case 2:
                    if (at < lines.size()) lines[at] = line();
                    break;
                default:
                    // Overwrites the first byte alone, so the rest of the line and its terminator
                    // survive: "a b\n" can become "c b\n". This gives the word-level merge
                    // something to do.
                    if (at < lines.size() && !lines[at].empty()) lines[at][0] = word()[0];
                    break;
            }
        }
        return lines;
    }

    std::string join(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines) text += l;
        // Sometimes drop the last line feed.
        if (!text.empty() && text.back() == '\n' && pick(4) == 0) {
            text.pop_back();
            // Takes the carriage return along, so "a\r\n" becomes "a" and no text ends in half a
            // terminator.
            if (!text.empty() && text.back() == '\r') text.pop_back();
        }
        return text;
    }

    Texts texts() {
        const auto base = lines();
        // Both sides start from the same base lines, but each join decides by itself about the
        // last line feed, so a side may differ from the base in that alone. Initializers in braces
        // are evaluated from left to right, which fixes the order of the draws.
        return Texts{join(base), join(edit(base)), join(edit(base))};
    }

  private:
    // Answers a number below n; the check for zero avoids a division by zero.
    std::size_t pick(std::size_t n) { return n == 0 ? 0 : rng_() % n; }
    std::string word() {
        static constexpr std::string_view words[] = {"a", "b", "c", "dd"};
        return std::string(words[pick(4)]);
    }
    // One to three words with a space or tab between them. Terminators are chosen per line, so one
    // text can mix both kinds.
    std::string line() {
        std::string l = word();
        const std::size_t more = pick(3);
        for (std::size_t i = 0; i < more; ++i) l += (pick(4) == 0 ? "\t" : " ") + word();
        l += pick(5) == 0 ? "\r\n" : "\n";
        return l;
    }

    std::mt19937 rng_;
};

// Finds `section` as whole lines of `text` at or after `from` (a line start);
// answers the end of the occurrence. A section whose last line had no line
// feed in `text` got one added in the conflict block.
std::optional<std::size_t> find_lines(std::string_view text, std::string_view section,
                                      std::size_t from) {
    // An empty group, as a deletion or insertion leaves behind, fits anywhere and uses up no
    // lines.
    if (section.empty()) return from;
    // Steps from line start to line start, so a match in the middle of a line does not count. The
    // position may reach text.size(), where substr still gives a valid empty rest.
    for (std::size_t at = from; at <= text.size(); at = text.find('\n', at) + 1) {
        const std::string_view rest = text.substr(at);
        if (rest.starts_with(section)) return at + section.size();
        // Covers the line feed added by the block: section "y\n" matches when the text ends in a
        // bare "y".
        if (section.ends_with('\n') && rest == section.substr(0, section.size() - 1))
            return text.size();
        // Must leave the loop here: npos + 1 wraps to 0, and the search would start again from the
        // top.
        if (text.find('\n', at) == std::string_view::npos) break;
    }
    return std::nullopt;
}

// Checks every conflict block of a merge output: markers in order with the
// right hashes (smaller side hash first), and each group made of whole,
// consecutive lines of its own text, in the order of that text. Answers the
// number of blocks.
std::size_t check_conflict_blocks(const Texts& t, std::string_view out) {
    const std::string ho = common::sha256_hex(t.base);
    const std::string ha = common::sha256_hex(t.a);
    const std::string hb = common::sha256_hex(t.b);
    // Equal hashes would make both marker lines the same, so either choice would do.
    const bool a_first = ha <= hb;
    const std::string_view first_text = a_first ? t.a : t.b;
    const std::string_view second_text = a_first ? t.b : t.a;
    const std::string start = std::string(markers::kStartMarker) + (a_first ? ha : hb) + "\n";
    const std::string middle = std::string(markers::kBaseMarker) + ho + "\n";
    const std::string separator = std::string(markers::kSeparator) + "\n";
    const std::string end = std::string(markers::kEndMarker) + (a_first ? hb : ha) + "\n";

    std::size_t blocks = 0;
    // Where the previous block's groups ended in each text. Searching on from there makes blocks
    // fail that are out of order or claim the same lines twice.
    std::size_t in_first = 0, in_base = 0, in_second = 0;
    for (std::size_t at = out.find(start); at != std::string_view::npos; at = out.find(start, at)) {
        EXPECT_TRUE(at == 0 || out[at - 1] == '\n');
        const std::size_t m = out.find(middle, at);
        // A failed search yields npos, and searching from npos fails as well, so the one check
        // below catches whichever marker is missing.
        const std::size_t s = out.find(separator, m);
        const std::size_t e = out.find(end, s);
        if (m == std::string_view::npos || s == std::string_view::npos ||
            e == std::string_view::npos) {
            ADD_FAILURE() << "unterminated conflict block in:\n" << out;
            return blocks;
        }
        const auto group = [&](std::size_t from, std::size_t to) {
            return out.substr(from, to - from);
        };
        const auto first = find_lines(first_text, group(at + start.size(), m), in_first);
        const auto base = find_lines(t.base, group(m + middle.size(), s), in_base);
        const auto second = find_lines(second_text, group(s + separator.size(), e), in_second);
        EXPECT_TRUE(first && base && second) << "a group is not lines of its text in:\n" << out;
        // The expectation above only records a failure, and the fatal ASSERT macros need a
        // function that returns void. This return keeps the empty optionals from being
        // dereferenced.
        if (!first || !base || !second) return blocks;
        in_first = *first;
        in_base = *base;
        in_second = *second;
        ++blocks;
        at = e + end.size();
    }
    return blocks;
}

TEST(MergePropertyTest, SpentWorkBudgetStillKeepsBothSidesWhicheverComesFirst) {
    // Side a reverses a page, side b moves a few lines: searching them
    // exactly costs far more than the small budgets below.
    std::vector<std::string> lines;
    for (int i = 0; i < 400; ++i)
        lines.push_back("line " + std::to_string(i) + (i % 3 == 0 ? " x\n" : "\n"));
    Texts t;
    for (const auto& l : lines) t.base += l;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) t.a += *it;
    std::rotate(lines.begin() + 100, lines.begin() + 110, lines.begin() + 300);
    for (const auto& l : lines) t.b += l;

    for (const std::uint64_t units :
         {std::uint64_t{0}, std::uint64_t{5000}, std::uint64_t{200000}}) {
        SCOPED_TRACE(units);
        const MergeOutcome ab = merge(t.base, t.a, t.b, units);
        // The swapped call gets the same budget, so running out must not favour the side given
        // first.
        EXPECT_EQ(merge(t.base, t.b, t.a, units), ab);
        ASSERT_FALSE(ab.clean());
        EXPECT_TRUE(ab.budget_ran_out);
        EXPECT_EQ(check_conflict_blocks(t, ab.text), ab.hunks);
        // With one side unchanged, or both sides equal, the answer must be exact even with a
        // budget of 0.
        EXPECT_EQ(merge(t.base, t.base, t.b, units).text, t.b);
        EXPECT_EQ(merge(t.base, t.a, t.a, units).text, t.a);
    }
}

TEST(MergePropertyTest, HoldsOnRandomSmallTexts) {
    TextGenerator gen(424242);
    // Counts how often each branch below runs, so that the test cannot pass with one of them
    // hardly tried.
    std::size_t conflicted = 0, refined_or_clean = 0;
    for (int iteration = 0; iteration < 3000; ++iteration) {
        const Texts t = gen.texts();
        SCOPED_TRACE(::testing::Message() << "iteration " << iteration << "\nbase:\n"
                                          << t.base << "\na:\n"
                                          << t.a << "\nb:\n"
                                          << t.b);
        const MergeOutcome ab = merge(t.base, t.a, t.b);
        ASSERT_EQ(merge(t.base, t.b, t.a), ab);
        // A side equal to the base must hand the result to the other side byte for byte, with no
        // hunks and the budget flag unset.
        ASSERT_EQ(merge(t.base, t.base, t.b),
                  (MergeOutcome{MergeOutcome::Kind::Clean, t.b, 0, false}));
        ASSERT_EQ(merge(t.base, t.a, t.base),
                  (MergeOutcome{MergeOutcome::Kind::Clean, t.a, 0, false}));
        ASSERT_EQ(merge(t.base, t.a, t.a),
                  (MergeOutcome{MergeOutcome::Kind::Clean, t.a, 0, false}));
        if (ab.clean()) {
            ++refined_or_clean;
            // The generator's words contain no marker characters, so a marker found here could
            // only come from the merge.
            ASSERT_FALSE(markers::contains_conflict_markers(ab.text));
        } else {
            ++conflicted;
            ASSERT_GE(ab.hunks, 1u);
            ASSERT_EQ(check_conflict_blocks(t, ab.text), ab.hunks);
        }
    }
    // The generator produces both kinds in fair numbers.
    EXPECT_GT(conflicted, 300u);
    EXPECT_GT(refined_or_clean, 300u);
}

}  // namespace
}  // namespace tw::merge::diff3
