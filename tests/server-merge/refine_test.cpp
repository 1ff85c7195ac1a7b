#include "server-merge/refine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::merge::refine {
namespace {

using Tokens = std::vector<std::string_view>;

struct TokenCase {
    const char* name;
    std::string_view text;
    Tokens expected;
};

class TokenizeTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenizeTest, SplitsIntoWhiteSpaceAndOtherRuns) {
    const auto tokens = tokenize(GetParam().text);
    EXPECT_EQ(tokens, GetParam().expected);
    std::string joined;
    for (auto t : tokens) joined += t;
    EXPECT_EQ(joined, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TokenizeTest,
    ::testing::Values(TokenCase{"Empty", "", {}}, TokenCase{"OneWord", "word", {"word"}},
                      TokenCase{
                          "WordsAndSpaces", "  two  words ", {"  ", "two", "  ", "words", " "}},
                      TokenCase{"CrlfIsOneWhiteRun", "end.\t\r\n", {"end.", "\t\r\n"}},
                      TokenCase{"AllAsciiWhiteSpace", "a\t\n\v\f\r b", {"a", "\t\n\v\f\r ", "b"}},
                      // U+001F is not White_Space; U+0085, U+00A0, U+2028, U+3000 are.
                      TokenCase{"UnitSeparatorIsNotWhite",
                                "a\x1f"
                                "b",
                                {"a\x1f"
                                 "b"}},
                      TokenCase{"UnicodeWhiteSpace",
                                "a\u0085b\u00a0c\u2028d\u3000e",
                                {"a", "\u0085", "b", "\u00a0", "c", "\u2028", "d", "\u3000", "e"}},
                      TokenCase{"EnSpaceToHairSpaceAndNarrowNoBreak",
                                "x\u2000\u200a\u202f\u205fy",
                                {"x", "\u2000\u200a\u202f\u205f", "y"}},
                      // The zero-width space U+200B is not White_Space.
                      TokenCase{"ZeroWidthSpaceIsNotWhite", "a\u200bb", {"a\u200bb"}},
                      TokenCase{"InvalidUtf8KeptAsWord", "a\xff b", {"a\xff", " ", "b"}}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

TEST(RefineChunkTest, MergesDifferentWordsAndRefusesTheSameWordChangedTwice) {
    EXPECT_EQ(refine_chunk("a b c\n", "A b c\n", "a b C\n"), "A b C\n");
    EXPECT_EQ(refine_chunk("a b c\n", "a b c d\n", "x b c\n"), "x b c d\n");
    EXPECT_EQ(refine_chunk("a b c\n", "a X c\n", "a Y c\n"), std::nullopt);
    // Adjacent changes with nothing stable between them disagree.
    EXPECT_EQ(refine_chunk("ab\n", "aX\n", "Yb\n"), std::nullopt);
    EXPECT_EQ(refine_chunk("", "", ""), "");
    EXPECT_EQ(refine_chunk("", "x", "y"), std::nullopt);
}

TEST(RefineChunkTest, RefinesUpTo8192BytesInEachText) {
    // base "aa m...m zz", a changes the first word, b the last one.
    const auto text = [](std::string_view first, std::size_t size, std::string_view last) {
        return std::string(first) + " " + std::string(size - first.size() - last.size() - 2, 'm') +
               " " + std::string(last);
    };
    struct Case {
        std::size_t base, a, b;
        bool refined;
    };
    for (const Case c : {Case{8192, 8192, 8192, true}, Case{8193, 8192, 8192, false},
                         Case{8192, 8193, 8192, false}, Case{8192, 8192, 8193, false}}) {
        // An oversized text has a longer middle word; that word is then
        // changed by one side only, or by both alike, so word by word the
        // chunk would still merge: only the size limit refuses it.
        const std::string base = text("aa", c.base, "zz");
        const std::string a = text("AA", c.a, "zz");
        const std::string b = text("aa", c.b, "ZZ");
        const auto merged = refine_chunk(base, a, b);
        EXPECT_EQ(merged.has_value(), c.refined) << c.base << " " << c.a << " " << c.b;
    }
}

}  // namespace
}  // namespace tw::merge::refine
