/*
 * Checks the header-level helpers around the login cookie: building its name from host and base
 * path, reading it from a request, writing it for a response, and deciding whether a request came
 * over HTTPS. It also covers the rule for which requests may sign a user out. The tests build a
 * header list and pass it straight to the function under test, so no server or session store is
 * involved.
 */
#include "server/auth/cookie.hpp"

#include <gtest/gtest.h>

#include "server/auth/browser_sessions.hpp"

namespace tw::server::auth {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Adds the pairs in list order and keeps repeated names, which the test with two forwarded-proto
// headers depends on.
http::Headers make_headers(const HeaderList& list) {
    http::Headers headers;
    for (const auto& [name, value] : list) headers.add(name, value);
    return headers;
}

TEST(CookieTest, ScopedNameReplacesNonWordCharacters) {
    // Dots and the colon each become '_'. A base path brings its own separator, since its leading
    // '/' is replaced as well.
    EXPECT_EQ(cookie::scoped_auth_cookie_name("127.0.0.1:3000", ""), "auth_127_0_0_1_3000");
    EXPECT_EQ(cookie::scoped_auth_cookie_name("127.0.0.1:3000", "/notes"),
              "auth_127_0_0_1_3000_notes");
    EXPECT_EQ(cookie::scoped_auth_cookie_name("localhost:3000", ""), "auth_localhost_3000");
    // Letters of any script stay; one '_' per replaced character, whatever its bytes.
    EXPECT_EQ(cookie::scoped_auth_cookie_name("h", "/Notizen-Jörg\u2014x"),
              "auth_h_Notizen_Jörg_x");
}

TEST(CookieTest, RequestHostOnlyWhenPrintable) {
    EXPECT_EQ(cookie::request_host(make_headers({{"Host", "a:1"}})), "a:1");
    // An unprintable host gives the same empty string as a missing header, so callers have one
    // case to handle.
    EXPECT_EQ(cookie::request_host(make_headers({{"Host", "a\x01"}})), "");
    EXPECT_EQ(cookie::request_host(make_headers({})), "");
}

TEST(CookieTest, ValueOfTheFirstMatchingPiece) {
    // Pieces are split at ';' and trimmed, then divided at the first '=' only, so " auth_x=tok=en
    // " yields "tok=en".
    auto headers = make_headers({{"Cookie", "a=1; auth_x=tok=en ; b"}});
    EXPECT_EQ(cookie::cookie_value(headers, "auth_x"), "tok=en");
    // The name must match in full; a prefix of it does not count.
    EXPECT_EQ(cookie::cookie_value(headers, "auth_"), std::nullopt);
    // A piece without '=' is no cookie, whereas "x=" below is one with an empty value.
    EXPECT_EQ(cookie::cookie_value(headers, "b"), std::nullopt);
    EXPECT_EQ(cookie::cookie_value(make_headers({{"Cookie", "x=1; x=2"}}), "x"), "1");
    EXPECT_EQ(cookie::cookie_value(make_headers({{"Cookie", "x="}}), "x"), "");
    // The blank before '=' remains part of the name, so this cookie is "x " and not "x".
    EXPECT_EQ(cookie::cookie_value(make_headers({{"Cookie", "x =1"}}), "x"), std::nullopt);
    // Values come back as sent, without percent-decoding.
    EXPECT_EQ(cookie::cookie_value(make_headers({{"Cookie", "x=%41"}}), "x"), "%41");
    EXPECT_EQ(cookie::cookie_value(make_headers({{"Cookie", "x=1\x01"}}), "x"), std::nullopt);
}

TEST(CookieTest, SetCookieValueWritesAttributesInOrder) {
    // A max_age of 0 is written out, unlike an unset one, which leaves the attribute away as the
    // second half shows.
    cookie::CookieSettings all{
        .max_age = 0, .path = "/", .same_site = "Lax", .http_only = true, .secure = true};
    EXPECT_EQ(cookie::set_cookie_value("auth_h", "", all),
              "auth_h=; Path=/; SameSite=Lax; Max-Age=0; HttpOnly; Secure");
    cookie::CookieSettings bare{.path = "/p/", .same_site = "Strict"};
    EXPECT_EQ(cookie::set_cookie_value("n", "v", bare), "n=v; Path=/p/; SameSite=Strict");
}

TEST(CookieTest, SecureRequestIsExactlyForwardedHttps) {
    EXPECT_TRUE(cookie::is_secure_request(make_headers({{"x-forwarded-proto", "https"}})));
    // Header name and value are both compared without regard to case, but the value must be the
    // single word: a list or a trailing blank fails.
    EXPECT_TRUE(cookie::is_secure_request(make_headers({{"X-Forwarded-Proto", "HTTPS"}})));
    EXPECT_FALSE(cookie::is_secure_request(make_headers({{"x-forwarded-proto", "https, http"}})));
    EXPECT_FALSE(cookie::is_secure_request(make_headers({{"x-forwarded-proto", "https "}})));
    EXPECT_FALSE(cookie::is_secure_request(make_headers({{"x-forwarded-proto", "http"}})));
    EXPECT_FALSE(cookie::is_secure_request(make_headers({})));
    // Only the first header counts.
    EXPECT_FALSE(cookie::is_secure_request(
        make_headers({{"x-forwarded-proto", "http"}, {"x-forwarded-proto", "https"}})));
}

struct LogoutCase {
    std::string name;
    HeaderList headers;
    bool allowed;
};

class LogoutAllowedTest : public testing::TestWithParam<LogoutCase> {};

TEST_P(LogoutAllowedTest, OnlySameOriginSignsOut) {
    HeaderList headers{{"Host", "127.0.0.1:3000"}};
    headers.insert(headers.end(), GetParam().headers.begin(), GetParam().headers.end());
    EXPECT_EQ(browser_sessions::logout_allowed(make_headers(headers)), GetParam().allowed);
}

// Without any origin hint the sign-out is allowed. A sec-fetch-site header must be exactly
// "same-origin" or "none", and an empty one is refused rather than treated as absent. Origin and
// Referer must name the request's own host and port, with the Referer's path and query ignored; a
// Referer that is relative or cannot be parsed is refused.
INSTANTIATE_TEST_SUITE_P(
    Requests, LogoutAllowedTest,
    testing::Values(
        LogoutCase{"NoHeaders", {}, true},
        LogoutCase{"CrossSite", {{"sec-fetch-site", "cross-site"}}, false},
        LogoutCase{"SameSite", {{"sec-fetch-site", "same-site"}}, false},
        LogoutCase{"SameOriginFetch", {{"sec-fetch-site", "same-origin"}}, true},
        LogoutCase{"FetchNone", {{"sec-fetch-site", "none"}}, true},
        LogoutCase{"FetchSiteIsCaseSensitive", {{"sec-fetch-site", "Same-Origin"}}, false},
        LogoutCase{"EmptyFetchSite", {{"sec-fetch-site", ""}}, false},
        LogoutCase{"OriginUpperCase", {{"origin", "HTTP://127.0.0.1:3000"}}, true},
        LogoutCase{"OtherOrigin", {{"origin", "http://127.0.0.1:3001"}}, false},
        LogoutCase{"RefererOfOwnPage", {{"referer", "http://127.0.0.1:3000/page?x=1"}}, true},
        LogoutCase{"RefererOtherHost", {{"referer", "http://evil.example/page"}}, false},
        LogoutCase{"RefererUnparsable", {{"referer", "::not a url"}}, false},
        LogoutCase{"RefererRelative", {{"referer", "/page"}}, false}),
    [](const auto& info) { return info.param.name; });

TEST(LogoutAllowedTest, DefaultPortOfRefererIsDropped) {
    // Host carries no port, so the Referer matches only once ":80" is removed and its host is
    // compared without regard to case.
    auto headers = make_headers({{"Host", "example.org"}, {"referer", "http://Example.org:80/a"}});
    EXPECT_TRUE(browser_sessions::logout_allowed(headers));
    // For https the default port is 443, and the forwarded scheme makes the request's own origin
    // https as well.
    auto secure = make_headers({{"Host", "example.org"},
                                {"x-forwarded-proto", "https"},
                                {"referer", "https://example.org:443/a"}});
    EXPECT_TRUE(browser_sessions::logout_allowed(secure));
}

}  // namespace
}  // namespace tw::server::auth
