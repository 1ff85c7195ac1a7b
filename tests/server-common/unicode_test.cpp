/*
 * Pins trimming, UTF-8 validation and repair, and case mapping to exact UTF-8 bytes.
 */
#include "server-common/unicode.hpp"

#include <gtest/gtest.h>

namespace tw::common::unicode {
namespace {

TEST(Unicode, TrimUsesWhiteSpaceProperty) {
    EXPECT_EQ(trim_white_space(" \t\n x y \r"), "x y");
    // The literals are split because a hex escape swallows following hex digits: "\xA0a" would
    // take the letter as part of the escape.
    EXPECT_EQ(trim_white_space("\xC2\xA0"
                               "a"
                               "\xE3\x80\x80"),
              "a");  // NBSP, ideographic space
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                               "a"),
              "\xE2\x80\x8B"
              "a");  // ZWSP is not White_Space
    EXPECT_EQ(trim_white_space("   "), "");
}

TEST(Unicode, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("héllo"));
    EXPECT_FALSE(
        is_valid_utf8("a\xFF"
                      "b"));
    // The one bad byte becomes the three bytes of U+FFFD, and its neighbours stay.
    EXPECT_EQ(to_valid_utf8_lossy("a\xFF"
                                  "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(to_valid_utf8_lossy("ok"), "ok");
}

TEST(Unicode, CaseMapping) {
    EXPECT_EQ(to_lower("ÄBC"), "äbc");
    EXPECT_EQ(to_upper(".tw-case-probe-1-0"), ".TW-CASE-PROBE-1-0");
    // Upper-casing can change the length: one letter becomes two here.
    EXPECT_EQ(to_upper("straße"), "STRASSE");
}

}  // namespace
}  // namespace tw::common::unicode
