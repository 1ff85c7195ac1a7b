/*
 * Exercises the checks a request passes before its handler runs. The first tests call the header
 * helpers directly: splitting bearer credentials, refusing cookie writes from another site and
 * working out the server's own origin. The later ones build a server state from fakes, run the
 * middleware coroutine to its end and look at what came out. That is either a refusal response or,
 * when the handler was reached, the Actor and RevisionAccess it found in the request's extensions.
 * The rows also fix the order of the checks, with the caller's access judged before the origin of
 * the request.
 */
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

// ---- bearer_credentials --------------------------------------------------------

TEST(BearerCredentialsTest, SplitsTheSchemeWordAndKeepsEveryOtherBlank) {
    struct Case {
        std::string value;
        // `exact` takes the scheme word only as "Bearer", while `any` ignores the case of its
        // letters.
        SchemeCase scheme_case;
        std::optional<std::string> expected;
    };
    // One blank ends the scheme word and the rest is kept as it stands, so a second blank becomes
    // part of the credentials. "Bearer " gives an empty text, but "Bearer" without the blank gives
    // no value. The literal holding \x01 is split in two because a hex escape takes in all hex
    // digits that follow, and "bc" would be read as part of it.
    const Case cases[] = {
        {"Bearer abc", SchemeCase::exact, "abc"},
        {"Bearer ", SchemeCase::exact, ""},
        {"Bearer  abc", SchemeCase::exact, " abc"},  // never equal to a token
        {"Bearer abc ", SchemeCase::exact, "abc "},
        {"bearer abc", SchemeCase::exact, std::nullopt},
        {"bEaReR abc", SchemeCase::any, "abc"},
        {"Bearer", SchemeCase::any, std::nullopt},
        {"Bearerabc", SchemeCase::exact, std::nullopt},
        {"Basic abc", SchemeCase::any, std::nullopt},
        {"Bearer \x01"
         "bc",
         SchemeCase::exact, std::nullopt},  // not header text
        {"Bearer \xc3\xa9", SchemeCase::exact, std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = bearer_credentials(c.value, c.scheme_case);
        // The result is turned into an optional string of its own, so that no value and an empty
        // text stay different in the comparison.
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.expected) << c.value;
    }
}

// ---- cross_origin_refused ----------------------------------------------------

struct CrossOriginCase {
    std::string name;
    AccessLevel required;  // of the route
    HeaderList headers;
    bool refused;
};

class CrossOriginTest : public testing::TestWithParam<CrossOriginCase> {};

// The function sees only the headers and the level the route requires, so each row can be judged
// without a server state or a running request.
TEST_P(CrossOriginTest, RefusesOnlyCookieWritesFromAnotherSite) {
    const auto& c = GetParam();
    EXPECT_EQ(cross_origin_refused(make_headers(c.headers), c.required), c.refused);
}

const HeaderList kCookie{{"Cookie", "theme=dark; auth_x=token"}, {"Host", "127.0.0.1:3000"}};

// Takes `base` by value, so `kCookie` stays unchanged for the other rows. Entries are appended and
// do not replace one of the same name.
HeaderList with(HeaderList base, const HeaderList& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, CrossOriginTest,
    testing::Values(
        CrossOriginCase{"CrossSiteFetch", kWriteAccess,
                        with(kCookie, {{"sec-fetch-site", "cross-site"}}), true},
        CrossOriginCase{"SameSiteFetch", kWriteAccess,
                        with(kCookie, {{"sec-fetch-site", " Same-Site "}}), true},
        CrossOriginCase{"SameOriginFetch", kWriteAccess,
                        with(kCookie, {{"sec-fetch-site", "same-origin"}}), false},
        CrossOriginCase{"FetchNone", kWriteAccess, with(kCookie, {{"sec-fetch-site", "none"}}),
                        false},
        CrossOriginCase{
            "FetchSiteWinsOverForeignOrigin", kWriteAccess,
            with(kCookie, {{"sec-fetch-site", "same-origin"}, {"Origin", "http://evil.example"}}),
            false},
        CrossOriginCase{
            "BearerHeaderAlwaysPasses", kWriteAccess,
            with(kCookie, {{"sec-fetch-site", "cross-site"}, {"Authorization", "Bearer abc"}}),
            false},
        CrossOriginCase{
            "BearerWordAnyCaseAfterSpaces", kWriteAccess,
            with(kCookie, {{"sec-fetch-site", "cross-site"}, {"Authorization", "  bEaReR abc"}}),
            false},
        CrossOriginCase{
            "BasicAuthDoesNotExempt", kWriteAccess,
            with(kCookie, {{"sec-fetch-site", "cross-site"}, {"Authorization", "Basic abc"}}),
            true},
        CrossOriginCase{"OriginUpperCaseSchemeMatches", kWriteAccess,
                        with(kCookie, {{"Origin", "HTTP://127.0.0.1:3000"}}), false},
        CrossOriginCase{"OtherOriginRefused", kWriteAccess,
                        with(kCookie, {{"Origin", "http://127.0.0.2:3000"}}), true},
        CrossOriginCase{"OriginWithTrailingSlashRefused", kWriteAccess,
                        with(kCookie, {{"Origin", "http://127.0.0.1:3000/"}}), true},
        CrossOriginCase{"NoOriginPasses", kWriteAccess, kCookie, false},
        CrossOriginCase{
            "ForwardedHttpsNeedsHttpsOrigin", kWriteAccess,
            with(kCookie, {{"x-forwarded-proto", "https"}, {"Origin", "http://127.0.0.1:3000"}}),
            true},
        CrossOriginCase{
            "ForwardedHttpsWithHttpsOrigin", kWriteAccess,
            with(kCookie, {{"x-forwarded-proto", "https"}, {"Origin", "https://127.0.0.1:3000"}}),
            false},
        CrossOriginCase{"CookieWithoutUnderscoreIgnored",
                        kWriteAccess,
                        {{"Cookie", "auth=token"}, {"sec-fetch-site", "cross-site"}},
                        false},
        CrossOriginCase{"CookieWithPrefixBeforeAuthIgnored",
                        kWriteAccess,
                        {{"Cookie", "xauth_a=token"}, {"sec-fetch-site", "cross-site"}},
                        false},
        CrossOriginCase{"BareAuthUnderscoreNameCounts",
                        kWriteAccess,
                        {{"Cookie", "auth_=token"}, {"sec-fetch-site", "cross-site"}},
                        true},
        CrossOriginCase{"NoCookiePasses", kWriteAccess, {{"sec-fetch-site", "cross-site"}}, false},
        CrossOriginCase{"ReadsNeverRefused", kReadAccess,
                        with(kCookie, {{"sec-fetch-site", "cross-site"}}), false},
        CrossOriginCase{"InvalidFetchSiteFallsBackToOrigin", kWriteAccess,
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
    // The outcome is fixed when the object is built, so a test decides the authorizer's answer
    // without preparing real tokens or cookies.
    explicit FakeAuthorizer(AuthOutcome outcome) : outcome_(std::move(outcome)) {}
    // Copies the parts of the request into strings, so a test can read them after the middleware
    // has finished. All three are assigned on each call, which means that a query seen earlier
    // does not linger when the next request has none.
    AuthOutcome authorize(const AuthRequest& request) const override {
        seen_method = std::string(request.method);
        seen_path = std::string(request.path);
        seen_query = request.query ? std::optional<std::string>(*request.query) : std::nullopt;
        return outcome_;
    }
    // Mutable because `authorize` is const but has to record what it was given.
    mutable std::string seen_method;
    mutable std::string seen_path;
    // No value means that the target had no question mark; an empty text means that one was there
    // with nothing after it.
    mutable std::optional<std::string> seen_query;

  private:
    AuthOutcome outcome_;
};

class FixedPolicy : public AccessPolicy {
  public:
    explicit FixedPolicy(AccessLevel level) : level_(level) {}
    // Ignores the user, so a level that differs from the policy's in a result must come from the
    // grant, or from the server having no authorizer.
    AccessLevel level_for(const std::optional<std::string>&) const override { return level_; }
    bool runtime_allowed() const override { return true; }

  private:
    AccessLevel level_;
};

class FixedIdentity : public IdentityResolver {
  public:
    // Passes the user through and gives everyone the same name and email. When these turn up in
    // the Actor, the middleware must have asked the resolver, even for a caller without a user.
    UserProfile resolve(const std::optional<std::string>& user) const override {
        return UserProfile{user, "Ada Lovelace", "ada@example.org"};
    }
    std::optional<std::vector<UserProfile>> accounts() const override { return std::nullopt; }
};

// Builds a granted outcome from parts that may each be absent. A caller counts as identified when
// the grant carries a user or a level; with neither, the request is let in by the authorizer but
// remains anonymous, and the policy's level applies.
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
    // Applies only when the grant has no level of its own. In the rows, level 1 is enough to read
    // and 2 is needed to write.
    AccessLevel policy_level;
    std::string method;
    std::string target;
    // Handed to the middleware directly, not worked out from `target`, so a row has to keep the
    // two in agreement. The target still matters for `conflict_side`, where the last part of the
    // path decides what a reader may see.
    RouteAccess access;  // of the route the request is on
    HeaderList headers;
    int status;  // 0: the request reaches the handler
    std::string body;
    // Checked when the handler runs:
    AccessLevel actor_level = 0;
    std::optional<std::string> actor_user{};
    std::optional<std::string> actor_detail{};
    // Whether the handler should find the caller marked as identified in RevisionAccess. Rows that
    // end in a refusal leave this and the actor fields at their defaults, as they are not compared
    // there.
    bool identified = false;
};

class RequireAuthorizationTest : public testing::TestWithParam<MiddlewareCase> {};

// Runs one request through the middleware and then checks one of two endings. If the handler
// should be reached, the Actor and RevisionAccess left for it are compared; if not, the status,
// body and headers of the refusal are.
TEST_P(RequireAuthorizationTest, DecidesAsTheCheckOrderSays) {
    const auto& c = GetParam();
    // A null pointer stands for a server without an authorizer, which differs from an authorizer
    // that denies the request.
    auto authorizer = c.outcome ? std::make_shared<FakeAuthorizer>(*c.outcome) : nullptr;
    ServerState fields;
    // A prefix that is not empty shows that the sign-in address sent with a 401 is built under it.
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
    // The extensions return a pointer that is null when an entry is absent, so the optionals stay
    // empty if the middleware did not set it. Copying the values out lets the checks run after the
    // handler has ended.
    http::Handler next = [&](http::Request& r) -> http::Task<http::Response> {
        reached = true;
        if (const auto* a = r.extensions.get<Actor>()) actor = *a;
        if (const auto* v = r.extensions.get<RevisionAccess>()) access = *v;
        // No refusal in the table uses status 299, so seeing it proves that the handler's response
        // came back unchanged in status.
        co_return http::Response::text(299, "handler");
    };
    // The task is run to its end in this statement, so the request, the handler and the locals it
    // captures by reference are all still alive while it runs.
    http::Response response = test::run_task(require_authorization(state, c.access, request, next));

    if (c.status == 0) {
        ASSERT_TRUE(reached) << response.status << " " << response.body;
        EXPECT_EQ(response.status, 299);
        // Stops the test if no Actor was set, because the lines below dereference it.
        ASSERT_TRUE(actor);
        EXPECT_EQ(actor->level, c.actor_level);
        EXPECT_EQ(actor->user, c.actor_user);
        EXPECT_EQ(actor->detail, c.actor_detail);
        EXPECT_EQ(actor->full_name, "Ada Lovelace");
        EXPECT_EQ(actor->email, "ada@example.org");
        ASSERT_TRUE(access);
        EXPECT_EQ(access->identified, c.identified);
        // Ends the case here, as the checks below are only right for a refused request.
        return;
    }
    EXPECT_FALSE(reached);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
    // Only a 401 points to the sign-in page. A 403 must come without a Location, so a client is
    // not sent to sign in over a refusal of that kind.
    if (c.status == 401) {
        EXPECT_EQ(response.headers.get("Location"), "/notes/.auth");
    } else {
        EXPECT_FALSE(response.headers.contains("Location"));
    }
}

// Body of the 401 responses, given when the authorizer denies the request or when an anonymous
// caller lacks the access.
const std::string kUnauthorized = "Unauthorized";
// Body of a 403 for an identified caller whose level is too low. The cross-origin refusal has the
// same status, so only the body tells the two apart.
const std::string kInsufficient = "Insufficient access to this space";

// Without an authorizer the caller is identified at level 2, whatever the policy says, yet a
// cross-site cookie write is still refused. With one, a level in the grant beats the policy: 2
// against a policy of 1 may write, and 1 against a policy of 2 may not. An anonymous caller is
// kept from the history routes even at level 2, while an identified reader gets the sync state and
// the local side of a conflict but not the base side. In the last row both checks would refuse,
// and the body shows that access came first.
INSTANTIATE_TEST_SUITE_P(
    Branches, RequireAuthorizationTest,
    testing::Values(MiddlewareCase{"NoAuthorizerPassesAtWriteLevel",
                                   std::nullopt,
                                   1,
                                   "PUT",
                                   "/.fs/a.md",
                                   RouteAccess::write,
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
                                   RouteAccess::history_write,
                                   {},
                                   0,
                                   "",
                                   2,
                                   std::nullopt,
                                   std::nullopt,
                                   true},
                    MiddlewareCase{"DeniedIs401",
                                   AuthOutcome::denied(),
                                   2,
                                   "GET",
                                   "/.config",
                                   RouteAccess::read,
                                   {},
                                   401,
                                   kUnauthorized},
                    MiddlewareCase{"GrantWithoutUserOrLevelUsesPolicy",
                                   grant(std::nullopt, std::nullopt),
                                   2,
                                   "PUT",
                                   "/.fs/a.md",
                                   RouteAccess::write,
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
                                   RouteAccess::history_read,
                                   {},
                                   401,
                                   kUnauthorized},
                    MiddlewareCase{"UnidentifiedCallerCannotReachAConflictSide",
                                   grant(std::nullopt, std::nullopt),
                                   2,
                                   "GET",
                                   "/.revisions/_conflicts/7/local",
                                   RouteAccess::conflict_side,
                                   {},
                                   401,
                                   kUnauthorized},
                    MiddlewareCase{"UnidentifiedLowLevelIs401",
                                   grant(std::nullopt, std::nullopt),
                                   1,
                                   "PUT",
                                   "/.fs/a.md",
                                   RouteAccess::write,
                                   {},
                                   401,
                                   kUnauthorized},
                    MiddlewareCase{"ReaderCannotReadHistory",
                                   grant(std::nullopt, 1),
                                   2,
                                   "GET",
                                   "/.revisions/",
                                   RouteAccess::history_write,
                                   {},
                                   403,
                                   kInsufficient},
                    MiddlewareCase{"ReaderReadsSyncState",
                                   grant(std::nullopt, 1),
                                   2,
                                   "GET",
                                   "/.revisions/_sync",
                                   RouteAccess::history_read,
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
                                   RouteAccess::conflict_side,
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
                                   RouteAccess::conflict_side,
                                   {},
                                   403,
                                   kInsufficient},
                    MiddlewareCase{"ReaderCannotWrite",
                                   grant(std::nullopt, 1),
                                   2,
                                   "PUT",
                                   "/.fs/a.md",
                                   RouteAccess::write,
                                   {},
                                   403,
                                   kInsufficient},
                    MiddlewareCase{"ReaderCannotReadRuntimeLogs",
                                   grant(std::nullopt, 1),
                                   2,
                                   "GET",
                                   "/.runtime/logs",
                                   RouteAccess::write,
                                   {},
                                   403,
                                   kInsufficient},
                    MiddlewareCase{"OwnLevelWinsOverPolicy",
                                   grant(std::nullopt, 2),
                                   1,
                                   "PUT",
                                   "/.fs/a.md",
                                   RouteAccess::write,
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
                                   RouteAccess::write,
                                   {},
                                   403,
                                   kInsufficient},
                    MiddlewareCase{"UserAndDetailReachTheActor",
                                   grant("u1", std::nullopt, "device-7"),
                                   1,
                                   "GET",
                                   "/.fs/a.md",
                                   RouteAccess::read,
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
                                   RouteAccess::write,
                                   {{"Cookie", "auth_x=1"}, {"sec-fetch-site", "cross-site"}},
                                   403,
                                   "Cross-origin request refused"},
                    MiddlewareCase{"AccessRefusalComesBeforeCrossOrigin",
                                   grant(std::nullopt, 1),
                                   2,
                                   "POST",
                                   "/.fs/a.md",
                                   RouteAccess::write,
                                   {{"Cookie", "auth_x=1"}, {"sec-fetch-site", "cross-site"}},
                                   403,
                                   kInsufficient}),
    [](const auto& info) { return info.param.name; });

// Sends three requests through one state and looks at what the authorizer was shown, not at the
// decision.
TEST(RequireAuthorizationRequestView, AuthorizerSeesRawPathAndQuery) {
    // Grants level 2, so that no request here is turned away for lack of access.
    auto authorizer = std::make_shared<FakeAuthorizer>(grant(std::nullopt, 2));
    ServerState fields;
    fields.authorizer = authorizer;
    fields.access_policy = std::make_shared<FixedPolicy>(2);
    fields.identity = std::make_shared<FixedIdentity>();
    auto state = std::make_shared<const ServerState>(std::move(fields));
    http::Handler next = [](http::Request&) -> http::Task<http::Response> {
        co_return http::Response::empty(204);
    };

    // The path must arrive with %20 still encoded and without the query, and the query without its
    // question mark. Code that compares or signs the exact text of a request would get a different
    // result from a decoded path.
    http::Request with_query = http::Request::make("GET", "/.fs/a%20b.md?sig=1&exp=2");
    EXPECT_EQ(
        test::run_task(require_authorization(state, RouteAccess::read, with_query, next)).status,
        204);
    EXPECT_EQ(authorizer->seen_method, "GET");
    EXPECT_EQ(authorizer->seen_path, "/.fs/a%20b.md");
    EXPECT_EQ(authorizer->seen_query, "sig=1&exp=2");

    // A bare question mark has to arrive as an empty query and not as a missing one.
    http::Request empty_query = http::Request::make("GET", "/.fs/a.md?");
    test::run_task(require_authorization(state, RouteAccess::read, empty_query, next));
    EXPECT_EQ(authorizer->seen_query, "");

    // Comes after the request with the empty query and uses the same authorizer, so it also shows
    // that the recorded query goes back to no value.
    http::Request no_query = http::Request::make("GET", "/.fs/a.md");
    test::run_task(require_authorization(state, RouteAccess::read, no_query, next));
    EXPECT_EQ(authorizer->seen_query, std::nullopt);
}

}  // namespace
}  // namespace tw::server::auth
