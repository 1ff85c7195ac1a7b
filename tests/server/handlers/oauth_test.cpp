/*
 * Runs the OAuth endpoints in-process, from the consent page through the approve or deny decision
 * to the token answers. Requests are built by a sign-in test server or from a bare state, passed
 * to a handler coroutine that is run to completion, and compared with exact statuses, headers and
 * bodies. The approval test closes the loop by redeeming the code it finds in the redirect with
 * the matching verifier. Parameterised tables cover the refusals, and some rows break several
 * rules at once to pin down which check comes first. Each test body builds its own state, so codes
 * and tokens do not carry over between them.
 */
#include "server/handlers/oauth.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "server-common/strict_json.hpp"
#include "server/auth/codes.hpp"
#include "server/state.hpp"
#include "support/log_capture.hpp"
#include "support/memory_space.hpp"
#include "support/run_task.hpp"
#include "support/sign_in_server.hpp"

namespace tw::server::handlers::oauth {
namespace {

// Builds a state whose bundle holds at most the consent template; the other fields keep their
// defaults. Passing nullopt leaves the bundle empty, which is how the 404 case is produced,
// whereas an empty string would store an empty page.
std::shared_ptr<const ServerState> state_with_template(std::optional<std::string> page) {
    auto bundle = std::make_shared<test::MemorySpace>();
    if (page) bundle->put(".client/authorize.html", *page);
    ServerState fields;
    fields.bundle = bundle;
    return std::make_shared<const ServerState>(std::move(fields));
}

// The template exercises three things at once: a false flag picks the "app" branch, markup and
// quotes in a value are escaped, and a variable that was not supplied (user_code) renders as
// nothing, leaving the space before the full stop.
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
    // The stray 0xFF byte becomes U+FFFD, which is EF BF BD in UTF-8. The literal is split because
    // a hex escape takes in as many hex digits as follow, so "\xbdb" would be read as one escape.
    EXPECT_EQ(response.body,
              "a\xef\xbf\xbd"
              "b");
}

TEST(ConsentPage, MissingTemplateIs404) {
    http::Response response = test::run_task(consent_page(state_with_template(std::nullopt), {}));
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "Consent page not found");
}

TEST(ConsentPage, BrokenTemplateIs500AndLogged) {
    // The capture has to exist before the handler runs, or the log line is written before anything
    // collects it.
    test::LogCapture log;
    http::Response response =
        test::run_task(consent_page(state_with_template("{% if x %}never closed"), {}));
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "Consent page failed to render");
    EXPECT_NE(log.text().find("authorize.html template render failed: "), std::string::npos)
        << log.text();
}

// Stricter than the usual URI rules: the marks - . _ ~ are encoded too, and multi-byte characters
// are encoded byte by byte. A percent sign is encoded as well, so "%2D" becomes "%252D" and one
// decoding step gives back the original text.
TEST(PercentEncode, KeepsOnlyAsciiLettersAndDigits) {
    EXPECT_EQ(percent_encode("aZ09-._~ /?\xc3\xa9"), "aZ09%2D%2E%5F%7E%20%2F%3F%C3%A9");
    EXPECT_EQ(percent_encode("/.auth/device?user_code=ABCD%2DEFGH"),
              "%2F%2Eauth%2Fdevice%3Fuser%5Fcode%3DABCD%252DEFGH");
}

// A message of nullopt means that the parameters are accepted; otherwise it is the exact text of
// the check that failed.
struct ParamsCase {
    const char* name;
    AuthorizeParams params;
    std::optional<std::string> message;
};

// GoogleTest finds this by argument-dependent lookup and prints the short name in place of a dump
// of the object's bytes.
void PrintTo(const ParamsCase& c, std::ostream* os) { *os << c.name; }

// The accepted baseline. The other rows change it in one place, apart from the last, so a refusal
// can be put down to that change.
AuthorizeParams good() {
    return {.client_id = "tarnwick-app",
            .response_type = "code",
            .redirect_uri = "http://127.0.0.1:8080/cb",
            .state = "s",
            .code_challenge = "c",
            .code_challenge_method = "S256",
            .device_name = ""};
}

// Takes a plain function pointer, so only lambdas without captures convert to it. Each call edits
// a fresh copy of good(), which keeps the rows independent.
AuthorizeParams with(void (*change)(AuthorizeParams&)) {
    AuthorizeParams p = good();
    change(p);
    return p;
}

class CheckParams : public testing::TestWithParam<ParamsCase> {};

TEST_P(CheckParams, ReportsTheFirstFailedCheck) {
    EXPECT_EQ(check_params(GetParam().params), GetParam().message);
}

// The last row empties all the fields and still expects the client message, which fixes the client
// check as the first one. The "s256" row shows that the method is compared with case. Row names
// become part of the test names, so they must be unique and use only letters, digits and
// underscores.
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

// Verifier and challenge computed independently (SHA-256, URL-safe Base64
// without padding).
constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mJ92K9rhCJmYEhmBq3d8XmCK9N-2R4";
// Must stay paired with kVerifier: the decision test submits this challenge and later redeems the
// code with the verifier, so changing one alone makes the redemption fail.
constexpr std::string_view kChallenge = "4yGRN9Zd_0PaHN3SZv8jTQxeL1jzEbesyrUwgs7lvfY";

// The state is encoded so that it decodes to s<1>, which lets one query test both form decoding
// and HTML escaping. Building this at namespace scope works because kChallenge is a compile-time
// constant and is ready beforehand.
const std::string kGoodQuery =
    "client_id=tarnwick-app&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A8080%2Fcb"
    "&state=s%3C1%3E&code_challenge=" +
    std::string(kChallenge) + "&code_challenge_method=S256";

// The state travels as s%3C1%3E, is decoded to s<1> and appears on the page as s&lt;1&gt;. The
// page also carries the signed-in user and the CSRF token that the later POST has to return.
TEST(AuthorizeGet, SignedInBrowserGetsTheConsentPage) {
    test::SignInServer server;
    auto request = server.request("GET", "/.auth/authorize?" + kGoodQuery, true);
    http::Response response = test::run_task(handle_authorize_get(server.state, request));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "app An application s&lt;1&gt; user=alice csrf=" + server.csrf());
}

// The server is mounted under /notes while the request path is given without it, so the redirect
// must add the prefix twice: to the sign-in page and to the return address.
TEST(AuthorizeGet, BrowserWithoutSessionIsSentToSignInAndBack) {
    test::SignInServer server("/notes");
    for (bool bearer_only : {false, true}) {
        auto request = server.request("GET", "/.auth/authorize?" + kGoodQuery, false);
        // A bearer token is no browser session.
        if (bearer_only) request.headers.set("Authorization", "Bearer x");
        http::Response response = test::run_task(handle_authorize_get(server.state, request));
        EXPECT_EQ(response.status, 302);
        // The return address is encoded as a whole. Its own & and = would otherwise be read as
        // parameters of the sign-in page, and escapes already in it become %25 sequences that
        // survive one decoding.
        EXPECT_EQ(response.headers.get("location"),
                  "/notes/.auth?from=" + percent_encode("/notes/.auth/authorize?" + kGoodQuery));
        EXPECT_EQ(response.body, "");
    }
}

TEST(AuthorizeGet, ABearerHeaderDoesNotStandInForTheCookie) {
    // The authoriser of this server refuses any request that carries an
    // "authorization" header; the session lookup must not hand it one.
    test::SignInServer server;
    // This request has a valid session as well as the bearer header added below, so a 200 shows
    // that the session was still found.
    auto request = server.request("GET", "/.auth/authorize?" + kGoodQuery, true);
    request.headers.add("Authorization", "Bearer something");
    http::Response response = test::run_task(handle_authorize_get(server.state, request));
    EXPECT_EQ(response.status, 200) << response.body;
}

// The defaults describe a signed-in user approving with a valid token, so each row states only its
// difference. Designated initialisers must follow the declaration order, so moving a field can
// stop the table from compiling.
struct Decision {
    const char* name;
    std::string redirect_uri = "http://127.0.0.1:8080/cb";
    std::string state = "a b";
    std::string decision = "approve";
    bool signed_in = true;
    bool csrf_ok = true;
    int status = 302;
    // A regular expression for the Location header, or the body.
    std::string expected;
};

void PrintTo(const Decision& c, std::ostream* os) { *os << c.name; }

class AuthorizePost : public testing::TestWithParam<Decision> {};

// Rows expecting 302 are checked by pattern, since the code differs from run to run; the other
// rows must match the body exactly.
TEST_P(AuthorizePost, AnswersTheDecision) {
    const Decision& c = GetParam();
    test::SignInServer server;
    // The redirect address and state are encoded because they may hold ?, & or spaces that would
    // break up the form. The forged token is 64 letters a, which has to differ from the one the
    // server hands out. The decision goes in unencoded, so rows should stick to plain letters.
    const std::string body =
        "client_id=tarnwick-app&redirect_uri=" + percent_encode(c.redirect_uri) +
        "&state=" + percent_encode(c.state) + "&code_challenge=" + std::string(kChallenge) +
        "&csrf_token=" + (c.csrf_ok ? server.csrf() : std::string(64, 'a')) +
        "&decision=" + c.decision;
    auto request = server.request("POST", "/.auth/authorize", c.signed_in, body);
    http::Response response = test::run_task(handle_authorize_post(server.state, request));
    // An assertion, not an expectation, because the steps below read the answer differently
    // depending on the status.
    ASSERT_EQ(response.status, c.status) << response.body;
    if (c.status != 302) {
        EXPECT_EQ(response.body, c.expected);
        return;
    }
    const std::string location(response.headers.get("location").value_or(""));
    // The whole address has to match, so an extra parameter before or after the expected ones
    // fails too.
    EXPECT_TRUE(std::regex_match(location, std::regex(c.expected))) << location;
    std::smatch code;
    // Only approvals carry a code, so denials skip this part. Redeeming needs the verifier, the
    // same redirect address and the same client, and yields the user who approved.
    if (std::regex_search(location, code, std::regex("code=([0-9a-f]{64})"))) {
        auto user =
            server.login->codes().consume(code[1].str(), kVerifier, c.redirect_uri, "tarnwick-app");
        EXPECT_EQ(user, "alice");
    }
}

// An address that already has a query gets its parameters joined with & instead of ?, and an empty
// state is still sent back as "state=". Only the exact word "approve" grants; "Approve" and an
// empty decision both redirect with access_denied. With no session and a bad token together the
// answer is 401, so the session is checked first. A foreign redirect address gets a direct 400, so
// nothing is sent to it.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, AuthorizePost,
    testing::Values(
        Decision{.name = "approve",
                 .expected = R"(http://127\.0\.0\.1:8080/cb\?code=[0-9a-f]{64}&state=a%20b)"},
        Decision{.name = "approve_after_a_query_with_empty_state",
                 .redirect_uri = "http://127.0.0.1:8080/cb?x=1",
                 .state = "",
                 .expected = R"(http://127\.0\.0\.1:8080/cb\?x=1&code=[0-9a-f]{64}&state=)"},
        Decision{.name = "capitalised_approve_denies",
                 .decision = "Approve",
                 .expected = R"(http://127\.0\.0\.1:8080/cb\?error=access_denied&state=a%20b)"},
        Decision{.name = "missing_decision_denies",
                 .decision = "",
                 .expected = R"(http://127\.0\.0\.1:8080/cb\?error=access_denied&state=a%20b)"},
        Decision{.name = "forged_csrf",
                 .csrf_ok = false,
                 .status = 400,
                 .expected = "Invalid CSRF token"},
        Decision{.name = "not_signed_in_before_csrf",
                 .signed_in = false,
                 .csrf_ok = false,
                 .status = 401,
                 .expected = "Not signed in"},
        Decision{.name = "foreign_redirect",
                 .redirect_uri = "http://evil.example/cb",
                 .status = 400,
                 .expected = "redirect_uri must be http://127.0.0.1:<port>/<path>"}),
    [](const auto& info) { return std::string(info.param.name); });

// The answer is compared as text, so the order of the JSON keys and the absence of spaces matter.
struct TokenCase {
    const char* name;
    std::string body;
    std::string answer;  // compact JSON
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class TokenRefusal : public testing::TestWithParam<TokenCase> {};

// All refusals share status 400 and forbid caching; only the JSON body tells them apart. The
// requests are made without a session, since the client identifies itself in the form.
TEST_P(TokenRefusal, AnswersTheOAuthError) {
    test::SignInServer server;
    auto request = server.request("POST", "/.auth/token", false, GetParam().body);
    http::Response response = test::run_task(handle_token(server.state, request));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, GetParam().answer);
    EXPECT_EQ(response.headers.get("cache-control"), "no-store");
    EXPECT_EQ(response.headers.get("content-type"), "application/json");
}

const std::string kUnknownClient =
    R"({"error":"unauthorized_client","error_description":"unknown client_id"})";
const std::string kUnsupported =
    R"({"error":"unsupported_grant_type","error_description":"unsupported grant_type"})";

// The client is looked at before the grant type: a missing or differently cased client_id is
// reported even though the grant is a supported one. The two known clients have different grants:
// the CLI gets "unsupported" for the code grant, and the app gets "unauthorized_client" for the
// device grant. The code row also sends a scope, which does not change the answer.
INSTANTIATE_TEST_SUITE_P(
    Refusals, TokenRefusal,
    testing::Values(
        TokenCase{"no_client", "grant_type=refresh_token", kUnknownClient},
        TokenCase{"client_in_other_case", "grant_type=refresh_token&client_id=Tarnwick-app",
                  kUnknownClient},
        TokenCase{"code_grant_of_the_cli", "grant_type=authorization_code&client_id=tarnwick-cli",
                  kUnsupported},
        TokenCase{"no_grant_type", "client_id=tarnwick-app", kUnsupported},
        TokenCase{"device_grant_of_the_app",
                  "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"
                  "&client_id=tarnwick-app&device_code=x",
                  R"({"error":"unauthorized_client"})"},
        TokenCase{"unknown_device_code",
                  "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"
                  "&client_id=tarnwick-cli&device_code=x",
                  R"({"error":"invalid_grant"})"},
        TokenCase{
            "unknown_code", "grant_type=authorization_code&client_id=tarnwick-app&code=x&scope=all",
            R"({"error":"invalid_grant","error_description":"unknown or already-used code"})"},
        TokenCase{
            "garbage_refresh_token",
            "grant_type=refresh_token&client_id=tarnwick-app&refresh_token=x",
            R"({"error":"invalid_grant","error_description":"refresh token is expired, revoked, or not a refresh token"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The token is first accepted from its own client, which shows it to be genuine before the other
// client presents it and is refused.
TEST(Token, RefreshTokensServeOnlyTheClientTheyWereIssuedTo) {
    test::SignInServer server;
    // Issues the tokens directly on the login object, so the test does not depend on the
    // authorisation and code steps.
    auto tokens = server.login->issue_client_tokens("alice", "tarnwick-app");
    ASSERT_TRUE(tokens.has_value());
    for (std::string client : {"tarnwick-app", "tarnwick-cli"}) {
        auto request = server.request("POST", "/.auth/token", false,
                                      "grant_type=refresh_token&client_id=" + client +
                                          "&refresh_token=" + tokens->refresh_token);
        http::Response response = test::run_task(handle_token(server.state, request));
        if (client == "tarnwick-app") {
            ASSERT_EQ(response.status, 200) << response.body;
            auto body = common::json::Json::parse(response.body);
            EXPECT_EQ(body["username"], "alice");
            // The lifetime must be a non-negative JSON number; a quoted number such as "3600"
            // would fail.
            EXPECT_TRUE(body["expires_in"].is_number_unsigned());
        } else {
            EXPECT_EQ(response.status, 400) << response.body;
        }
    }
}

}  // namespace
}  // namespace tw::server::handlers::oauth
