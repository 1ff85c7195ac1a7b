/*
 * Drives routers in memory: a request is built, passed to the handler that a router was turned
 * into, and its task is run to the end before the answer is checked. The first tests use small
 * routers whose handlers echo their own name, so the body shows which route won. The next ones
 * check body limits with and without an announced length. The last ones build the server's own
 * route table, either with its own handlers or with numbered probes swapped in, and compare the
 * answers with what each row declares. Routes and layers must be registered before into_handler,
 * which takes the router over.
 */
#include "server/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/auth/access.hpp"
#include "server/auth/authorizer.hpp"
#include "server/auth/identity.hpp"
#include "server/http/router.hpp"
#include "server/state.hpp"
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
    // The captured name lives in the lambda object, not in the coroutine's frame, so the Handler
    // must stay alive until its task has finished. call() keeps to this by running the task before
    // it returns.
    return [name](Request& request) -> Task<Response> {
        std::string body = name;
        // Appends each parameter as " key=value", so "/r/_c/7/local" on the "side" route answers
        // "side id=7 side=local".
        for (const auto& [k, v] : request.params) body += " " + k + "=" + v;
        co_return Response::text(200, body);
    };
}

Response call(const Handler& handler, std::string method, std::string target,
              std::string body = {}) {
    // The handler takes the request by reference and its coroutine may read it at any point until
    // it ends, so the request is a named local that outlives run_task.
    auto request = Request::make(std::move(method), std::move(target), std::move(body));
    return run_task(handler(request));
}

// The patterns overlap: "/r/_sync" also fits "/r/{*path}", and "/a/" differs from "/a" by one
// slash. Each handler has its own name, so a wrong choice by the router shows in the body.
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
    // The router is moved from here and must not be used again; the Handler is what remains.
    return std::move(router).into_handler();
}

// The two null pointers mean different things: a null body leaves the body unchecked, while a null
// allow asserts that the header is absent. An empty body string is still compared, as the 405 rows
// do.
struct RouteCase {
    const char* method;
    const char* target;
    int status;
    const char* body;   // expected body, or nullptr to skip
    const char* allow;  // expected Allow header, or nullptr for none
};

class RoutingTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RoutingTest, AnswersAsTheTableSays) {
    // Built once and shared by every row of the table. That works because the echo handlers keep
    // no state that changes between calls.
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

// Decoding happens once: in "%41b%2520" the "%41" becomes "A" and "%25" becomes "%", which leaves
// "%20" as plain text. "GET /r/_c/7" gives 405 and not the catch-all's answer, because the more
// specific pattern claims the path even without that method. "/r/_c" has no id segment, so it does
// fall to the catch-all. "%zz" and "%F" are broken escapes, while "%FF" decodes to a byte that is
// not UTF-8; the three get the same 400.
INSTANTIATE_TEST_SUITE_P(
    Table, RoutingTest,
    ::testing::Values(
        // Three distinct routes for the listing and a file.
        RouteCase{"GET", "/a", 200, "a", nullptr}, RouteCase{"GET", "/a/", 200, "a-slash", nullptr},
        RouteCase{"GET", "/a/x.md", 200, "a-get path=x.md", nullptr},
        RouteCase{"GET", "/a/dir/x%20y.md?q=1", 200, "a-get path=dir/x y.md", nullptr},
        RouteCase{"GET", "/a/%41b%2520%c3%a9", 200, "a-get path=Ab%20\xc3\xa9", nullptr},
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

// Fixes the nesting of four kinds of layer: those on the whole router, those on the routes added
// so far, those given with one method, and those on the fallback. The order shows in the trace
// each layer writes as the request passes inward.
TEST(RouterTest, LayersRunOutermostFirstAndRouteLayersSkip405AndFallback) {
    auto trace = std::make_shared<std::vector<std::string>>();
    // The vector is held by a shared pointer, so the copies inside the middlewares and the test
    // itself see the same trace.
    auto mark = [trace](std::string name) -> Middleware {
        return [trace, name](Request& request, const Handler& next) {
            // The name is recorded before next is called, so the trace lists layers from the
            // outside in. Recording after the call would not show that order.
            trace->push_back(name);
            return next(request);
        };
    };
    Router router;
    router.route("/x", "GET", echo("x"), {mark("method-outer"), mark("method-inner")});
    // Wraps outside the list given with the method, so "route" comes before "method-outer" in the
    // trace.
    router.route_layer(mark("route"));
    router.route("/late", "GET", echo("late"));  // added after the route layer
    router.fallback(echo("fallback"), {mark("fallback-layer")});
    // The later layer call ends up outermost: "outer-all" is registered second but runs first.
    router.layer(mark("inner-all"));
    router.layer(mark("outer-all"));
    Handler handler = std::move(router).into_handler();

    struct Case {
        const char* method;
        const char* target;
        std::vector<std::string> expected;
    };
    // "POST /x" gets a 405, which passes through the two whole-router layers but not the route
    // layer. "/late" misses the route layer as well, since that covers just the routes present
    // when it was called.
    const Case cases[] = {
        {"GET", "/x", {"outer-all", "inner-all", "route", "method-outer", "method-inner"}},
        {"POST", "/x", {"outer-all", "inner-all"}},
        {"GET", "/late", {"outer-all", "inner-all"}},
        {"GET", "/other", {"outer-all", "inner-all", "fallback-layer"}},
    };
    for (const auto& c : cases) {
        // The handler and its trace are shared by the cases, so names left from the previous
        // request would spoil the comparison.
        trace->clear();
        call(handler, c.method, c.target);
        EXPECT_EQ(*trace, c.expected) << c.method << " " << c.target;
    }
}

// A bad registration throws at once instead of surfacing when a request arrives. Two kinds are
// covered: the same path and method twice, and a catch-all that is not the last segment.
TEST(RouterTest, RegisteringAMethodTwiceIsRefused) {
    Router router;
    router.route("/x", "GET", echo("x"));
    EXPECT_THROW(router.route("/x", "GET", echo("y")), std::logic_error);
    EXPECT_THROW(router.route("/y/{*rest}/z", "GET", echo("y")), std::logic_error);
}

// Both routers hold "/x" under different methods. After the merge one path must answer both, with
// the layer still on the GET it was put on.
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
    // The layer already wraps a's GET at this point, so the POST that b brings in arrives without
    // it.
    a.merge(std::move(b));
    Handler handler = std::move(a).into_handler();
    EXPECT_EQ(call(handler, "POST", "/x").body, "post");
    // Has to be checked before the GET below, which fills the trace.
    EXPECT_TRUE(trace->empty());
    EXPECT_EQ(call(handler, "GET", "/x").body, "get");
    EXPECT_EQ(*trace, std::vector<std::string>{"a"});
}

// ---- Body limits -----------------------------------------------------------

Handler body_reader() {
    // Answers the number of bytes read, so the tests can tell a whole body from a cut one. A
    // failed read becomes the error response for its reason, such as 413 for a body over the
    // limit.
    return [](Request& request) -> Task<Response> {
        auto body = co_await request.read_body();
        if (!body) co_return tw::server::http::body_error_response(body.error());
        co_return Response::text(200, std::to_string(body->size()));
    };
}

// The limit is inclusive: with 10, a body of 10 bytes passes and one of 11 is refused. PUT on the
// same pattern has no limit layer, so 9 * 1024 * 1024 = 9437184 bytes go through.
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
        // With the header, the excess is known before any byte is read; without it, it shows only
        // while reading. Both ways must end in the same status and text.
        if (c.announce) request.headers.set("Content-Length", std::to_string(c.size));
        Response r = run_task(handler(request));
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.size;
        EXPECT_EQ(r.body, c.body) << c.method << " " << c.size;
    }
}

// Announcing 101 bytes against a limit of 100 must be enough for a refusal. The limit is set on
// the request directly, so no router or layer takes part.
TEST(BodyLimitTest, AnnouncedOversizedBodyIsRefusedBeforeReading) {
    struct NeverRead : tw::server::http::BodyReader {
        Task<std::expected<std::string, tw::server::http::BodyError>> read_some() override {
            // Getting here is the failure being tested for. The empty string returned afterwards
            // only lets the coroutine finish, so the test can report it.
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
    // Refuses without looking at the request, so a 401 in the tests below shows that access
    // control ran in front of a handler.
    tw::server::auth::AuthOutcome authorize(const tw::server::auth::AuthRequest&) const override {
        return tw::server::auth::AuthOutcome::denied();
    }
};

class NoNames : public tw::server::auth::IdentityResolver {
  public:
    tw::server::auth::UserProfile resolve(const std::optional<std::string>& user) const override {
        // Hands back the user it was given, which may be empty, and leaves the other profile
        // fields unset.
        return {user, std::nullopt, std::nullopt};
    }
    std::optional<std::vector<tw::server::auth::UserProfile>> accounts() const override {
        return std::nullopt;
    }
};

// With deny_all or with_metrics false, that member keeps whatever a new ServerState starts with.
// Callers may still replace the authorizer, as the table tests do before they build their routes.
std::shared_ptr<tw::server::ServerState> make_state(bool deny_all, bool with_metrics) {
    auto state = std::make_shared<tw::server::ServerState>();
    if (deny_all) state->authorizer = std::make_shared<DenyAll>();
    state->access_policy = std::make_shared<tw::server::auth::AuthorizedPolicy>();
    state->identity = std::make_shared<NoNames>();
    if (with_metrics) state->metrics = std::make_shared<tw::server::Metrics>();
    return state;
}

// Every request is denied, so guarded routes can be told apart by their 401 without any handler
// having to succeed. Login, logout, ping and fallback paths have to stay reachable for a caller
// who is not yet let in.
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
            // The handler's own answer does not matter here. The two statuses ruled out are the
            // ones that would mean the guard ran or the method was not registered.
            EXPECT_NE(r.status, 401) << c.method << " " << c.target;
            EXPECT_NE(r.status, 405) << c.method << " " << c.target;
        }
    }
}

// The authorizer denies everything, yet the answer is 405 and not 401: a method that has no row is
// refused before access control is asked. "/.nothing-here" gets its 405 from the fallback, which
// takes GET and HEAD.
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

// The five requests end in different places: a handler, the access guard, the method check and
// both outcomes of the fallback. Each must add exactly one, so counting has to happen outside all
// of these.
TEST(BuildRouterTest, CountsEveryRequestOnceWhenMetricsArePresent) {
    auto state = make_state(/*deny_all=*/true, /*with_metrics=*/true);
    Handler handler = tw::server::build_router(state);
    call(handler, "GET", "/.ping");
    call(handler, "GET", "/.config");      // refused 401
    call(handler, "PATCH", "/.fs/a.md");   // 405
    call(handler, "POST", "/.nowhere");    // 405 from the fallback
    call(handler, "GET", "/missing.png");  // fallback
    EXPECT_EQ(state->metrics->requests.load(), 5u);

    // A state made without metrics must also give a working router. Its authorizer was not
    // replaced, and "/.config" is then not refused with 401.
    auto without = make_state(/*deny_all=*/false, /*with_metrics=*/false);
    Handler plain = tw::server::build_router(without);
    EXPECT_NE(call(plain, "GET", "/.config").status, 401);
}

// ---- Every row of the route table --------------------------------------------

using tw::server::Compression;
using tw::server::Route;
using tw::server::auth::RouteAccess;

// Grants every request what it was built with.
class Grants : public tw::server::auth::RequestAuthorizer {
  public:
    explicit Grants(tw::server::auth::AuthOutcome outcome) : outcome_(std::move(outcome)) {}
    tw::server::auth::AuthOutcome authorize(const tw::server::auth::AuthRequest&) const override {
        // Returns a copy of the stored outcome, so one object can serve all the requests of a run.
        return outcome_;
    }

  private:
    tw::server::auth::AuthOutcome outcome_;
};

// The stand-in of row I: it reads the body (so the row's limit shows) and
// answers 200, or 206 when asked with "x-partial", naming its row; the body
// is long enough to be compressed.
template <std::size_t I>
Task<Response> probe(std::shared_ptr<const tw::server::ServerState>, Request& request) {
    // The body is read before anything is answered. Without this read an oversized body would go
    // unnoticed and the row's limit could not be tested.
    auto body = co_await request.read_body();
    if (!body) co_return tw::server::http::body_error_response(body.error());
    Response response =
        Response::text(request.headers.contains("x-partial") ? 206 : 200, std::string(64, 'r'));
    response.headers.set("X-Row", std::to_string(I));
    co_return response;
}

// Expands to {&probe<0>, &probe<1>, ...}. The row number is a template argument, so every row gets
// its own function and nothing has to be captured at run time.
template <std::size_t... I>
constexpr std::array<tw::server::StateHandler, sizeof...(I)> probes(std::index_sequence<I...>) {
    return {&probe<I>...};
}
// Holds 64 probes, so the route table may have at most 64 rows. A longer table needs a larger
// number here, or the loops that pair rows with probes would read past the end.
constexpr auto kProbes = probes(std::make_index_sequence<64>{});

// A request path that a pattern takes.
std::string concrete(std::string_view pattern, std::string_view side = "local") {
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern[i] != '{') {
            out += pattern[i++];
            continue;
        }
        auto close = pattern.find('}', i);
        std::string_view name = pattern.substr(i + 1, close - i - 1);
        // The catch-all gets two segments to show that it spans a slash. Parameters other than
        // *path and side all become "7".
        out += name == "*path" ? "a/b.md" : name == "side" ? std::string(side) : "7";
        i = close + 1;
    }
    return out;
}

// The name is more than a label: expected_status compares it to pick the caller's rules, so the
// strings in both places must match.
struct Caller {
    const char* name;
    std::shared_ptr<tw::server::auth::RequestAuthorizer> authorizer;
};

// What a caller gets from a row: the row itself, or a refusal.
int expected_status(RouteAccess access, const std::string& caller, std::string_view side) {
    if (access == RouteAccess::open) return 200;
    if (caller == "stranger") return 401;
    const bool history = tw::server::auth::needs_identified(access);
    // This caller is let in but has no identity. Rows that need one answer 401, since the caller
    // is unknown, and not 403, which is for a known caller with too low a level.
    if (caller == "anonymous writer") return history ? 401 : 200;
    // "reader": identified at level 1.
    std::string path = "/x/" + std::string(side);
    // The required level can depend on the last segment, so side is put into a made-up path. A
    // level 1 reader may fetch the "local" side of a conflict but gets 403 for "base".
    return tw::server::auth::required_level(access, path) <= 1 ? 200 : 403;
}

// Works in two passes over the table. The first sends three callers through each row and checks
// who gets in; the second uses one admitted caller to check body limits and compression.
TEST(RouteTableTest, EveryRowIsReachableGuardedBoundedAndCompressedAsItSays) {
    std::span<const Route> table = tw::server::route_table();
    ASSERT_LE(table.size(), kProbes.size());
    // A copy is needed because the handlers are replaced. Pattern, method, access, limit and
    // compression stay as the table declares them.
    std::vector<Route> rows(table.begin(), table.end());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].handler = kProbes[i];

    using tw::server::auth::AuthGrant;
    using tw::server::auth::AuthOutcome;
    const Caller callers[] = {
        {"stranger", std::make_shared<DenyAll>()},
        {"reader", std::make_shared<Grants>(AuthOutcome::granted(
                       AuthGrant{.user = "u", .detail = std::nullopt, .level = 1}))},
        {"anonymous writer", std::make_shared<Grants>(AuthOutcome::granted())},
    };
    for (const Caller& caller : callers) {
        auto state = make_state(false, false);
        state->authorizer = caller.authorizer;
        Handler handler = tw::server::build_routes(state, rows).into_handler();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Route& row = rows[i];
            // "*" marks a row that takes any method and cannot be sent itself, so PATCH is used
            // for such rows.
            const std::string method(row.method == "*" ? "PATCH" : row.method);
            for (std::string_view side : {"local", "base"}) {
                // For a pattern without {side} the second round would only repeat the same target.
                if (side == "base" && row.pattern.find("{side}") == std::string_view::npos)
                    continue;
                const std::string target = concrete(row.pattern, side);
                SCOPED_TRACE(std::string(caller.name) + " " + method + " " + target);
                Response r = call(handler, method, target);
                const int status = expected_status(row.access, caller.name, side);
                EXPECT_EQ(r.status, status) << r.body;
                if (status == 200) {
                    // Patterns overlap, so another row could also have answered 200. The number
                    // proves that this row was reached.
                    EXPECT_EQ(r.headers.get("X-Row"), std::to_string(i));
                }
            }
        }
    }

    // Limits and compression, for a caller every row admits.
    auto state = make_state(false, false);
    Handler handler = tw::server::build_routes(state, rows).into_handler();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Route& row = rows[i];
        const std::string method(row.method == "*" ? "PATCH" : row.method);
        const std::string target = concrete(row.pattern);
        SCOPED_TRACE(method + " " + target);
        // No limit: a body larger than every limit of the table passes.
        const std::uint64_t limit = row.body_limit.value_or(8388608 + 1);
        // Tests both sides of the boundary: with a limit of n, n + 1 bytes give 413 and n bytes
        // give 200. A row without a limit takes the 8388609 bytes chosen above.
        if (row.body_limit) {
            EXPECT_EQ(call(handler, method, target, std::string(limit + 1, 'b')).status, 413);
        }
        EXPECT_EQ(call(handler, method, target, std::string(limit, 'b')).status, 200);

        for (bool partial : {false, true}) {
            Request request = Request::make(method, target);
            request.headers.set("Accept-Encoding", "gzip");
            if (partial) request.headers.set("x-partial", "1");
            Response r = run_task(handler(request));
            // A not_partial row must compress the plain 200 but leave the 206 alone. Any value
            // besides these two expects no Content-Encoding in either round.
            const bool compressed = row.compression == Compression::all ||
                                    (row.compression == Compression::not_partial && !partial);
            EXPECT_EQ(r.headers.get("Content-Encoding").has_value(), compressed)
                << "partial " << partial;
        }
    }
}

// Rebuilds the Allow header of each path from the rows and compares it with the router's. A path
// with GET and PUT rows and no HEAD row, for example, must give "GET, HEAD, PUT".
TEST(RouteTableTest, EveryPathAnswers405WithItsMethodsAndHeadThroughItsGetRow) {
    std::span<const Route> table = tw::server::route_table();
    std::vector<Route> rows(table.begin(), table.end());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].handler = kProbes[i];
    Handler handler = tw::server::build_routes(make_state(false, false), rows).into_handler();

    // The rows of each pattern, in table order.
    std::map<std::string_view, std::vector<std::size_t>> by_pattern;
    for (std::size_t i = 0; i < rows.size(); ++i) by_pattern[rows[i].pattern].push_back(i);
    for (const auto& [pattern, indexes] : by_pattern) {
        const std::string target = concrete(pattern);
        SCOPED_TRACE(target);
        // Compared as text, so order counts: methods are joined in the order of their rows, even
        // though the map walks the patterns alphabetically.
        std::string allow;
        std::optional<std::size_t> get_row;
        bool has_head = false;
        bool every_method = false;
        for (std::size_t i : indexes) {
            every_method = every_method || rows[i].method == "*";
            has_head = has_head || rows[i].method == "HEAD";
            if (!allow.empty()) allow += ", ";
            allow += rows[i].method;
            if (rows[i].method == "GET") {
                get_row = i;
                // HEAD is added behind GET only if the path has no HEAD row of its own; otherwise
                // it would be listed twice.
                if (std::ranges::none_of(indexes,
                                         [&](std::size_t j) { return rows[j].method == "HEAD"; })) {
                    allow += ", HEAD";
                }
            }
        }
        // TRACE serves as the method nobody registered. A "*" row accepts it too, so such a path
        // has no 405 and no Allow header to check.
        Response wrong = call(handler, "TRACE", target);
        if (every_method) {
            EXPECT_EQ(wrong.status, 200);
            continue;
        }
        EXPECT_EQ(wrong.status, 405);
        EXPECT_EQ(wrong.headers.get("Allow"), allow);

        Response head = call(handler, "HEAD", target);
        if (has_head) continue;  // its own row, walked above
        if (get_row) {
            EXPECT_EQ(head.status, 200);
            // HEAD must run the GET row's own probe, with that row's number in the answer. A path
            // with neither a HEAD nor a GET row refuses HEAD with 405.
            EXPECT_EQ(head.headers.get("X-Row"), std::to_string(*get_row));
        } else {
            EXPECT_EQ(head.status, 405);
        }
    }
}

// Who may do what, as requests through the real table.
TEST(RouteTableTest, ReadersReadAndOnlyIdentifiedCallersReachTheHistory) {
    using tw::server::auth::AuthGrant;
    using tw::server::auth::AuthOutcome;
    // The reader fails with 403 because of its level, the anonymous caller with 401 because the
    // history wants an identity. The side is matched by exact case, so "Local" is refused to the
    // reader where "local" is not. "local/x" has a segment too many for the conflict row and is
    // treated like any other history path.
    struct Case {
        const char* method;
        const char* target;
        int reader;     // identified caller at level 1
        int anonymous;  // caller without name or level of its own, level 2 by policy
    };
    // 0: reaches its row.
    const Case cases[] = {
        {"GET", "/.fs/a.md", 0, 0},
        {"HEAD", "/.fs/a.md", 0, 0},
        {"PUT", "/.fs/a.md", 403, 0},
        {"DELETE", "/.fs/a.md", 403, 0},
        {"POST", "/.fs/a.md", 403, 0},
        {"GET", "/.config", 0, 0},
        {"HEAD", "/.config", 0, 0},
        {"GET", "/.accounts", 0, 0},
        {"GET", "/.revisions/", 403, 401},
        {"GET", "/.revisions/a.md", 403, 401},
        {"GET", "/.revisions/_sync", 0, 401},
        {"HEAD", "/.revisions/_sync", 0, 401},
        {"POST", "/.revisions/_sync", 403, 401},
        {"GET", "/.revisions/_conflicts", 0, 401},
        {"GET", "/.revisions/_conflicts/7/local", 0, 401},
        {"GET", "/.revisions/_conflicts/7/remote", 0, 401},
        {"GET", "/.revisions/_conflicts/7/base", 403, 401},
        {"GET", "/.revisions/_conflicts/7/Local", 403, 401},
        {"GET", "/.revisions/_conflicts/7/local/x", 403, 401},
        {"POST", "/.revisions/_conflicts/7", 403, 401},
        {"POST", "/.shell", 403, 0},
        {"GET", "/.proxy/example.org", 403, 0},
        {"GET", "/.proxy/", 403, 0},
        {"GET", "/.runtime/logs", 403, 0},
        {"POST", "/.runtime/lua", 403, 0},
    };
    std::span<const Route> table = tw::server::route_table();
    std::vector<Route> rows(table.begin(), table.end());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].handler = kProbes[i];
    // The router is built anew for each kind of caller, with the authorizer in place before
    // build_routes is called.
    for (bool reader : {true, false}) {
        auto state = make_state(false, false);
        state->authorizer = std::make_shared<Grants>(
            reader
                ? AuthOutcome::granted(AuthGrant{.user = "u", .detail = std::nullopt, .level = 1})
                : AuthOutcome::granted());
        Handler handler = tw::server::build_routes(state, rows).into_handler();
        for (const Case& c : cases) {
            const int expected = reader ? c.reader : c.anonymous;
            Response r = call(handler, c.method, c.target);
            EXPECT_EQ(r.status, expected == 0 ? 200 : expected) << c.method << " " << c.target;
        }
    }
}

// Uses the server's own handlers, since the texts checked here come from the proxy itself and the
// probes would hide them.
TEST(RouteTableTest, ProxyWithAnEmptyTargetIsAnsweredByTheProxy) {
    auto state = make_state(false, false);
    Handler handler = tw::server::build_router(state);
    Response empty = call(handler, "GET", "/.proxy/");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, "No URI provided");

    auto read_only = make_state(false, false);
    read_only->boot_config.read_only = true;
    Handler refusing = tw::server::build_router(read_only);
    // The empty target gets the read-only answer too, and not the 400 from above, so that check
    // has to come before the target is examined. This 405 carries a text, unlike the empty-bodied
    // one the sample router gives for a wrong method.
    for (const char* target : {"/.proxy/", "/.proxy/example.org/a"}) {
        Response r = call(refusing, "POST", target);
        EXPECT_EQ(r.status, 405) << target;
        EXPECT_EQ(r.body, "Read only mode, no proxy allowed") << target;
    }
}

}  // namespace
