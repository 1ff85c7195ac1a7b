// The sign-in endpoints of a server without a sign-in server: every one of
// them reads its form or query first (so malformed input gets the reader's
// answer) and then answers that authentication is not enabled; sign-out
// still clears the cookies.
#include "server/handlers/auth.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/handlers/device.hpp"
#include "server/handlers/oauth.hpp"
#include "server/state.hpp"
#include "support/run_task.hpp"

namespace tw::server::handlers {
namespace {

using HandlerFn = http::Task<http::Response> (*)(std::shared_ptr<const ServerState>,
                                                 http::Request&);

constexpr std::string_view kForm = "application/x-www-form-urlencoded";

struct Case {
    std::string name;
    HandlerFn handler;
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
    int status;
    std::string answer;
};

class SignInDisabledTest : public testing::TestWithParam<Case> {};

TEST_P(SignInDisabledTest, ReadsTheInputThenRefuses) {
    const auto& c = GetParam();
    auto state = std::make_shared<const ServerState>();
    http::Request request = http::Request::make(c.method, c.target, c.body);
    request.body_limit = 65536;
    if (!c.content_type.empty()) request.headers.set("Content-Type", c.content_type);
    http::Response response = test::run_task(c.handler(state, request));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body.substr(0, c.answer.size()), c.answer);
}

const std::string kOff = "Authentication not enabled";
const std::string kNotForm =
    "Form requests must have `Content-Type: application/x-www-form-urlencoded`";

INSTANTIATE_TEST_SUITE_P(
    Endpoints, SignInDisabledTest,
    testing::Values(Case{"AuthGet", auth::handle_auth_get, "GET", "/.auth", "", "", 403, kOff},
                    Case{"AuthPost", auth::handle_auth_post, "POST", "/.auth", std::string(kForm),
                         "username=a&password=b", 403, kOff},
                    Case{"AuthPostFormWithCharset", auth::handle_auth_post, "POST", "/.auth",
                         "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "username=a", 403,
                         kOff},
                    Case{"AuthPostJson", auth::handle_auth_post, "POST", "/.auth",
                         "application/json", R"({"username":"a"})", 415, kNotForm},
                    Case{"AuthPostRepeatedKey", auth::handle_auth_post, "POST", "/.auth",
                         std::string(kForm), "username=a&username=b", 422,
                         "Failed to deserialize form body: duplicate field `username`"},
                    Case{"AuthPostUnknownKeysRepeatFreely", auth::handle_auth_post, "POST",
                         "/.auth", std::string(kForm), "x=1&x=2", 403, kOff},
                    Case{"AuthPostBodyAtLimit", auth::handle_auth_post, "POST", "/.auth",
                         std::string(kForm), std::string(65536, 'a'), 403, kOff},
                    Case{"AuthPostBodyOverLimit", auth::handle_auth_post, "POST", "/.auth",
                         std::string(kForm), std::string(65537, 'a'), 413, ""},
                    Case{"AuthorizeGet", oauth::handle_authorize_get, "GET",
                         "/.auth/authorize?client_id=tarnwick-app", "", "", 403, kOff},
                    Case{"AuthorizeGetRepeatedKey", oauth::handle_authorize_get, "GET",
                         "/.auth/authorize?state=a&state=b", "", "", 400,
                         "Failed to deserialize query string: duplicate field `state`"},
                    Case{"AuthorizePost", oauth::handle_authorize_post, "POST", "/.auth/authorize",
                         std::string(kForm), "decision=approve", 403, kOff},
                    Case{"Token", oauth::handle_token, "POST", "/.auth/token", std::string(kForm),
                         "grant_type=refresh_token&client_id=tarnwick-cli", 403, kOff},
                    Case{"TokenRepeatedClient", oauth::handle_token, "POST", "/.auth/token",
                         std::string(kForm), "client_id=a&client_id=a", 422,
                         "Failed to deserialize form body: duplicate field `client_id`"},
                    Case{"DeviceCode", device::issue, "POST", "/.auth/device/code",
                         std::string(kForm), "client_id=tarnwick-cli", 403, kOff},
                    Case{"DeviceCodeWithoutForm", device::issue, "POST", "/.auth/device/code", "",
                         "", 415, kNotForm},
                    Case{"DeviceVerify", device::verify, "GET", "/.auth/device?user_code=ABCD-EFGH",
                         "", "", 403, kOff},
                    Case{"DeviceDecideHasEmptyBody", device::decide, "POST", "/.auth/device",
                         std::string(kForm), "decision=approve", 403, ""}),
    [](const auto& info) { return info.param.name; });

TEST(SignInDisabledTest, DeviceDecisionRefusalIsEmpty) {
    auto state = std::make_shared<const ServerState>();
    http::Request request = http::Request::make("POST", "/.auth/device", "decision=deny");
    request.headers.set("Content-Type", kForm);
    http::Response response = test::run_task(device::decide(state, request));
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.body, "");
}

http::Response logout(std::string host_prefix,
                      std::vector<std::pair<std::string, std::string>> headers) {
    ServerState fields;
    fields.host_prefix = std::move(host_prefix);
    auto state = std::make_shared<const ServerState>(std::move(fields));
    http::Request request = http::Request::make("GET", "/.logout");
    for (const auto& [n, v] : headers) request.headers.add(n, v);
    return test::run_task(auth::handle_logout(state, request));
}

TEST(LogoutTest, ClearsBothCookiesAndRedirectsToSignIn) {
    http::Response response = logout("", {{"Host", "127.0.0.1:3000"}});
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.headers.get("Location"), "/.auth");
    EXPECT_EQ(response.body, "");
    auto cookies = response.headers.get_all("Set-Cookie");
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0], "auth_127_0_0_1_3000=; Path=/; SameSite=Lax; Max-Age=0; HttpOnly");
    EXPECT_EQ(cookies[1], "refreshLogin=; Path=/; SameSite=Lax; Max-Age=0; HttpOnly");
}

TEST(LogoutTest, HostPrefixScopesCookiesAndRedirect) {
    http::Response response = logout("/notes", {{"Host", "127.0.0.1:3000"},
                                                {"x-forwarded-proto", "https"},
                                                {"Origin", "https://127.0.0.1:3000"},
                                                {"Cookie", "auth_127_0_0_1_3000_notes=t"}});
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.headers.get("Location"), "/notes/.auth");
    auto cookies = response.headers.get_all("Set-Cookie");
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(
        cookies[0],
        "auth_127_0_0_1_3000_notes=; Path=/notes/; SameSite=Lax; Max-Age=0; HttpOnly; Secure");
    EXPECT_EQ(cookies[1], "refreshLogin=; Path=/notes/; SameSite=Lax; Max-Age=0; HttpOnly; Secure");
}

TEST(LogoutTest, CrossSiteSignOutRefused) {
    http::Response response = logout("", {{"Host", "h"}, {"sec-fetch-site", "cross-site"}});
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.body, "Cross-origin logout refused");
    EXPECT_FALSE(response.headers.contains("Set-Cookie"));
}

TEST(AppendCookieTest, ValueWithControlCharacterIsNotAppended) {
    http::Headers headers;
    server::auth::cookie::CookieSettings settings{.path = "/", .same_site = "Lax"};
    auth::append_cookie(headers, "a", "x\ny", settings);
    EXPECT_FALSE(headers.contains("Set-Cookie"));
    auth::append_cookie(headers, "a", "x\ty", settings);
    EXPECT_EQ(headers.get("Set-Cookie"), "a=x\ty; Path=/; SameSite=Lax");
}

}  // namespace
}  // namespace tw::server::handlers
