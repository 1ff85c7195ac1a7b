/*
 * Table-driven checks of two pure conversions: a storage error into a complete HTTP response, and
 * a millisecond instant into an HTTP date string. Each table row pairs an input with the exact
 * output, and a loop feeds the rows through the function under test. The rows share no state, so
 * they can be reordered or extended freely. The loops name the current row through a scoped trace,
 * because a failed expectation reports the same source line for each row.
 */
#include "server/handlers/handlers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tw::server::handlers {
namespace {

using common::IoError;
using common::IoErrorKind;
using common::SpaceError;

struct ErrorCase {
    std::string label;
    SpaceError error;
    int status;
    std::string body;
};

TEST(SpaceErrorResponse, MapsEveryKindToItsStatusAndMessage) {
    const ErrorCase cases[] = {
        {"not found", SpaceError::not_found(), 404, "404 page not found\n"},
        {"outside", SpaceError::path_outside_root(), 403, "Path not in space"},
        {"unauthorized", SpaceError::unauthorized(), 401, "Unauthorized"},
        {"write", SpaceError::write_error("a.md: disk full"), 500,
         "Could not write file: a.md: disk full"},
        {"read-only", SpaceError::read_only("a.md"), 403, "Read-only: a.md"},
        {"io", SpaceError::io(IoError::custom(IoErrorKind::Other, "boom")), 500, "IO error: boom"},
        {"range", common::range_read_error("x.bin"), 500,
         "IO error: could not read requested range from x.bin"},
        // The file API answers its own preconditions with 412 before any
        // storage error arises; one reaching this mapping is a server fault.
        {"precondition", SpaceError::precondition_failed(), 500, "Precondition failed"},
        {"reconcile", SpaceError::reconcile_ineligible(), 409, "Reconcile ineligible"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        http::Response r = space_error_response(c.error);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        // An added default header, even a content type, would break this: the mapping hands back
        // only status and body.
        EXPECT_TRUE(r.headers.empty()) << "no header, not even a content type";
        EXPECT_FALSE(r.stream);
    }
}

// "404 page not found" has 18 characters and the trailing newline makes 19, so trimming the
// newline fails here.
TEST(SpaceErrorResponse, NotFoundBodyIsExactlyNineteenBytes) {
    EXPECT_EQ(space_error_response(SpaceError::not_found()).body.size(), 19u);
}

struct DateCase {
    std::int64_t millis;
    std::string expected;
};

// Instants outside the calendar range give an empty string, not a clamped date or an exception.
// The last accepted millisecond is 8210298412799999; one more yields "".
TEST(HttpDate, FormatsInstantsAcrossTheSupportedRange) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Seconds come from dividing by 1000 and rounding down: 999 stays in second 0, while -1001
    // falls in second -2, which is 23:59:58 on the day before the epoch.
    const DateCase cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {999, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1000, "Thu, 01 Jan 1970 00:00:01 GMT"},
        // Floor division: the sub-second remainder is never negative.
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {-1000, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {-1001, "Wed, 31 Dec 1969 23:59:58 GMT"},
        {1700000000123, "Tue, 14 Nov 2023 22:13:20 GMT"},
        {951782400000, "Tue, 29 Feb 2000 00:00:00 GMT"},
        // Four-digit years up to 9999, a sign and all digits beyond.
        {253402300799000, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {253402300800000, "Sat, 01 Jan +10000 00:00:00 GMT"},
        {-62167219200000, "Sat, 01 Jan 0000 00:00:00 GMT"},
        {-62167305600000, "Fri, 31 Dec -0001 00:00:00 GMT"},
        // Edges of the representable calendar range.
        {8210298412799999, "Tue, 31 Dec +262143 23:59:59 GMT"},
        {8210298412800000, ""},
        {-8334632851200000, "Tue, 01 Jan -262144 00:00:00 GMT"},
        {-8334632851200001, ""},
        {kMax, ""},
        {kMin, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.millis);
        EXPECT_EQ(http_date(c.millis), c.expected);
    }
}

}  // namespace
}  // namespace tw::server::handlers
