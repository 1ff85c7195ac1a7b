/*
 * Tests the middleware that answers GET /.accounts for a synced space by asking the remote server.
 * The proxy object in app_ supplies the remote's URL and credential, while a scripted server plays
 * the remote and records what it was asked. JSON answers and some errors are relayed, and other
 * outcomes let the local handler reply. Some of those also set the fallback flag, after which the
 * remote is left alone.
 */
#include "desktop-services/http_server/accounts_proxy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop-services/app_builder.hpp"
#include "support/proxy_fixture.hpp"
#include "support/scripted_http_server.hpp"

namespace tw::desktop::http_server::accounts_proxy {
namespace {

using namespace std::chrono_literals;
using server::http::Request;
using server::http::Response;
using test::RecordedRequest;
using test::ScriptedHttpServer;

// Only the part before the first semicolon counts, trimmed and without regard to case. The +json
// ending is accepted as well, but application/jsonp is not, and JSON named after the semicolon
// does not help.
TEST(IsJson, NamesJsonByItsEssence) {
    const std::pair<const char*, bool> cases[] = {
        {"application/json", true},
        {" Application/JSON ; charset=utf-8", true},
        {"application/vnd.accounts+json;charset=utf-8", true},
        {"text/html", false},
        {"application/jsonp", false},
        {"", false},
        {"; application/json", false},
    };
    for (const auto& [type, expected] : cases) EXPECT_EQ(is_json(type), expected) << type;
}

// A synced space whose remote answers a list of accounts; requests the
// middleware passes on reach an inner handler that answers 200 "local".
class AccountsProxyTest : public test::ProxyFixture {
  protected:
    // The base class gets the middleware, the inner handler's body, the remote's default answer
    // and the limits of ten seconds and 1024 bytes. proxy_ is built only after the base, so it is
    // filled in and attached in the constructor body.
    AccountsProxyTest()
        : ProxyFixture(
              &middleware, "local",
              ScriptedHttpServer::response(200, "OK", {{"Content-Type", "application/json"}},
                                           R"([{"username":"ann","me":true}])"),
              {.timeout = 10s, .max_body = 1024}) {
        proxy_->credential = common::space::AuthCredential::cookie("auth_remote=secret");
        proxy_->base_url = remote_.url();
        app_->accounts_proxy = proxy_;
    }

    Response get() { return call(Request::make("GET", "/.accounts")); }

    // Shared with app_, so a test can read or set the fallback flag on the very object the
    // middleware uses.
    std::shared_ptr<AccountsProxy> proxy_ = std::make_shared<AccountsProxy>();
};

TEST_F(AccountsProxyTest, ForwardsOnlyTheCredentialAndRelaysTheList) {
    // The query, the local cookie and the extra header must all stay behind. The remote sees a
    // bare /.accounts with the stored cookie alone.
    Request request = Request::make("GET", "/.accounts?user=x");
    request.headers.add("Cookie", "tw-auth-1=local");
    request.headers.add("X-Client-Only", "1");
    const Response response = call(std::move(request));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"([{"username":"ann","me":true}])");
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json");

    const auto seen = remote_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /.accounts");
    EXPECT_EQ(seen[0].header("Cookie"), "auth_remote=secret");
    EXPECT_FALSE(seen[0].header("Authorization"));
    EXPECT_FALSE(seen[0].header("X-Client-Only"));
}

TEST_F(AccountsProxyTest, OtherRequestsPassOnUntouched) {
    // Method and path must both match exactly: a deeper path, a POST and a longer name all go to
    // the inner handler.
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/.accounts/x"}, {"POST", "/.accounts"}, {"GET", "/.accountsx"}}) {
        EXPECT_EQ(call(Request::make(method, target)).body, "local") << method << " " << target;
    }
    // Without a proxy even GET /.accounts is local, and none of the four requests may have reached
    // the remote.
    app_->accounts_proxy = nullptr;
    EXPECT_EQ(get().body, "local");
    EXPECT_TRUE(remote_.requests().empty());
}

// One remote answer and what the client must get for it. A body of "local" means that the inner
// handler replied.
struct FlagCase {
    const char* name;
    std::string remote;  // the raw answer; empty closes the connection
    int status;          // of the answer the client gets
    std::string body;
    std::string content_type;
    bool flag;  // the remote is not asked again
};

class AccountsProxyFlag : public AccountsProxyTest,
                          public ::testing::WithParamInterface<FlagCase> {};

TEST_P(AccountsProxyFlag, DecidesBetweenRemoteAndLocal) {
    const FlagCase& row = GetParam();
    answer_ = row.remote;
    const Response first = get();
    EXPECT_EQ(first.status, row.status);
    EXPECT_EQ(first.body, row.body);
    // Rows with an empty content_type leave the header unchecked, as those answered locally do.
    if (!row.content_type.empty()) {
        EXPECT_EQ(first.headers.get("Content-Type"), row.content_type);
    }
    EXPECT_EQ(proxy_->fallback.load(), row.flag);

    get();
    // The second request tells a lasting switch from a single detour: with the flag set the remote
    // saw only the first one, otherwise it saw both.
    EXPECT_EQ(remote_.requests().size(), row.flag ? 1u : 2u);
}

// A 404 or an HTML page sets the flag, so the list stays local. A 401 or 500 is relayed with its
// own status and body. A closed connection, a broken body or 2048 bytes against the limit of 1024
// is answered locally, but the remote is tried again next time. A missing Content-Type is taken as
// JSON and reported to the client as such.
INSTANTIATE_TEST_SUITE_P(
    Answers, AccountsProxyFlag,
    ::testing::Values(
        FlagCase{"JsonSuffixWithCharset",
                 ScriptedHttpServer::response(
                     200, "OK", {{"Content-Type", "application/vnd.x+json; charset=utf-8"}}, "[]"),
                 200, "[]", "application/vnd.x+json; charset=utf-8", false},
        FlagCase{"NoContentTypeIsJson", ScriptedHttpServer::response(200, "OK", {}, "[]"), 200,
                 "[]", "application/json", false},
        FlagCase{"HtmlPageTurnsToLocal",
                 ScriptedHttpServer::response(200, "OK", {{"Content-Type", "text/html"}}, "<p>"),
                 200, "local", "", true},
        FlagCase{"NotFoundTurnsToLocal", ScriptedHttpServer::response(404, "Not Found"), 200,
                 "local", "", true},
        FlagCase{"UnauthorisedRelayed",
                 ScriptedHttpServer::response(401, "Unauthorized", {}, "who?"), 401, "who?",
                 "application/json", false},
        FlagCase{
            "ServerErrorRelayed",
            ScriptedHttpServer::response(500, "Oops", {{"Content-Type", "text/plain"}}, "down"),
            500, "down", "text/plain", false},
        FlagCase{"ClosedWithoutAnswerIsLocalForNow", "", 200, "local", "", false},
        FlagCase{"BrokenBodyIsLocalForNow", ScriptedHttpServer::response(200, "OK", {}, "[", 100),
                 200, "local", "", false},
        FlagCase{"OversizedAnswerIsLocalForNow",
                 ScriptedHttpServer::response(200, "OK", {}, std::string(2048, ' ')), 200, "local",
                 "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountsProxyTest, UnauthorisedCallerIsRefusedUntilTheListIsLocal) {
    // The false argument makes the caller unauthorised. The refusal has to come before the remote
    // is contacted, because that request would carry the stored credential.
    EXPECT_EQ(call(Request::make("GET", "/.accounts"), false).status, 401);
    EXPECT_TRUE(remote_.requests().empty());
    // With the flag set the middleware passes the request on without its own check, and the inner
    // handler decides the answer.
    proxy_->fallback = true;
    EXPECT_EQ(call(Request::make("GET", "/.accounts"), false).body, "local");
}

}  // namespace
}  // namespace tw::desktop::http_server::accounts_proxy
