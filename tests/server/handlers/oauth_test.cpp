#include "server/handlers/oauth.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/state.hpp"
#include "support/log_capture.hpp"
#include "support/memory_space.hpp"
#include "support/run_task.hpp"

namespace tw::server::handlers::oauth {
namespace {

std::shared_ptr<const ServerState> state_with_template(std::optional<std::string> page) {
    auto bundle = std::make_shared<test::MemorySpace>();
    if (page) bundle->put(".client/authorize.html", *page);
    ServerState fields;
    fields.bundle = bundle;
    return std::make_shared<const ServerState>(std::move(fields));
}

TEST(ConsentPage, RendersEveryValueEscapedWithPrivateHeaders) {
    auto state = state_with_template(
        "{% if device_flow %}device{% else %}app{% endif %} {{ state }} {{ user_code }}.");
    http::Response response = test::run_task(consent_page(
        state, {{"state", TemplateValue("<script>\"x\"</script>")}, {"device_flow", false}}));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "app &lt;script&gt;&#34;x&#34;&lt;/script&gt; .");
    EXPECT_EQ(response.headers.get("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(response.headers.get("cache-control"), "no-store");
    EXPECT_EQ(response.headers.get("referrer-policy"), "no-referrer");
}

TEST(ConsentPage, InvalidUtf8InTheTemplateIsReplaced) {
    auto state = state_with_template("a\xff{{ x }}");
    http::Response response = test::run_task(consent_page(state, {{"x", "b"}}));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "a\xef\xbf\xbd" "b");
}

TEST(ConsentPage, MissingTemplateIs404) {
    http::Response response = test::run_task(consent_page(state_with_template(std::nullopt), {}));
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "Consent page not found");
}

TEST(ConsentPage, BrokenTemplateIs500AndLogged) {
    test::LogCapture log;
    http::Response response =
        test::run_task(consent_page(state_with_template("{% if x %}never closed"), {}));
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "Consent page failed to render");
    EXPECT_NE(log.text().find("authorize.html template render failed: "), std::string::npos)
        << log.text();
}

TEST(PercentEncode, KeepsOnlyAsciiLettersAndDigits) {
    EXPECT_EQ(percent_encode("aZ09-._~ /?\xc3\xa9"), "aZ09%2D%2E%5F%7E%20%2F%3F%C3%A9");
    EXPECT_EQ(percent_encode("/.auth/device?user_code=ABCD%2DEFGH"),
              "%2F%2Eauth%2Fdevice%3Fuser%5Fcode%3DABCD%252DEFGH");
}

struct ParamsCase {
    const char* name;
    AuthorizeParams params;
    std::optional<std::string> message;
};

void PrintTo(const ParamsCase& c, std::ostream* os) { *os << c.name; }

AuthorizeParams good() {
    return {.client_id = "tarnwick-app",
            .response_type = "code",
            .redirect_uri = "http://127.0.0.1:8080/cb",
            .state = "s",
            .code_challenge = "c",
            .code_challenge_method = "S256",
            .device_name = ""};
}

AuthorizeParams with(void (*change)(AuthorizeParams&)) {
    AuthorizeParams p = good();
    change(p);
    return p;
}

class CheckParams : public testing::TestWithParam<ParamsCase> {};

TEST_P(CheckParams, ReportsTheFirstFailedCheck) {
    EXPECT_EQ(check_params(GetParam().params), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    InOrder, CheckParams,
    testing::Values(
        ParamsCase{"acceptable", good(), std::nullopt},
        ParamsCase{"cli_client", with([](auto& p) { p.client_id = "tarnwick-cli"; }),
                   "unknown client_id"},
        ParamsCase{"token_response", with([](auto& p) { p.response_type = "token"; }),
                   "response_type must be 'code'"},
        ParamsCase{"plain_method", with([](auto& p) { p.code_challenge_method = "plain"; }),
                   "code_challenge_method must be 'S256'"},
        ParamsCase{"lower_case_method", with([](auto& p) { p.code_challenge_method = "s256"; }),
                   "code_challenge_method must be 'S256'"},
        ParamsCase{"no_challenge", with([](auto& p) { p.code_challenge.clear(); }),
                   "code_challenge is required"},
        ParamsCase{"other_host",
                   with([](auto& p) { p.redirect_uri = "http://evil.example:8080/cb"; }),
                   "redirect_uri must be http://127.0.0.1:<port>/<path>"},
        ParamsCase{"everything_wrong_reports_the_client",
                   with([](auto& p) { p = AuthorizeParams{}; }), "unknown client_id"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw::server::handlers::oauth
