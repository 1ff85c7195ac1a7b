/*
 * Wraps a small inner handler in the guard and sends hand-made requests through it, checking which
 * ones get past. The bearer token is checked first and gives 401; Origin and Sec-Fetch-Site come
 * after it and give 403. A second test checks the mark that the guard may leave on a request it
 * passes on.
 */
#include "desktop-backend/listener_guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/run_task.hpp"

namespace tw::backend::guard {
namespace {

namespace http = tw::server::http;

const std::string kToken = "token-0123456789abcdef0123456789abcdef";
constexpr std::uint16_t kPort = 41234;
const std::string kBearer = "Bearer " + kToken;
// Must carry the same port as kPort, since the guard is given only the number and the origin has
// to agree with it.
const std::string kOrigin = "http://127.0.0.1:41234";

// Headers are a list of pairs and not a map, so a case can repeat a name and fix the order.
struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // 200: passed on
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ListenerGuard : public testing::TestWithParam<Case> {};

TEST_P(ListenerGuard, AnswersTheFirstFailedCheckOrPassesTheRequestOn) {
    http::Request request = http::Request::make("GET", "/.ping");
    for (const auto& [name, value] : GetParam().headers) request.headers.add(name, value);
    // Shows whether the inner handler really ran, which the status alone would not prove.
    bool reached = false;
    // The captured reference lives in the closure, not in the coroutine's own frame, so the
    // handlers must stay alive until run_task returns.
    http::Handler inner = [&reached](http::Request&) -> http::Task<http::Response> {
        reached = true;
        co_return http::Response::text(200, "inner");
    };
    auto handler = guarded(guard_state(kToken, kPort), inner);
    http::Response response = tw::test::run_task(handler(request));
    EXPECT_EQ(response.status, GetParam().status);
    EXPECT_EQ(reached, GetParam().status == 200);
    // A refusal is a bare status: no body and no headers.
    if (GetParam().status != 200) {
        EXPECT_TRUE(response.body.empty());
        EXPECT_TRUE(response.headers.empty());
    }
}

// The scheme, the single blank and the token must match byte for byte, while header names may be
// in any case. Of two Authorization headers the first decides, even if the second is right. Origin
// may be absent, but if sent must equal kOrigin exactly, so "localhost", a final slash or port
// 41235 each give 403. Only the lower-case value "cross-site" is refused, so "CROSS-SITE" passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerGuard,
    testing::Values(
        Case{"token_alone_passes", {{"Authorization", kBearer}}, 200},
        Case{"header_names_any_case", {{"AUTHORIZATION", kBearer}, {"ORIGIN", kOrigin}}, 200},
        Case{"no_authorization_even_with_foreign_origin", {{"Origin", "http://evil.example"}}, 401},
        Case{"lower_case_scheme", {{"Authorization", "bearer " + kToken}}, 401},
        Case{"two_blanks", {{"Authorization", "Bearer  " + kToken}}, 401},
        Case{"trailing_blank", {{"Authorization", kBearer + " "}}, 401},
        Case{"token_prefix", {{"Authorization", kBearer.substr(0, kBearer.size() - 1)}}, 401},
        Case{"byte_above_ascii",
             {{"Authorization", kBearer.substr(0, kBearer.size() - 1) + "\xc3"}},
             401},
        Case{"first_of_repeated_counts",
             {{"Authorization", "Bearer wrong"}, {"Authorization", kBearer}},
             401},
        Case{"right_origin", {{"Authorization", kBearer}, {"Origin", kOrigin}}, 200},
        Case{"origin_by_host_name",
             {{"Authorization", kBearer}, {"Origin", "http://localhost:41234"}},
             403},
        Case{"origin_with_slash", {{"Authorization", kBearer}, {"Origin", kOrigin + "/"}}, 403},
        Case{"origin_other_port",
             {{"Authorization", kBearer}, {"Origin", "http://127.0.0.1:41235"}},
             403},
        Case{"origin_not_text", {{"Authorization", kBearer}, {"Origin", kOrigin + "\x7f"}}, 403},
        Case{"cross_site",
             {{"Authorization", kBearer}, {"Origin", kOrigin}, {"Sec-Fetch-Site", "cross-site"}},
             403},
        Case{"cross_site_capitals_pass",
             {{"Authorization", kBearer}, {"Sec-Fetch-Site", "CROSS-SITE"}},
             200},
        Case{"same_origin", {{"Authorization", kBearer}, {"Sec-Fetch-Site", "same-origin"}}, 200},
        Case{"same_site", {{"Authorization", kBearer}, {"Sec-Fetch-Site", "same-site"}}, 200},
        Case{"fetch_site_none", {{"Authorization", kBearer}, {"Sec-Fetch-Site", "none"}}, 200}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A passed request is marked as carrying the checked token only when the
// space's authorizer holds the same token; a request sent with the mark
// already set is refused all the same without the token.
TEST(ListenerGuardMark, MarksPassedRequestsOnlyWhenAskedTo) {
    for (const bool marks : {false, true}) {
        // Has three states: empty if the inner handler was not reached, otherwise the mark it saw.
        std::optional<bool> seen;
        http::Handler inner = [&seen](http::Request& request) -> http::Task<http::Response> {
            seen = request.bearer_checked;
            co_return http::Response::text(200, "inner");
        };
        auto handler = guarded(guard_state(kToken, kPort, marks), inner);

        http::Request passed = http::Request::make("GET", "/.fs/a.md");
        passed.headers.add("Authorization", kBearer);
        EXPECT_EQ(tw::test::run_task(handler(passed)).status, 200);
        // Also fails if the handler was not reached, since an empty optional equals neither true
        // nor false.
        EXPECT_EQ(seen, marks);

        // Clears the first request's result, so that a value found below could only come from the
        // refused one.
        seen.reset();
        http::Request refused = http::Request::make("GET", "/.fs/a.md");
        refused.bearer_checked = true;
        EXPECT_EQ(tw::test::run_task(handler(refused)).status, 401);
        EXPECT_FALSE(seen.has_value());
    }
}

}  // namespace
}  // namespace tw::backend::guard
