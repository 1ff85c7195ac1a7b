// The sign-in endpoints of a server without a sign-in server: every one of
// them reads its form or query first (so malformed input gets the reader's
// answer) and then answers that authentication is not enabled; sign-out
// still clears the cookies. With a sign-in server: the page, the form
// sign-in under the lockout, where it leads afterwards, and sign-out.
#include "server/handlers/auth.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "server/auth/browser_sessions.hpp"
#include "server/auth/login.hpp"
#include "server/handlers/device.hpp"
#include "server/handlers/oauth.hpp"
#include "server/state.hpp"
#include "support/log_capture.hpp"
#include "support/memory_space.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace tw::server::handlers {
namespace {

using HandlerFn = http::Task<http::Response> (*)(std::shared_ptr<const ServerState>,
                                                 http::Request&);

constexpr std::string_view kForm = "application/x-www-form-urlencoded";

struct Case {
    std::string name;
    // A plain function pointer, so that handlers from the auth, oauth and device namespaces can
    // share one table.
    HandlerFn handler;
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
    int status;
    // Only the start of the body: the test cuts the body to this length before comparing, so an
    // empty answer matches any body. A refusal that must be truly empty therefore needs an exact
    // check of its own.
    std::string answer;
};

class SignInDisabledTest : public testing::TestWithParam<Case> {};

TEST_P(SignInDisabledTest, ReadsTheInputThenRefuses) {
    const auto& c = GetParam();
    // Nothing sets login on this state, which is what makes it a server without sign-in.
    auto state = std::make_shared<const ServerState>();
    http::Request request = http::Request::make(c.method, c.target, c.body);
    // The limit is inclusive: the cases send a body of 65536 bytes, which is read and answered
    // with 403, and one of 65537, which gets 413.
    request.body_limit = 65536;
    // An empty content_type sends no header at all instead of an empty one; DeviceCodeWithoutForm
    // relies on this to get its 415.
    if (!c.content_type.empty()) request.headers.set("Content-Type", c.content_type);
    http::Response response = test::run_task(c.handler(state, request));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body.substr(0, c.answer.size()), c.answer);
}

const std::string kOff = "Authentication not enabled";
const std::string kNotForm =
    "Form requests must have `Content-Type: application/x-www-form-urlencoded`";

// The status tells which stage answered: 415 for a wrong or absent content type, 413 for an
// oversized body, 422 for a repeated known form field, 400 for a repeated query field, and 403
// once the input was read without complaint. The media type matches in any letter case and with a
// charset parameter, and keys the form does not know may repeat.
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

// Compares the whole body, which the prefix check of the table cannot do: with an empty expected
// answer it would pass for any text.
TEST(SignInDisabledTest, DeviceDecisionRefusalIsEmpty) {
    auto state = std::make_shared<const ServerState>();
    http::Request request = http::Request::make("POST", "/.auth/device", "decision=deny");
    request.headers.set("Content-Type", kForm);
    http::Response response = test::run_task(device::decide(state, request));
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.body, "");
}

// Signs out on a state that has a host prefix but no login manager, so what the callers see is the
// cookie clearing, the redirect and the cross-site check, with no session involved.
http::Response logout(std::string host_prefix,
                      std::vector<std::pair<std::string, std::string>> headers) {
    // The state is filled while still mutable and then moved into a shared const object, the form
    // in which the handlers take it.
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

// The prefix /notes shows up in three places: as _notes at the end of the cookie name, as the path
// /notes/, and in front of the redirect. A browser replaces a cookie only when name and path
// match, so these must equal what sign-in sets. The forwarded https adds Secure, and it also makes
// the https Origin count as this server's own.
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
    // The refusal must come before any clearing, or another site could still sign the user out.
    EXPECT_FALSE(response.headers.contains("Set-Cookie"));
}

// A line feed would end the header line, so the whole cookie is dropped rather than cut or
// escaped. A tab is allowed inside a header value and passes unchanged.
TEST(AppendCookieTest, ValueWithControlCharacterIsNotAppended) {
    http::Headers headers;
    server::auth::cookie::CookieSettings settings{.path = "/", .same_site = "Lax"};
    auth::append_cookie(headers, "a", "x\ny", settings);
    EXPECT_FALSE(headers.contains("Set-Cookie"));
    auth::append_cookie(headers, "a", "x\ty", settings);
    EXPECT_EQ(headers.get("Set-Cookie"), "a=x\ty; Path=/; SameSite=Lax");
}

// ---- With a sign-in server -------------------------------------------------

struct TargetCase {
    std::string from;
    std::string target;
};

// A refused target falls back to the prefix plus a slash, here /p/, while an accepted one is
// returned as sent, without the prefix. Browsers read //other as another host, treat a backslash
// like a slash, and strip tab, CR and LF from a URL, so "/\t/evil.example" would turn into
// //evil.example. The percent-encoded %09 is not stripped and stays part of a local path.
TEST(RedirectTargetTest, OnlyPlainLocalPathsAreFollowed) {
    // The NUL case passes its length of 4 explicitly. Built from the bare literal, the string
    // would stop at the NUL and become "/", which is an accepted target.
    const TargetCase cases[] = {
        {"/page", "/page"},
        {"/", "/"},
        {"/a/b?x=1", "/a/b?x=1"},
        {"/%09/evil.example", "/%09/evil.example"},  // a path of this server, as sent
        {"//other", "/p/"},
        {"/\\other", "/p/"},
        {"https://other", "/p/"},
        {"page", "/p/"},
        {"", "/p/"},
        {"/\t/evil.example", "/p/"},
        {"/\r/evil.example", "/p/"},
        {"/\n/evil.example", "/p/"},
        {"/page\x7f", "/p/"},
        {"/a b", "/p/"},
        {std::string("/\0/x", 4), "/p/"},
    };
    for (const auto& c : cases) EXPECT_EQ(auth::redirect_target(c.from, "/p"), c.target) << c.from;
}

// Wrong for every password but "right"; counts the checks.
class FixedCredentials final : public server::auth::Credentials {
  public:
    // The user name is ignored, so any name signs in with "right".
    bool verify(std::string_view, std::string_view password) const override {
        ++checks;
        return password == "right";
    }
    // An empty expected means success, so recording the login never makes a sign-in fail in these
    // tests.
    std::expected<void, std::string> record_login(std::string_view) const override { return {}; }
    // Mutable because verify is const. Tests read it to prove that a request was turned down
    // before the password was looked at.
    mutable std::atomic<int> checks{0};
};

// Builds a server with sign-in under the prefix /notes. The bundle, credentials and session store
// are shared with the state, so a test can change or inspect them behind the handlers after SetUp
// has frozen the state as const. The session file lives in a temporary directory that belongs to
// the single test.
class SignInTest : public testing::Test {
  protected:
    void SetUp() override {
        // Prints each template value between bars so that one string comparison covers them all.
        // The last item asks for a name that is not supplied and is expected to print False.
        bundle->put(".client/auth.html",
                    "<p>{{ space_name }}|{{ host_prefix }}|{{ encryption_salt }}|"
                    "{{ remember_me_days }}|{{ account_managed }}|{{ other is defined }}</p>\n");
        sessions = std::make_shared<server::auth::BrowserSessions>(dir.path() / "sessions.json",
                                                                   server::auth::SessionMap{});
        server::auth::LoginManager::Parts parts;
        parts.settings.host_prefix = "/notes";
        parts.settings.cookie_prefix = "/notes";
        // 720 hours are 30 days: the page shows 30, and a remembered cookie gets Max-Age 720 *
        // 3600 = 2592000.
        parts.settings.remember_me_hours = 720;
        parts.authenticator =
            std::make_shared<server::auth::Authenticator>("secret", "<salt>", sessions);
        parts.credentials = credentials;
        // Three failures within 3,600,000 ms, which is one hour, lock the sign-in. The period is
        // long enough that it does not run out during a test.
        parts.lockout = {.period_ms = 3'600'000, .limit = 3};
        ServerState fields;
        fields.bundle = bundle;
        fields.boot_config.space_name = "Notes & co";
        // The parts are moved into the manager, so settings, credentials and lockout must be
        // complete before this line.
        fields.login = *server::auth::LoginManager::create(std::move(parts));
        state = std::make_shared<const ServerState>(std::move(fields));
    }

    http::Response post(std::string body,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
        http::Request request = http::Request::make("POST", "/.auth", std::move(body));
        request.body_limit = 65536;
        request.headers.set("Content-Type", kForm);
        // The cookie name is derived from Host, so this value, the one in logout below and kCookie
        // have to change together.
        request.headers.set("Host", "127.0.0.1:3000");
        for (const auto& [n, v] : headers) request.headers.add(n, v);
        return test::run_task(auth::handle_auth_post(state, request));
    }

    http::Response logout(std::string cookie,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
        http::Request request = http::Request::make("GET", "/.logout");
        request.headers.set("Host", "127.0.0.1:3000");
        // An empty string means no Cookie header at all, which stands for a browser that was never
        // signed in.
        if (!cookie.empty()) request.headers.set("Cookie", cookie);
        for (const auto& [n, v] : headers) request.headers.add(n, v);
        return test::run_task(auth::handle_logout(state, request));
    }

    // Counts through the same store object that the authenticator holds, so it sees sessions added
    // or revoked by the handlers.
    std::size_t live_sessions() const { return sessions->snapshot()->size(); }

    test::TempDir dir;
    std::shared_ptr<test::MemorySpace> bundle = std::make_shared<test::MemorySpace>();
    std::shared_ptr<FixedCredentials> credentials = std::make_shared<FixedCredentials>();
    std::shared_ptr<server::auth::BrowserSessions> sessions;
    std::shared_ptr<const ServerState> state;
};

const std::string kCookie = "auth_127_0_0_1_3000_notes";

// Without rememberMe the cookie lasts 604800 seconds, which is 7 days, and no refreshLogin cookie
// is set. The form value %2Fpage is decoded to /page before it is judged as a redirect target.
TEST_F(SignInTest, RightPasswordSetsTheSessionCookie) {
    http::Response response = post("username=ann&password=right&from=%2Fpage");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(response.body, R"({"status":"ok","redirect":"/page"})");
    auto cookies = response.headers.get_all("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    const std::string prefix = kCookie + "=";
    ASSERT_TRUE(cookies[0].starts_with(prefix));
    // The token lies between "=" and the first ";". The position of ";" counts from the start of
    // the cookie, so the prefix length is taken off to get the token's length.
    const std::string token(cookies[0].substr(prefix.size(), cookies[0].find(';') - prefix.size()));
    EXPECT_EQ(cookies[0].substr(cookies[0].find(';')),
              "; Path=/notes/; SameSite=Lax; Max-Age=604800; HttpOnly");
    auto claims = state->login->verify_browser_session(token);
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->username, "ann");
    // A password sign-in leaves the provider of the stored session unset.
    EXPECT_EQ(sessions->snapshot()->begin()->second.provider, std::nullopt);
}

// Sending rememberMe is enough for the long lifetime and the refreshLogin cookie, even with the
// value false. The from value decodes to a slash, a tab and "/evil", which is refused as a target,
// so the redirect falls back to /notes/.
TEST_F(SignInTest, RememberMeAndForwardedHttps) {
    http::Response response =
        post("username=ann&password=right&rememberMe=false&from=%2F%09%2Fevil",
             {{"x-forwarded-proto", "https"}});
    EXPECT_EQ(response.body, R"({"status":"ok","redirect":"/notes/"})");
    auto cookies = response.headers.get_all("Set-Cookie");
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_TRUE(
        cookies[0].ends_with("; Path=/notes/; SameSite=Lax; Max-Age=2592000; HttpOnly; Secure"));
    EXPECT_EQ(cookies[1],
              "refreshLogin=true; Path=/notes/; SameSite=Lax; Max-Age=2592000; HttpOnly; Secure");
}

// Sends five blank passwords, more than the limit of 3, and one form without a user name. None of
// them reaches the credentials or counts as a failure, so three wrong passwords are still needed
// before the lock. Failures answer with status 200 and carry the error in the JSON.
TEST_F(SignInTest, RefusalsAreJsonAndOnlyWrongPasswordsCount) {
    const std::string kEnter =
        R"({"status":"error","error":"Please enter a username and password"})";
    const std::string kWrong = R"({"status":"error","error":"Invalid username and/or password"})";
    const std::string kLocked =
        R"({"status":"error","error":"Too many failed attempts — please wait and try again"})";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(post("username=ann&password=").body, kEnter);
    EXPECT_EQ(post("password=right").body, kEnter);
    EXPECT_EQ(credentials->checks.load(), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(post("username=ann&password=wrong").body, kWrong);
    // The limit is reached: even the right password is not looked at.
    http::Response locked = post("username=ann&password=right");
    EXPECT_EQ(locked.status, 200);
    EXPECT_EQ(locked.body, kLocked);
    EXPECT_FALSE(locked.headers.contains("Set-Cookie"));
    EXPECT_EQ(credentials->checks.load(), 3);
    EXPECT_EQ(live_sessions(), 0u);
}

TEST_F(SignInTest, SessionStoreFailureIsAnInternalError) {
    // A directory at the path of the session file makes writing the file fail, without any change
    // to permissions.
    std::filesystem::create_directory(dir.path() / "sessions.json");
    test::LogCapture log;
    http::Response response = post("username=ann&password=right");
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "Internal server error");
    EXPECT_FALSE(response.headers.contains("Set-Cookie"));
    EXPECT_NE(log.text().find("could not persist browser session: "), std::string::npos);
    EXPECT_NE(log.text().find("failed to mint session JWT: InvalidToken"), std::string::npos);
    std::filesystem::remove(dir.path() / "sessions.json");
    // The same server signs in again once the path is free, so a failed write leaves nothing
    // behind that blocks later sessions.
    EXPECT_EQ(post("username=ann&password=right").status, 200);
}

// Values are HTML-escaped: "Notes & co" becomes "Notes &amp; co" and <salt> becomes &lt;salt&gt;.
// The line feed at the end of the template does not appear in the rendered body.
TEST_F(SignInTest, PageIsRenderedWithEscapedValues) {
    http::Request request = http::Request::make("GET", "/.auth");
    http::Response page = test::run_task(auth::handle_auth_get(state, request));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.get("Content-Type"), "text/html");
    EXPECT_EQ(page.body, "<p>Notes &amp; co|/notes|&lt;salt&gt;|30|false|False</p>");

    // The state shares this bundle, so the new template takes effect on the next request. It
    // cannot be rendered, and the page is then sent as its raw text with status 200 and a log
    // entry.
    bundle->put(".client/auth.html", "{% if %}");
    test::LogCapture log;
    page = test::run_task(auth::handle_auth_get(state, request));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "{% if %}");
    EXPECT_NE(log.text().find("auth.html template render failed: "), std::string::npos);

    auto empty = std::make_shared<test::MemorySpace>();
    // The state is const, so a copy is changed instead. It keeps the same login manager and
    // differs only in its bundle, which ties the 404 to the absent template and not to disabled
    // sign-in.
    ServerState fields = *state;
    fields.bundle = empty;
    page =
        test::run_task(auth::handle_auth_get(std::make_shared<const ServerState>(fields), request));
    EXPECT_EQ(page.status, 404);
    EXPECT_EQ(page.body, "Auth page not found");
}

// One session is followed through four sign-outs: a cross-site one, one with a token of another
// kind, the real one, and one without a cookie. The count after each of the first three shows
// whether the session was revoked.
TEST_F(SignInTest, LogoutEndsTheSessionOfItsCookie) {
    http::Response signed_in = post("username=ann&password=right");
    std::string cookie(signed_in.headers.get_all("Set-Cookie")[0]);
    // Set-Cookie carries attributes after the first ";", while a Cookie request header holds only
    // name=value, so the rest is cut off.
    cookie = cookie.substr(0, cookie.find(';'));
    ASSERT_EQ(live_sessions(), 1u);

    http::Response refused = logout(cookie, {{"sec-fetch-site", "cross-site"}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(live_sessions(), 1u);

    // An access token in the cookie is no browser session: nothing revoked.
    auto access = state->login->issue_client_tokens("ann", "tarnwick-app");
    // The browser is still redirected as usual; only the revoking is skipped.
    EXPECT_EQ(logout(kCookie + "=" + access->access_token).status, 302);
    EXPECT_EQ(live_sessions(), 1u);

    // The Origin has the scheme and host of this request, so it counts as same-origin and the
    // sign-out goes through.
    http::Response out = logout(cookie, {{"Origin", "http://127.0.0.1:3000"}});
    EXPECT_EQ(out.status, 302);
    EXPECT_EQ(out.headers.get("Location"), "/notes/.auth");
    auto cleared = out.headers.get_all("Set-Cookie");
    ASSERT_EQ(cleared.size(), 2u);
    EXPECT_EQ(cleared[0], kCookie + "=; Path=/notes/; SameSite=Lax; Max-Age=0; HttpOnly");
    EXPECT_EQ(live_sessions(), 0u);
    EXPECT_EQ(logout("").status, 302);
}

// When the revocation cannot be stored, the answer is 500 and the cookies stay. Clearing them
// would look like a completed sign-out while the session still lived; with the cookie kept, the
// user can try again.
TEST_F(SignInTest, LogoutThatCannotRevokeKeepsTheCookies) {
    http::Response signed_in = post("username=ann&password=right");
    std::string cookie(signed_in.headers.get_all("Set-Cookie")[0]);
    // Sign-in has to come first, as it needs a writable session file. That file must then be
    // removed, because a directory cannot be created at a path that a file occupies.
    std::filesystem::remove(dir.path() / "sessions.json");
    std::filesystem::create_directory(dir.path() / "sessions.json");
    test::LogCapture log;
    http::Response out = logout(cookie.substr(0, cookie.find(';')));
    EXPECT_EQ(out.status, 500);
    EXPECT_EQ(out.body, "Could not sign out");
    EXPECT_FALSE(out.headers.contains("Set-Cookie"));
    EXPECT_NE(log.text().find("could not revoke browser session: "), std::string::npos);
    // The failed write also leaves the session in memory, so the store does not report it as
    // revoked when the file could not be updated.
    EXPECT_EQ(live_sessions(), 1u);
}

}  // namespace
}  // namespace tw::server::handlers
