/*
 * Calls the device sign-in handlers directly, with no socket: a test server builds the request and
 * run_task drives the returned task to its response. The first tests send form bodies to issue()
 * and check the JSON answer. The later ones create an attempt straight in the server's device
 * store, then load the page, post a decision or poll that same store, so a decision is judged by
 * what the polling side sees.
 */
#include "server/handlers/device.hpp"

#include <gtest/gtest.h>

#include <string>

#include "server-common/strict_json.hpp"
#include "server/auth/device_store.hpp"
#include "server/handlers/oauth.hpp"
#include "support/run_task.hpp"
#include "support/sign_in_server.hpp"

namespace tw::server::handlers::device {
namespace {

using common::json::Json;

// The two flags vary what the answered links depend on: the forwarded scheme and the Host header,
// which the test server sets by default.
http::Response code_request(const test::SignInServer& server, std::string body,
                            bool forwarded_https = false, bool with_host = true) {
    auto request = server.request("POST", "/.auth/device/code", false, std::move(body));
    if (forwarded_https) request.headers.set("X-Forwarded-Proto", "https");
    if (!with_host) request.headers.remove("Host");
    return test::run_task(issue(server.state, request));
}

TEST(DeviceCode, AnswersTheCodesAndWhereToEnterThem) {
    test::SignInServer server("/notes");
    http::Response response = code_request(server, "client_id=tarnwick-cli&device_name=box", true);
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.headers.get("cache-control"), "no-store");
    Json body = Json::parse(response.body);
    const std::string user_code = body["user_code"];
    EXPECT_EQ(body["verification_uri"], "https://127.0.0.1:3000/notes/.auth/device");
    // The separator at index 4 is escaped in the complete link: for ABCD-EFGH the link ends in
    // ABCD%2DEFGH. substr(0, 4) and substr(5) take the halves around it.
    EXPECT_EQ(body["verification_uri_complete"],
              "https://127.0.0.1:3000/notes/.auth/device?user_code=" + user_code.substr(0, 4) +
                  "%2D" + user_code.substr(5));
    EXPECT_EQ(body["expires_in"], 300);
    EXPECT_EQ(body["interval"], 5);
    auto attempt = server.login->devices().lookup(user_code, auth::device::now());
    ASSERT_TRUE(attempt.has_value());
    EXPECT_EQ(attempt->device_name, "box");
}

struct Refused {
    const char* name;
    std::string body;
    bool with_host = true;
    std::string error;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class DeviceCodeRefusal : public testing::TestWithParam<Refused> {};

TEST_P(DeviceCodeRefusal, AnswersTheErrorCode) {
    test::SignInServer server;
    http::Response response = code_request(server, GetParam().body, false, GetParam().with_host);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, R"({"error":")" + GetParam().error + R"("})");
    EXPECT_EQ(response.headers.get("cache-control"), "no-store");
}

// A missing client_id is answered like a client that may not use this flow, with
// unauthorized_client. The 201-byte name is one past the limit. Row names become part of the test
// names, so they must be unique and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Requests, DeviceCodeRefusal,
    testing::Values(Refused{"app_client", "client_id=tarnwick-app", true, "unauthorized_client"},
                    Refused{"no_client", "device_name=x", true, "unauthorized_client"},
                    Refused{"name_of_201_bytes",
                            "client_id=tarnwick-cli&device_name=" + std::string(201, 'n'), true,
                            "invalid_request"},
                    Refused{"no_host", "client_id=tarnwick-cli", false, "invalid_request"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceCode, NameOf200BytesIsAccepted) {
    test::SignInServer server;
    EXPECT_EQ(
        code_request(server, "client_id=tarnwick-cli&device_name=" + std::string(200, 'n')).status,
        200);
}

TEST(DeviceCode, ControlCharacterInHostIsRefused) {
    test::SignInServer server;
    auto request = server.request("POST", "/.auth/device/code", false, "client_id=tarnwick-cli");
    request.headers.set("Host", "127.0.0.1:3000\x01");
    http::Response response = test::run_task(issue(server.state, request));
    EXPECT_EQ(response.body, R"({"error":"invalid_request"})");
}

// One issued attempt and the verification page / decision requests for it.
struct Issued {
    // Declared before attempt, whose initializer already uses the server's store; members are
    // built in this order.
    test::SignInServer server;
    auth::Attempt attempt;

    Issued() : attempt(*server.login->devices().issue("my box", auth::device::now())) {}

    http::Response page(std::string query, bool signed_in = true) {
        auto request = server.request("GET", "/.auth/device" + query, signed_in);
        return test::run_task(verify(server.state, request));
    }
    http::Response post(std::string decision, bool signed_in = true, bool csrf = true) {
        std::string body = "user_code=" + attempt.user_code + "&decision=" + decision;
        if (csrf) body += "&csrf_token=" + server.csrf();
        auto request = server.request("POST", "/.auth/device", signed_in, body);
        return test::run_task(decide(server.state, request));
    }
    // Folds both outcomes into one string: the user name once approved, otherwise the error code,
    // such as authorization_pending.
    std::string poll() {
        auto polled =
            server.login->devices().poll(attempt.device_code, "tarnwick-cli", auth::device::now());
        return polled ? *polled : std::string(auth::device_error_code(polled.error()));
    }
};

TEST(DeviceVerify, SignedInBrowserSeesTheAttempt) {
    Issued issued;
    std::string typed = issued.attempt.user_code;
    // A space in place of the hyphen must still find the attempt; the page then shows the code as
    // stored. The value is percent-encoded since a raw space can't stand in a query.
    typed[4] = ' ';
    http::Response response = issued.page("?user_code=" + oauth::percent_encode(typed));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "device " + issued.attempt.user_code +
                                 " my box user=alice csrf=" + issued.server.csrf());
    EXPECT_EQ(response.headers.get("referrer-policy"), "no-referrer");
}

TEST(DeviceVerify, WithoutACodeThePageAsksForOne) {
    Issued issued;
    http::Response response = issued.page("");
    EXPECT_EQ(response.status, 200);
    // Code and name are both empty but their separating spaces remain, which gives the three
    // spaces after the word device.
    EXPECT_EQ(response.body, "device   user=alice csrf=" + issued.server.csrf());
}

TEST(DeviceVerify, BrowserWithoutSessionIsSentToSignIn) {
    Issued issued;
    http::Response response = issued.page("?user_code=ABCD-EFGH", false);
    EXPECT_EQ(response.status, 302);
    // The code is escaped twice: decoding from once leaves ABCD%2DEFGH, still escaped as a query
    // value. The made-up code causes no invalid_grant here, so the session is checked before the
    // code.
    EXPECT_EQ(response.headers.get("location"),
              "/.auth?from=%2F%2Eauth%2Fdevice%3Fuser%5Fcode%3DABCD%252DEFGH");
    EXPECT_FALSE(response.headers.contains("cache-control"));
}

TEST(DeviceVerify, DecidedOrUnknownCodeIsAnInvalidGrant) {
    Issued issued;
    // Denying is a successful request, but it closes the attempt; afterwards its code is answered
    // exactly like one that was not issued.
    ASSERT_EQ(issued.post("deny").status, 200);
    for (std::string code : {issued.attempt.user_code, std::string("1111-1111")}) {
        http::Response response = issued.page("?user_code=" + code);
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(response.body, R"({"error":"invalid_grant"})");
    }
}

TEST(DeviceDecide, ApprovalReachesThePollOnce) {
    Issued issued;
    http::Response response = issued.post("approve");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body,
              "Decision saved. You can return to your terminal and close this page.");
    EXPECT_EQ(response.headers.get("cache-control"), "no-store");
    // The second approval finds no open attempt, yet the first one stands: the poll still returns
    // the user.
    EXPECT_EQ(issued.post("approve").body, R"({"error":"invalid_grant"})");
    EXPECT_EQ(issued.poll(), "alice");
}

TEST(DeviceDecide, RefusalsLeaveTheAttemptPending) {
    Issued issued;
    // The three refusals share one attempt, so the final poll shows that none of them decided it.
    // The decision word is case-sensitive, and a missing token is reported like a malformed form.
    EXPECT_EQ(issued.post("Approve").body, R"({"error":"invalid_request"})");
    EXPECT_EQ(issued.post("approve", true, false).body, R"({"error":"invalid_request"})");
    http::Response anonymous = issued.post("approve", false);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.body, "");
    EXPECT_EQ(issued.poll(), "authorization_pending");
}

}  // namespace
}  // namespace tw::server::handlers::device
