#include "server/auth/middleware.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/auth/cookie.hpp"
#include "server/state.hpp"
#include "support/run_task.hpp"

namespace tw::server::auth {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

http::Headers make_headers(const HeaderList& list) {
    http::Headers headers;
    for (const auto& [name, value] : list) headers.add(name, value);
    return headers;
}

// ---- required_level --------------------------------------------------------

struct LevelCase {
    std::string method;
    std::string path;
    AccessLevel expected;
};

class RequiredLevelTest : public testing::TestWithParam<LevelCase> {};

TEST_P(RequiredLevelTest, MatchesTheRouteRules) {
    const auto& c = GetParam();
    EXPECT_EQ(required_level(c.method, c.path), c.expected) << c.method << " " << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    Routes, RequiredLevelTest,
    testing::Values(LevelCase{"GET", "/.fs/a.md", 1}, LevelCase{"HEAD", "/.fs/a.md", 1},
                    LevelCase{"PUT", "/.fs/a.md", 2}, LevelCase{"DELETE", "/.fs/a.md", 2},
                    LevelCase{"POST", "/.fs/a.md", 2}, LevelCase{"get", "/.fs/a.md", 2},
                    LevelCase{"GET", "/.config", 1},
                    // History reads need write access, except sync, the list and two sides.
                    LevelCase{"GET", "/.revisions/", 2}, LevelCase{"GET", "/.revisions/a.md", 2},
                    LevelCase{"GET", "/.revisions", 2}, LevelCase{"GET", "/.revisionsx", 2},
                    LevelCase{"GET", "/.revisions/_sync", 1},
                    LevelCase{"HEAD", "/.revisions/_sync", 1},
                    LevelCase{"POST", "/.revisions/_sync", 2},
                    LevelCase{"GET", "/.revisions/_sync/", 2},
                    LevelCase{"GET", "/.revisions/_conflicts", 1},
                    LevelCase{"GET", "/.revisions/_conflicts/7/local", 1},
                    LevelCase{"GET", "/.revisions/_conflicts/7/remote", 1},
                    LevelCase{"GET", "/.revisions/_conflicts//local", 1},
                    LevelCase{"GET", "/.revisions/_conflicts/7/base", 2},
                    LevelCase{"GET", "/.revisions/_conflicts/7/Local", 2},
                    LevelCase{"GET", "/.revisions/_conflicts/7/local/x", 2},
                    LevelCase{"GET", "/.revisions/_conflicts/local", 2},
                    LevelCase{"POST", "/.revisions/_conflicts/7", 2},
                    // Local commands, proxy and runtime need write access for every method.
                    LevelCase{"GET", "/.shell", 2}, LevelCase{"GET", "/.shellfish", 2},
                    LevelCase{"GET", "/.proxy/example.org", 2}, LevelCase{"GET", "/.proxy", 1},
                    LevelCase{"GET", "/.runtime/logs", 2}, LevelCase{"GET", "/.runtime", 1},
                    LevelCase{"GET", "/.accounts", 1}));

// ---- cross_origin_refused ----------------------------------------------------

struct CrossOriginCase {
    std::string name;
    std::string method;
    std::string path;
    HeaderList headers;
    bool refused;
};

class CrossOriginTest : public testing::TestWithParam<CrossOriginCase> {};

TEST_P(CrossOriginTest, RefusesOnlyCookieWritesFromAnotherSite) {
    const auto& c = GetParam();
    EXPECT_EQ(cross_origin_refused(make_headers(c.headers), c.method, c.path), c.refused);
}

const HeaderList kCookie{{"Cookie", "theme=dark; auth_x=token"}, {"Host", "127.0.0.1:3000"}};

HeaderList with(HeaderList base, const HeaderList& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, CrossOriginTest,
    testing::Values(
        CrossOriginCase{"CrossSiteFetch", "POST", "/.fs/a.md",
                        with(kCookie, {{"sec-fetch-site", "cross-site"}}), true},
        CrossOriginCase{"SameSiteFetch", "POST", "/.fs/a.md",
                        with(kCookie, {{"sec-fetch-site", " Same-Site "}}), true},
        CrossOriginCase{"SameOriginFetch", "POST", "/.fs/a.md",
                        with(kCookie, {{"sec-fetch-site", "same-origin"}}), false},
        CrossOriginCase{"FetchNone", "POST", "/.fs/a.md",
                        with(kCookie, {{"sec-fetch-site", "none"}}), false},
        CrossOriginCase{
            "FetchSiteWinsOverForeignOrigin", "POST", "/.fs/a.md",
            with(kCookie, {{"sec-fetch-site", "same-origin"}, {"Origin", "http://evil.example"}}),
            false},
        CrossOriginCase{
            "BearerHeaderAlwaysPasses", "POST", "/.fs/a.md",
            with(kCookie, {{"sec-fetch-site", "cross-site"}, {"Authorization", "Bearer abc"}}),
            false},
        CrossOriginCase{
            "BearerWordAnyCaseAfterSpaces", "POST", "/.fs/a.md",
            with(kCookie, {{"sec-fetch-site", "cross-site"}, {"Authorization", "  bEaReR abc"}}),
            false},
        CrossOriginCase{
            "BasicAuthDoesNotExempt", "POST", "/.fs/a.md",
            with(kCookie, {{"sec-fetch-site", "cross-site"}, {"Authorization", "Basic abc"}}),
            true},
        CrossOriginCase{"OriginUpperCaseSchemeMatches", "POST", "/.fs/a.md",
                        with(kCookie, {{"Origin", "HTTP://127.0.0.1:3000"}}), false},
        CrossOriginCase{"OtherOriginRefused", "POST", "/.fs/a.md",
                        with(kCookie, {{"Origin", "http://127.0.0.2:3000"}}), true},
        CrossOriginCase{"OriginWithTrailingSlashRefused", "POST", "/.fs/a.md",
                        with(kCookie, {{"Origin", "http://127.0.0.1:3000/"}}), true},
        CrossOriginCase{"NoOriginPasses", "POST", "/.fs/a.md", kCookie, false},
        CrossOriginCase{
            "ForwardedHttpsNeedsHttpsOrigin", "POST", "/.fs/a.md",
            with(kCookie, {{"x-forwarded-proto", "https"}, {"Origin", "http://127.0.0.1:3000"}}),
            true},
        CrossOriginCase{
            "ForwardedHttpsWithHttpsOrigin", "POST", "/.fs/a.md",
            with(kCookie, {{"x-forwarded-proto", "https"}, {"Origin", "https://127.0.0.1:3000"}}),
            false},
        CrossOriginCase{"CookieWithoutUnderscoreIgnored",
                        "POST",
                        "/.fs/a.md",
                        {{"Cookie", "auth=token"}, {"sec-fetch-site", "cross-site"}},
                        false},
        CrossOriginCase{"CookieWithPrefixBeforeAuthIgnored",
                        "POST",
                        "/.fs/a.md",
                        {{"Cookie", "xauth_a=token"}, {"sec-fetch-site", "cross-site"}},
                        false},
        CrossOriginCase{"BareAuthUnderscoreNameCounts",
                        "POST",
                        "/.fs/a.md",
                        {{"Cookie", "auth_=token"}, {"sec-fetch-site", "cross-site"}},
                        true},
        CrossOriginCase{
            "NoCookiePasses", "POST", "/.fs/a.md", {{"sec-fetch-site", "cross-site"}}, false},
        CrossOriginCase{"GetNeverRefused", "GET", "/.fs/a.md",
                        with(kCookie, {{"sec-fetch-site", "cross-site"}}), false},
        CrossOriginCase{"GetOfShellNeedsWriteSoRefused", "GET", "/.shell",
                        with(kCookie, {{"sec-fetch-site", "cross-site"}}), true},
        CrossOriginCase{"InvalidFetchSiteFallsBackToOrigin", "POST", "/.fs/a.md",
                        with(kCookie, {{"sec-fetch-site", "cross\x01site"},
                                       {"Origin", "http://127.0.0.1:3000"}}),
                        false}),
    [](const auto& info) { return info.param.name; });

TEST(OwnOriginTest, SchemeFollowsForwardedProtoExactly) {
    EXPECT_EQ(own_origin(make_headers({{"Host", "h:1"}})), "http://h:1");
    EXPECT_EQ(own_origin(make_headers({{"Host", "h:1"}, {"X-Forwarded-Proto", "HTTPS"}})),
              "https://h:1");
    EXPECT_EQ(own_origin(make_headers({{"Host", "h:1"}, {"X-Forwarded-Proto", "https, http"}})),
              "http://h:1");
    EXPECT_EQ(own_origin(make_headers({{"Host", "h:1"}, {"X-Forwarded-Proto", " https"}})),
              "http://h:1");
    EXPECT_EQ(own_origin(make_headers({})), "http://");
    EXPECT_EQ(own_origin(make_headers({{"Host", "h\x01"}})), "http://");
}

// ---- require_authorization ---------------------------------------------------

class FakeAuthorizer : public RequestAuthorizer {
  public:
    explicit FakeAuthorizer(AuthOutcome outcome) : outcome_(std::move(outcome)) {}
    AuthOutcome authorize(const AuthRequest& request) const override {
        seen_method = std::string(request.method);
        seen_path = std::string(request.path);
        seen_query = request.query ? std::optional<std::string>(*request.query) : std::nullopt;
        return outcome_;
    }
    mutable std::string seen_method;
    mutable std::string seen_path;
    mutable std::optional<std::string> seen_query;

  private:
    AuthOutcome outcome_;
};

class FixedPolicy : public AccessPolicy {
  public:
    explicit FixedPolicy(AccessLevel level) : level_(level) {}
    AccessLevel level_for(const std::optional<std::string>&) const override { return level_; }
    bool runtime_allowed() const override { return true; }

  private:
    AccessLevel level_;
};

class FixedIdentity : public IdentityResolver {
  public:
    UserProfile resolve(const std::optional<std::string>& user) const override {
        return UserProfile{user, "Ada Lovelace", "ada@example.org"};
    }
    std::optional<std::vector<UserProfile>> accounts() const override { return std::nullopt; }
};

AuthOutcome grant(std::optional<std::string> user, std::optional<AccessLevel> level,
                  std::optional<std::string> detail = std::nullopt) {
    AuthGrant g;
    g.user = std::move(user);
    g.detail = std::move(detail);
    g.level = level;
    return AuthOutcome::granted(std::move(g));
}

struct MiddlewareCase {
    std::string name;
    // nullopt: the server has no authorizer.
    std::optional<AuthOutcome> outcome;
    AccessLevel policy_level;
    std::string method;
    std::string target;
    HeaderList headers;
    int status;  // 0: the request reaches the handler
    std::string body;
    // Checked when the handler runs:
    AccessLevel actor_level = 0;
    std::optional<std::string> actor_user{};
    std::optional<std::string> actor_detail{};
    bool identified = false;
};

class RequireAuthorizationTest : public testing::TestWithParam<MiddlewareCase> {};

TEST_P(RequireAuthorizationTest, DecidesAsTheCheckOrderSays) {
    const auto& c = GetParam();
    auto authorizer = c.outcome ? std::make_shared<FakeAuthorizer>(*c.outcome) : nullptr;
    ServerState fields;
    fields.host_prefix = "/notes";
    fields.authorizer = authorizer;
    fields.access_policy = std::make_shared<FixedPolicy>(c.policy_level);
    fields.identity = std::make_shared<FixedIdentity>();
    auto state = std::make_shared<const ServerState>(std::move(fields));

    http::Request request = http::Request::make(c.method, c.target);
    for (const auto& [name, value] : c.headers) request.headers.add(name, value);

    bool reached = false;
    std::optional<Actor> actor;
    std::optional<RevisionAccess> access;
    http::Handler next = [&](http::Request& r) -> http::Task<http::Response> {
        reached = true;
        if (const auto* a = r.extensions.get<Actor>()) actor = *a;
        if (const auto* v = r.extensions.get<RevisionAccess>()) access = *v;
        co_return http::Response::text(299, "handler");
    };
    http::Response response = test::run_task(require_authorization(state, request, next));

    if (c.status == 0) {
        ASSERT_TRUE(reached) << response.status << " " << response.body;
        EXPECT_EQ(response.status, 299);
        ASSERT_TRUE(actor);
        EXPECT_EQ(actor->level, c.actor_level);
        EXPECT_EQ(actor->user, c.actor_user);
        EXPECT_EQ(actor->detail, c.actor_detail);
        EXPECT_EQ(actor->full_name, "Ada Lovelace");
        EXPECT_EQ(actor->email, "ada@example.org");
        ASSERT_TRUE(access);
        EXPECT_EQ(access->identified, c.identified);
        return;
    }
    EXPECT_FALSE(reached);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
    if (c.status == 401) {
        EXPECT_EQ(response.headers.get("Location"), "/notes/.auth");
    } else {
        EXPECT_FALSE(response.headers.contains("Location"));
    }
}

const std::string kUnauthorized = "Unauthorized";
const std::string kInsufficient = "Insufficient access to this space";

INSTANTIATE_TEST_SUITE_P(
    Branches, RequireAuthorizationTest,
    testing::Values(
        MiddlewareCase{"NoAuthorizerPassesAtWriteLevel",
                       std::nullopt,
                       1,
                       "PUT",
                       "/.fs/a.md",
                       {},
                       0,
                       "",
                       2,
                       std::nullopt,
                       std::nullopt,
                       true},
        MiddlewareCase{"NoAuthorizerReadsHistory",
                       std::nullopt,
                       1,
                       "GET",
                       "/.revisions/",
                       {},
                       0,
                       "",
                       2,
                       std::nullopt,
                       std::nullopt,
                       true},
        MiddlewareCase{
            "DeniedIs401", AuthOutcome::denied(), 2, "GET", "/.config", {}, 401, kUnauthorized},
        MiddlewareCase{"GrantWithoutUserOrLevelUsesPolicy",
                       grant(std::nullopt, std::nullopt),
                       2,
                       "PUT",
                       "/.fs/a.md",
                       {},
                       0,
                       "",
                       2,
                       std::nullopt,
                       std::nullopt,
                       false},
        MiddlewareCase{"UnidentifiedCallerCannotReachHistory",
                       grant(std::nullopt, std::nullopt),
                       2,
                       "GET",
                       "/.revisions/_sync",
                       {},
                       401,
                       kUnauthorized},
        MiddlewareCase{"UnidentifiedCallerCannotReachHistoryPrefix",
                       grant(std::nullopt, std::nullopt),
                       2,
                       "GET",
                       "/.revisionsx",
                       {},
                       401,
                       kUnauthorized},
        MiddlewareCase{"UnidentifiedLowLevelIs401",
                       grant(std::nullopt, std::nullopt),
                       1,
                       "PUT",
                       "/.fs/a.md",
                       {},
                       401,
                       kUnauthorized},
        MiddlewareCase{"ReaderCannotReadHistory",
                       grant(std::nullopt, 1),
                       2,
                       "GET",
                       "/.revisions/",
                       {},
                       403,
                       kInsufficient},
        MiddlewareCase{"ReaderReadsSyncState",
                       grant(std::nullopt, 1),
                       2,
                       "GET",
                       "/.revisions/_sync",
                       {},
                       0,
                       "",
                       1,
                       std::nullopt,
                       std::nullopt,
                       true},
        MiddlewareCase{"ReaderReadsLocalSide",
                       grant(std::nullopt, 1),
                       2,
                       "GET",
                       "/.revisions/_conflicts/7/local",
                       {},
                       0,
                       "",
                       1,
                       std::nullopt,
                       std::nullopt,
                       true},
        MiddlewareCase{"ReaderCannotReadBaseSide",
                       grant(std::nullopt, 1),
                       2,
                       "GET",
                       "/.revisions/_conflicts/7/base",
                       {},
                       403,
                       kInsufficient},
        MiddlewareCase{"ReaderCannotWrite",
                       grant(std::nullopt, 1),
                       2,
                       "PUT",
                       "/.fs/a.md",
                       {},
                       403,
                       kInsufficient},
        MiddlewareCase{"ReaderCannotRunShellEvenWithGet",
                       grant(std::nullopt, 1),
                       2,
                       "GET",
                       "/.shell",
                       {},
                       403,
                       kInsufficient},
        MiddlewareCase{"OwnLevelWinsOverPolicy",
                       grant(std::nullopt, 2),
                       1,
                       "PUT",
                       "/.fs/a.md",
                       {},
                       0,
                       "",
                       2,
                       std::nullopt,
                       std::nullopt,
                       true},
        MiddlewareCase{"UserWithoutLevelIsIdentifiedAtPolicyLevel",
                       grant("u1", std::nullopt),
                       1,
                       "PUT",
                       "/.fs/a.md",
                       {},
                       403,
                       kInsufficient},
        MiddlewareCase{"UserAndDetailReachTheActor",
                       grant("u1", std::nullopt, "device-7"),
                       1,
                       "GET",
                       "/.fs/a.md",
                       {},
                       0,
                       "",
                       1,
                       "u1",
                       "device-7",
                       true},
        MiddlewareCase{"CookieWriteFromAnotherSiteRefused",
                       std::nullopt,
                       2,
                       "POST",
                       "/.fs/a.md",
                       {{"Cookie", "auth_x=1"}, {"sec-fetch-site", "cross-site"}},
                       403,
                       "Cross-origin request refused"},
        MiddlewareCase{"AccessRefusalComesBeforeCrossOrigin",
                       grant(std::nullopt, 1),
                       2,
                       "POST",
                       "/.fs/a.md",
                       {{"Cookie", "auth_x=1"}, {"sec-fetch-site", "cross-site"}},
                       403,
                       kInsufficient}),
    [](const auto& info) { return info.param.name; });

TEST(RequireAuthorizationRequestView, AuthorizerSeesRawPathAndQuery) {
    auto authorizer = std::make_shared<FakeAuthorizer>(grant(std::nullopt, 2));
    ServerState fields;
    fields.authorizer = authorizer;
    fields.access_policy = std::make_shared<FixedPolicy>(2);
    fields.identity = std::make_shared<FixedIdentity>();
    auto state = std::make_shared<const ServerState>(std::move(fields));
    http::Handler next = [](http::Request&) -> http::Task<http::Response> {
        co_return http::Response::empty(204);
    };

    http::Request with_query = http::Request::make("GET", "/.fs/a%20b.md?sig=1&exp=2");
    EXPECT_EQ(test::run_task(require_authorization(state, with_query, next)).status, 204);
    EXPECT_EQ(authorizer->seen_method, "GET");
    EXPECT_EQ(authorizer->seen_path, "/.fs/a%20b.md");
    EXPECT_EQ(authorizer->seen_query, "sig=1&exp=2");

    http::Request empty_query = http::Request::make("GET", "/.fs/a.md?");
    test::run_task(require_authorization(state, empty_query, next));
    EXPECT_EQ(authorizer->seen_query, "");

    http::Request no_query = http::Request::make("GET", "/.fs/a.md");
    test::run_task(require_authorization(state, no_query, next));
    EXPECT_EQ(authorizer->seen_query, std::nullopt);
}

}  // namespace
}  // namespace tw::server::auth
