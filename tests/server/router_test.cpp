#include "server/router.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/auth/access.hpp"
#include "server/auth/authorizer.hpp"
#include "server/auth/identity.hpp"
#include "server/http/router.hpp"
#include "support/run_task.hpp"

namespace {

using tw::server::http::Handler;
using tw::server::http::Middleware;
using tw::server::http::Request;
using tw::server::http::Response;
using tw::server::http::Router;
using tw::server::http::Task;
using tw::test::run_task;

// A handler that answers its own name and the decoded parameters.
Handler echo(std::string name) {
    return [name](Request& request) -> Task<Response> {
        std::string body = name;
        for (const auto& [k, v] : request.params) body += " " + k + "=" + v;
        co_return Response::text(200, body);
    };
}

Response call(const Handler& handler, std::string method, std::string target,
              std::string body = {}) {
    auto request = Request::make(std::move(method), std::move(target), std::move(body));
    return run_task(handler(request));
}

Handler sample_router() {
    Router router;
    router.route("/a", "GET", echo("a"))
        .route("/a/", "GET", echo("a-slash"))
        .route("/a/{*path}", "GET", echo("a-get"))
        .route("/a/{*path}", "HEAD", echo("a-head"))
        .route("/a/{*path}", "PUT", echo("a-put"))
        .route("/r/_sync", "GET", echo("sync"))
        .route("/r/_sync", "POST", echo("sync-now"))
        .route("/r/_c/{id}", "POST", echo("resolve"))
        .route("/r/_c/{id}/{side}", "GET", echo("side"))
        .route("/r/", "GET", echo("log"))
        .route("/r/{*path}", "GET", echo("file-log"))
        .route("/cfg", "GET", echo("cfg"))
        .route_any("/p/{*path}", echo("proxy"))
        .fallback(echo("fallback"));
    return std::move(router).into_handler();
}

struct RouteCase {
    const char* method;
    const char* target;
    int status;
    const char* body;   // expected body, or nullptr to skip
    const char* allow;  // expected Allow header, or nullptr for none
};

class RoutingTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RoutingTest, AnswersAsTheTableSays) {
    static const Handler handler = sample_router();
    const auto& c = GetParam();
    Response r = call(handler, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.body) {
        EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
    if (c.allow) {
        EXPECT_EQ(r.headers.get("Allow").value_or("<none>"), c.allow);
    } else {
        EXPECT_FALSE(r.headers.contains("Allow"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RoutingTest,
    ::testing::Values(
        // Three distinct routes for the listing and a file.
        RouteCase{"GET", "/a", 200, "a", nullptr}, RouteCase{"GET", "/a/", 200, "a-slash", nullptr},
        RouteCase{"GET", "/a/x.md", 200, "a-get path=x.md", nullptr},
        RouteCase{"GET", "/a/dir/x%20y.md?q=1", 200, "a-get path=dir/x y.md", nullptr},
        // HEAD: own handler when present, else the GET handler.
        RouteCase{"HEAD", "/a/x.md", 200, "a-head path=x.md", nullptr},
        RouteCase{"HEAD", "/cfg", 200, "cfg", nullptr},
        // Known path, other method: 405 with the route's methods.
        RouteCase{"PATCH", "/a/x.md", 405, "", "GET, HEAD, PUT"},
        RouteCase{"PUT", "/r/_sync", 405, "", "GET, HEAD, POST"},
        RouteCase{"GET", "/r/_c/7", 405, "", "POST"},
        RouteCase{"post", "/r/_sync", 405, "", "GET, HEAD, POST"},  // methods are case-sensitive
        // More specific routes win over the catch-all.
        RouteCase{"GET", "/r/_sync", 200, "sync", nullptr},
        RouteCase{"GET", "/r/_c/7/local", 200, "side id=7 side=local", nullptr},
        RouteCase{"GET", "/r/_c", 200, "file-log path=_c", nullptr},
        RouteCase{"GET", "/r/_c/7/local/x", 200, "file-log path=_c/7/local/x", nullptr},
        RouteCase{"GET", "/r/", 200, "log", nullptr},
        // Every method on an "any" route.
        RouteCase{"PATCH", "/p/x", 200, "proxy path=x", nullptr},
        // Fallback: GET and HEAD only.
        RouteCase{"GET", "/nothing-here", 200, "fallback", nullptr},
        RouteCase{"HEAD", "/nothing-here", 200, "fallback", nullptr},
        RouteCase{"POST", "/nothing-here", 405, "", "GET, HEAD"},
        RouteCase{"GET", "/r", 200, "fallback", nullptr},        // "/r" is not "/r/"
        RouteCase{"GET", "/a//", 200, "a-get path=/", nullptr},  // the rest after "/a/" is "/"
        // Parameters that do not decode to UTF-8 text.
        RouteCase{"GET", "/a/x%zz", 400, "Invalid URL", nullptr},
        RouteCase{"GET", "/a/x%F", 400, "Invalid URL", nullptr},
        RouteCase{"GET", "/a/x%FF", 400, "Invalid URL", nullptr}));

TEST(RouterTest, LayersRunOutermostFirstAndRouteLayersSkip405AndFallback) {
    auto trace = std::make_shared<std::vector<std::string>>();
    auto mark = [trace](std::string name) -> Middleware {
        return [trace, name](Request& request, const Handler& next) {
            trace->push_back(name);
            return next(request);
        };
    };
    Router router;
    router.route("/x", "GET", echo("x"), {mark("method-outer"), mark("method-inner")});
    router.route_layer(mark("route"));
    router.route("/late", "GET", echo("late"));  // added after the route layer
    router.fallback(echo("fallback"), {mark("fallback-layer")});
    router.layer(mark("inner-all"));
    router.layer(mark("outer-all"));
    Handler handler = std::move(router).into_handler();

    struct Case {
        const char* method;
        const char* target;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"GET", "/x", {"outer-all", "inner-all", "route", "method-outer", "method-inner"}},
        {"POST", "/x", {"outer-all", "inner-all"}},
        {"GET", "/late", {"outer-all", "inner-all"}},
        {"GET", "/other", {"outer-all", "inner-all", "fallback-layer"}},
    };
    for (const auto& c : cases) {
        trace->clear();
        call(handler, c.method, c.target);
        EXPECT_EQ(*trace, c.expected) << c.method << " " << c.target;
    }
}

TEST(RouterTest, RegisteringAMethodTwiceIsRefused) {
    Router router;
    router.route("/x", "GET", echo("x"));
    EXPECT_THROW(router.route("/x", "GET", echo("y")), std::logic_error);
    EXPECT_THROW(router.route("/y/{*rest}/z", "GET", echo("y")), std::logic_error);
}

TEST(RouterTest, MergeKeepsEachMethodsOwnLayers) {
    auto trace = std::make_shared<std::vector<std::string>>();
    Router a;
    a.route("/x", "GET", echo("get"));
    a.route_layer([trace](Request& r, const Handler& next) {
        trace->push_back("a");
        return next(r);
    });
    Router b;
    b.route("/x", "POST", echo("post"));
    a.merge(std::move(b));
    Handler handler = std::move(a).into_handler();
    EXPECT_EQ(call(handler, "POST", "/x").body, "post");
    EXPECT_TRUE(trace->empty());
    EXPECT_EQ(call(handler, "GET", "/x").body, "get");
    EXPECT_EQ(*trace, std::vector<std::string>{"a"});
}

// ---- Body limits -----------------------------------------------------------

Handler body_reader() {
    return [](Request& request) -> Task<Response> {
        auto body = co_await request.read_body();
        if (!body) co_return tw::server::http::body_error_response(body.error());
        co_return Response::text(200, std::to_string(body->size()));
    };
}

TEST(BodyLimitTest, LimitAppliesOnlyToItsRouteAndMethod) {
    Router router;
    router.route("/f/{*path}", "POST", body_reader(), {tw::server::body_limit_layer(10)});
    router.route("/f/{*path}", "PUT", body_reader());
    Handler handler = std::move(router).into_handler();

    struct Case {
        const char* method;
        std::size_t size;
        bool announce;  // send Content-Length
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"POST", 10, false, 200, "10"},
        {"POST", 11, false, 413, "Failed to buffer the request body: length limit exceeded"},
        {"POST", 11, true, 413, "Failed to buffer the request body: length limit exceeded"},
        {"PUT", 9 * 1024 * 1024, true, 200, "9437184"},
    };
    for (const auto& c : cases) {
        auto request = Request::make(c.method, "/f/a.md", std::string(c.size, 'x'));
        if (c.announce) request.headers.set("Content-Length", std::to_string(c.size));
        Response r = run_task(handler(request));
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.size;
        EXPECT_EQ(r.body, c.body) << c.method << " " << c.size;
    }
}

TEST(BodyLimitTest, AnnouncedOversizedBodyIsRefusedBeforeReading) {
    struct NeverRead : tw::server::http::BodyReader {
        Task<std::expected<std::string, tw::server::http::BodyError>> read_some() override {
            ADD_FAILURE() << "body was read";
            co_return std::string();
        }
    };
    Request request = Request::make("POST", "/x");
    request.body_reader = std::make_shared<NeverRead>();
    request.body_limit = 100;
    request.headers.set("Content-Length", "101");
    auto body = run_task(request.read_body());
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), tw::server::http::BodyError::TooLarge);
}

// ---- The space server's route table ----------------------------------------

class DenyAll : public tw::server::auth::RequestAuthorizer {
  public:
    tw::server::auth::AuthOutcome authorize(const tw::server::auth::AuthRequest&) const override {
        return tw::server::auth::AuthOutcome::denied();
    }
};

class NoNames : public tw::server::auth::IdentityResolver {
  public:
    tw::server::auth::UserProfile resolve(const std::optional<std::string>& user) const override {
        return {user, std::nullopt, std::nullopt};
    }
    std::optional<std::vector<tw::server::auth::UserProfile>> accounts() const override {
        return std::nullopt;
    }
};

std::shared_ptr<tw::server::ServerState> make_state(bool deny_all, bool with_metrics) {
    auto state = std::make_shared<tw::server::ServerState>();
    if (deny_all) state->authorizer = std::make_shared<DenyAll>();
    state->access_policy = std::make_shared<tw::server::auth::AuthorizedPolicy>();
    state->identity = std::make_shared<NoNames>();
    if (with_metrics) state->metrics = std::make_shared<tw::server::Metrics>();
    return state;
}

TEST(BuildRouterTest, AccessControlGuardsApiRoutesOnly) {
    auto state = make_state(/*deny_all=*/true, /*with_metrics=*/false);
    Handler handler = tw::server::build_router(state);
    struct Case {
        const char* method;
        const char* target;
        bool guarded;
    };
    const Case cases[] = {
        {"GET", "/.config", true},
        {"HEAD", "/.config", true},
        {"GET", "/.client/manifest.json", true},
        {"GET", "/.accounts", true},
        {"GET", "/.fs", true},
        {"GET", "/.fs/", true},
        {"GET", "/.fs/a.md", true},
        {"HEAD", "/.fs/a.md", true},
        {"PUT", "/.fs/a.md", true},
        {"DELETE", "/.fs/a.md", true},
        {"POST", "/.fs/a.md", true},
        {"GET", "/.events", true},
        {"GET", "/.revisions/_sync", true},
        {"POST", "/.revisions/_sync", true},
        {"GET", "/.revisions/_conflicts", true},
        {"POST", "/.revisions/_conflicts/3", true},
        {"GET", "/.revisions/_conflicts/3/local", true},
        {"GET", "/.revisions/", true},
        {"POST", "/.revisions/", true},
        {"GET", "/.revisions/a.md", true},
        {"POST", "/.shell", true},
        {"PATCH", "/.proxy/example.com/x", true},
        {"POST", "/.runtime/lua", true},
        {"POST", "/.runtime/lua_script", true},
        {"GET", "/.runtime/logs", true},
        {"GET", "/.ping", false},
        {"GET", "/.logout", false},
        {"GET", "/.auth", false},
        {"POST", "/.auth/token", false},
        {"GET", "/.auth/device", false},
        {"GET", "/.nothing-here", false},
        {"GET", "/", false},
    };
    for (const auto& c : cases) {
        Response r = call(handler, c.method, c.target);
        if (c.guarded) {
            EXPECT_EQ(r.status, 401) << c.method << " " << c.target;
        } else {
            EXPECT_NE(r.status, 401) << c.method << " " << c.target;
            EXPECT_NE(r.status, 405) << c.method << " " << c.target;
        }
    }
}

TEST(BuildRouterTest, WrongMethodIs405WithoutAccessControl) {
    auto state = make_state(/*deny_all=*/true, /*with_metrics=*/false);
    Handler handler = tw::server::build_router(state);
    struct Case {
        const char* method;
        const char* target;
        const char* allow;
    };
    const Case cases[] = {
        {"PATCH", "/.fs/a.md", "GET, HEAD, PUT, DELETE, POST"},
        {"POST", "/.config", "GET, HEAD"},
        {"DELETE", "/.revisions/_sync", "GET, HEAD, POST"},
        {"PUT", "/.auth", "GET, HEAD, POST"},
        {"POST", "/.ping", "GET, HEAD"},
        {"POST", "/.nothing-here", "GET, HEAD"},
    };
    for (const auto& c : cases) {
        Response r = call(handler, c.method, c.target);
        EXPECT_EQ(r.status, 405) << c.method << " " << c.target;
        EXPECT_EQ(r.headers.get("Allow").value_or(""), c.allow) << c.method << " " << c.target;
    }
}

TEST(BuildRouterTest, CountsEveryRequestOnceWhenMetricsArePresent) {
    auto state = make_state(/*deny_all=*/true, /*with_metrics=*/true);
    Handler handler = tw::server::build_router(state);
    call(handler, "GET", "/.ping");
    call(handler, "GET", "/.config");      // refused 401
    call(handler, "PATCH", "/.fs/a.md");   // 405
    call(handler, "POST", "/.nowhere");    // 405 from the fallback
    call(handler, "GET", "/missing.png");  // fallback
    EXPECT_EQ(state->metrics->requests.load(), 5u);

    auto without = make_state(/*deny_all=*/false, /*with_metrics=*/false);
    Handler plain = tw::server::build_router(without);
    EXPECT_NE(call(plain, "GET", "/.config").status, 401);
}

}  // namespace
