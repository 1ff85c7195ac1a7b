/*
 * Checks how conflict blocks are recognised and written, and the hash format, all on fixed inputs.
 * Recognition runs through a table of texts. Rendering is compared byte for byte, using short
 * made-up hashes. One rendered block is also passed to the recogniser, so the two must agree on
 * the start marker.
 */
#include "server-merge/markers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::merge::markers {
namespace {

// One text and whether it must count as conflicted; the name becomes the test's suffix, so it has
// to be unique and alphanumeric.
struct MarkerCase {
    const char* name;
    std::string_view text;
    bool expected;
};

class ContainsConflictMarkersTest : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(ContainsConflictMarkersTest, FindsOnlyTheStartMarkerAtALineStart) {
    EXPECT_EQ(contains_conflict_markers(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ContainsConflictMarkersTest,
    ::testing::Values(
        MarkerCase{"Empty", "", false}, MarkerCase{"PlainText", "hello\nworld\n", false},
        MarkerCase{"MarkerWithHash", "<<<<<<< TW sha256:0123abcd\n", true},
        MarkerCase{"MarkerAloneAtEnd", "<<<<<<< TW sha256:", true},
        MarkerCase{"MarkerAloneWithLineFeed", "<<<<<<< TW sha256:\n", true},
        MarkerCase{"MarkerAloneWithCrlf", "<<<<<<< TW sha256:\r\n", true},
        MarkerCase{"MarkerOnALaterLine", "text\r\nmore\n<<<<<<< TW sha256:ff\nrest", true},
        MarkerCase{"IndentedBySpace", " <<<<<<< TW sha256:ff\n", false},
        MarkerCase{"AfterOtherText", "x<<<<<<< TW sha256:ff\n", false},
        MarkerCase{"ShortOfColon", "<<<<<<< TW sha256\n", false},
        MarkerCase{"GitMarker", "<<<<<<< HEAD\n", false},
        MarkerCase{"OtherMarkersOnly", "||||||| TW BASE sha256:aa\n=======\n>>>>>>> TW sha256:bb\n",
                   false},
        // Lines are split at line feeds only.
        MarkerCase{"AfterBareCarriageReturn", "a\r<<<<<<< TW sha256:ff\n", false}),
    [](const ::testing::TestParamInfo<MarkerCase>& info) { return std::string(info.param.name); });

using Lines = std::vector<std::string_view>;

TEST(RenderConflictTest, WritesTheSideWithTheSmallerHashFirst) {
    const Lines base{"b\n"}, low{"low\n"}, high{"high\n"};
    const std::string expected =
        "<<<<<<< TW sha256:1111\nlow\n||||||| TW BASE sha256:0000\nb\n=======\nhigh\n>>>>>>> TW "
        "sha256:2222\n";
    // Starts with text in place to show that rendering appends to the string instead of replacing
    // it.
    std::string forward = "before\n";
    render_conflict(base, low, "1111", high, "2222", "0000", forward);
    EXPECT_EQ(forward, "before\n" + expected);
    std::string swapped;
    // Each side moves together with its hash, so "1111" still belongs to low and the block must
    // come out the same.
    render_conflict(base, high, "2222", low, "1111", "0000", swapped);
    EXPECT_EQ(swapped, expected);
}

TEST(RenderConflictTest, EndsUnterminatedGroupsAndWritesNothingForEmptyOnes) {
    // "two" and "y" lack a line feed and get one, or the next marker would not start a line; "one"
    // keeps its carriage return. The empty side leaves its marker directly followed by the base
    // marker.
    const Lines base{"one\r\n", "two"}, a{}, b{"x\n", "y"};
    std::string out;
    render_conflict(base, a, "aa", b, "bb", "00", out);
    EXPECT_EQ(out,
              "<<<<<<< TW sha256:aa\n||||||| TW BASE sha256:00\none\r\ntwo\n=======\nx\ny\n>>>>>>> "
              "TW sha256:bb\n");
    EXPECT_TRUE(contains_conflict_markers(out));
}

// The digest has 32 bytes, written as two hex digits each, so the result is 64 characters long.
TEST(Sha256HexTest, IsTheLowercaseContentHash) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tw::merge::markers
