#include "server-common/ascii.hpp"

#include <gtest/gtest.h>

namespace tw::common::ascii {
namespace {

TEST(Ascii, CaseFoldingTouchesOnlyAToZ) {
    EXPECT_TRUE(iequals("Content-Type", "content-type"));
    EXPECT_FALSE(iequals("Ä", "ä"));
    EXPECT_FALSE(iequals("abc", "abcd"));
    EXPECT_EQ(to_lower("GZip-Ä"), "gzip-Ä");
}

TEST(Ascii, TrimRemovesAsciiWhiteSpaceOnly) {
    EXPECT_EQ(trim(" \t gzip \r\n"), "gzip");
    EXPECT_EQ(trim("\xC2\xA0x"), "\xC2\xA0x");
    EXPECT_EQ(trim("   "), "");
}

TEST(Ascii, DebugQuotedEscapesControlCharacters) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"poll", "\"poll\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"x\n\r\t", "\"x\\n\\r\\t\""},
        {std::string("a\0b", 3), "\"a\\0b\""},
        {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
        {"jörg", "\"jörg\""},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace tw::common::ascii
