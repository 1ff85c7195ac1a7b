/*
 * Checks, by tables of input and expected result, how a Range header is parsed and when an
 * If-Range header lets the range apply. Parsing ends in one of three results: a range cut to the
 * file size, unsatisfiable, or none, which means the whole file is served. Both functions are
 * called directly, without server state or a request.
 */
#include "server/handlers/byte_range.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "server-common/revision.hpp"
#include "server/handlers/handlers.hpp"

namespace tw::server::handlers::byte_range {
namespace {

// The size is the file length in bytes. An absent header and an empty one are kept apart, though
// both must lead to no range.
struct ParseCase {
    std::optional<std::string> value;
    std::uint64_t size;
    ParsedRange expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << (c.value ? "\"" + *c.value + "\"" : std::string("(absent)")) << " size " << c.size;
}

class ParseRangeHeader : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRangeHeader, FollowsTheStrictGrammar) {
    const auto& c = GetParam();
    std::optional<std::string_view> value;
    // The view points into the test parameter, which outlives the call.
    if (c.value) value = *c.value;
    EXPECT_EQ(parse_range_header(value, c.size), c.expected);
}

const auto kNone = ParsedRange::none();
const auto k416 = ParsedRange::unsatisfiable();
// Both ends are inclusive, so range(7, 9) is three bytes.
auto range(std::uint64_t first, std::uint64_t last) {
    return ParsedRange::satisfiable(first, last);
}

// With ten bytes, "-3" starts at 10 - 3 = 7, and "-20" asks for more than there is and starts at
// 0. An end past the file is cut to 9. The largest 64-bit number is accepted and cut too, while
// one more overflows and makes the whole header be ignored. A reversed range such as "5-2" is
// unsatisfiable, not ignored.
INSTANTIATE_TEST_SUITE_P(
    TenByteFile, ParseRangeHeader,
    ::testing::Values(
        // Served forms.
        ParseCase{"bytes=0-3", 10, range(0, 3)}, ParseCase{"bytes=7-", 10, range(7, 9)},
        ParseCase{"bytes=-3", 10, range(7, 9)}, ParseCase{"bytes=-20", 10, range(0, 9)},
        ParseCase{"bytes=2-100", 10, range(2, 9)}, ParseCase{"BYTES=0-3", 10, range(0, 3)},
        ParseCase{"bytes=9-9", 10, range(9, 9)},
        ParseCase{"bytes=0-18446744073709551615", 10, range(0, 9)},
        ParseCase{"bytes=007-", 10, range(7, 9)},
        // Unsatisfiable single ranges.
        ParseCase{"bytes=10-12", 10, k416}, ParseCase{"bytes=-0", 10, k416},
        ParseCase{"bytes=5-2", 10, k416}, ParseCase{"bytes=10-", 10, k416},
        // Outside the supported subset: the whole file is served.
        ParseCase{std::nullopt, 10, kNone}, ParseCase{"bytes= 0-3", 10, kNone},
        ParseCase{"bytes =0-3", 10, kNone}, ParseCase{"bytes=0-3 ", 10, kNone},
        ParseCase{"bytes=+0-3", 10, kNone}, ParseCase{"bytes=0-1,3-4", 10, kNone},
        ParseCase{"bytes=1-2-3", 10, kNone}, ParseCase{"bytes=-", 10, kNone},
        ParseCase{"bytes=", 10, kNone}, ParseCase{"bytes0-3", 10, kNone}, ParseCase{"", 10, kNone},
        ParseCase{"bytes=18446744073709551616-", 10, kNone},
        ParseCase{"bytes=-18446744073709551616", 10, kNone},
        ParseCase{"bytes=0-3\xc3\xa9", 10, kNone}, ParseCase{"bytes=0x1-3", 10, kNone},
        ParseCase{"items=0-3", 10, kNone}, ParseCase{"byte=0-3", 10, kNone},
        ParseCase{"bytes=0-\n", 10, kNone}));

// An empty file has no byte to return, so even "0-" and "-1", which succeed on a longer file, are
// unsatisfiable.
INSTANTIATE_TEST_SUITE_P(EmptyFile, ParseRangeHeader,
                         ::testing::Values(ParseCase{"bytes=0-", 0, k416},
                                           ParseCase{"bytes=-1", 0, k416},
                                           ParseCase{"bytes=0-0", 0, k416},
                                           ParseCase{"bytes=-0", 0, k416}));

struct IfRangeCase {
    std::string label;
    std::optional<std::string> value;
    std::optional<std::string> cached_hash;
    bool expected;
};

TEST(IfRangeMatches, TagsMatchOnlyTheCachedHashAndDatesOnlyTheExactText) {
    const std::string hash = common::sha256_hex("0123456789");
    common::FileMeta meta{"a.bin", 0, 1700000000123, "application/octet-stream", 10, "rw"};
    const std::string date = http_date(meta.lastModified);
    // A value in quotes is compared with the tag of the cached hash, case included, and fails when
    // no hash is cached. Other text, the weak tag among it, is compared with the file's date as
    // written. An absent header always lets the range apply.
    const IfRangeCase cases[] = {
        {"absent", std::nullopt, std::nullopt, true},
        {"current tag", common::etag_for_hash(hash), hash, true},
        {"tag without cached hash", common::etag_for_hash(hash), std::nullopt, false},
        {"stale tag", common::etag_for_hash(common::sha256_hex("x")), hash, false},
        {"tag in upper case", common::etag_for_hash("ABC"), "abc", false},
        {"weak tag is a date", "W/" + common::etag_for_hash(hash), hash, false},
        {"exact date", date, std::nullopt, true},
        {"date without weekday", date.substr(5), std::nullopt, false},
        {"later date", http_date(meta.lastModified + 1000), std::nullopt, false},
        {"date with blank", date + " ", std::nullopt, false},
        {"non-ASCII", date + "\xc3\xa9", std::nullopt, false},
        {"empty", "", hash, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<std::string_view> value;
        if (c.value) value = *c.value;
        EXPECT_EQ(if_range_matches(value, meta, c.cached_hash), c.expected);
    }
}

// This time is too large to be written as a date. The header is empty on purpose: if the failed
// date became empty text, a plain comparison would wrongly find the two equal.
TEST(IfRangeMatches, NoDateMatchesAFileWhoseTimeCannotBeWritten) {
    common::FileMeta meta{"a.bin",      0, std::numeric_limits<std::int64_t>::max(),
                          "text/plain", 1, "rw"};
    EXPECT_FALSE(if_range_matches(std::string_view(""), meta, std::nullopt));
}

}  // namespace
}  // namespace tw::server::handlers::byte_range
