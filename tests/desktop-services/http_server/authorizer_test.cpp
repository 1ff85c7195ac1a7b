/*
 * Exercises the desktop authorizer and the assembly of the desktop server state. A table of
 * requests runs against one authorizer with a fixed key, clock and port, and each row names the
 * outcome: no decision, a level 2 grant or a denial. The rows sign their URLs with a separate HMAC
 * helper that shares the key with the authorizer, so the two agree only if both build the same
 * message. Further tests cover what a fixed setup cannot: the port being set late or twice, a
 * clock with no value, a key made by create(), and a state that lacks its parts.
 */
#include "desktop-services/http_server/authorizer.hpp"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <string>

#include "desktop-services/identity.hpp"
#include "server/auth/access.hpp"
#include "server/fs_guard.hpp"
#include "server/state.hpp"
#include "support/memory_space.hpp"

namespace tw::desktop::http_server {
namespace {

using server::auth::AuthGrant;
using server::auth::AuthOutcome;
using server::auth::AuthRequest;

const std::string kToken = "0123456789abcdef0123456789abcdef";
// The injected clock returns this value, so expiry rows give the same result whenever the tests
// run.
constexpr std::uint64_t kNow = 1'800'000'000;

// Byte i is i * 7 + 1 cut to eight bits: 1, 8, 15 and so on. It must give the same bytes on each
// call, because signature() and the authorizers under test fetch the key separately.
AppAuthorizer::Key test_key() {
    AppAuthorizer::Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
    return key;
}

// Builds what a signed URL carries in sig: the HMAC-SHA256 of method, path and expiry joined by
// newlines, as hex. For kSig the message is "GET\n/.fs/a.md\n1800000000". The query string is not
// part of it, so exp and sig may come in either order. SHA-256 gives 32 bytes, hence 64 digits.
std::string signature(std::string_view path, std::string_view expiry, bool upper = false) {
    auto key = test_key();
    std::string message = "GET\n" + std::string(path) + "\n" + std::string(expiry);
    // Sized for the largest digest OpenSSL has; len then tells how many bytes were written.
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        // Two hex digits and the terminating zero that snprintf writes.
        char buf[3];
        std::snprintf(buf, sizeof buf, upper ? "%02X" : "%02x", mac[i]);
        hex += buf;
    }
    return hex;
}

// What an accepted credential earns, whether bearer token, cookie or signed URL: level 2, also
// when the request is a plain GET.
AuthOutcome write_grant() {
    AuthGrant grant;
    grant.level = 2;
    return AuthOutcome::granted(grant);
}
// Granted without a grant inside: the authorizer neither refuses the request nor gives it a level.
// is_authorized() still reports true for it, since it is not a denial.
const AuthOutcome kNoDecision = AuthOutcome::granted();
const AuthOutcome kDenied = AuthOutcome::denied();

// One request and its expected outcome. The token is the one the authorizer is configured with,
// not the one the request sends; a row sends its own through the headers. The two defaulted
// members stand last so that rows can leave them out.
struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    AuthOutcome expected;
    std::string token = kToken;
    bool bearer_checked = false;  // the listener has matched the token already
};

class AppAuthorizerTest : public testing::TestWithParam<Case> {};

// Runs each row on a fresh authorizer and asks both questions of the same view, so authorize() and
// is_authorized() cannot drift apart.
TEST_P(AppAuthorizerTest, Decides) {
    const auto& c = GetParam();
    AppAuthorizer authorizer(c.token, test_key(),
                             [] { return std::optional<std::uint64_t>(kNow); });
    // The cookie name depends on the port, here tw-auth-3000; without this call the cookie rows
    // that expect a grant would be denied.
    authorizer.set_port(3000);
    server::http::Request request = server::http::Request::make(c.method, c.target);
    // Added one by one in row order, since one row sends two Authorization headers and relies on
    // the first being the one that counts.
    for (const auto& [n, v] : c.headers) request.headers.add(n, v);
    request.bearer_checked = c.bearer_checked;
    AuthRequest view = AuthRequest::from(request);
    EXPECT_EQ(authorizer.authorize(view), c.expected);
    EXPECT_EQ(authorizer.is_authorized(view), !c.expected.is_denied());
}

// Equal to the clock, which is the last second a signature is still accepted. One second less, as
// in kPast, is expired.
const std::string kExp = std::to_string(kNow);
const std::string kPast = std::to_string(kNow - 1);
// Uses kExp, so it has to stay below it: globals in one source file are initialized from top to
// bottom.
const std::string kSig = signature("/.fs/a.md", kExp);

// Rows worth knowing before a change: "exp=+1800000000" passes with a signature over the digits
// without the plus, so the parsed number is signed, not the raw text. The path is taken raw, so
// "/.fs/a%2Emd" does not match a signature for "/.fs/a.md". A cookie value is decoded, so "%30"
// becomes "0". The last exp counts, but the first Authorization header and the first matching
// cookie do. An expired signature does not spoil a valid bearer token. The prefix is "/.fs"
// without a slash, so "/.fsx" can be signed too.
INSTANTIATE_TEST_SUITE_P(
    Requests, AppAuthorizerTest,
    testing::Values(
        // Paths outside "/." are left to the access policy, even without credentials.
        Case{"RootNoDecision", "GET", "/", {}, kNoDecision},
        Case{"PageNoDecision", "GET", "/index", {}, kNoDecision},
        Case{"PageNoDecisionWithEmptyToken", "GET", "/index", {}, kNoDecision, ""},
        Case{"BearerToken",
             "GET",
             "/.config",
             {{"Authorization", "Bearer " + kToken}},
             write_grant()},
        Case{"BearerTokenOnWrite",
             "PUT",
             "/.fs/a.md",
             {{"authorization", "Bearer " + kToken}},
             write_grant()},
        Case{"NoCredential", "GET", "/.config", {}, kDenied},
        Case{"WrongToken",
             "GET",
             "/.config",
             {{"Authorization", "Bearer " + std::string(kToken.size(), 'x')}},
             kDenied},
        Case{"PrefixOfToken",
             "GET",
             "/.config",
             {{"Authorization", "Bearer " + kToken.substr(0, 31)}},
             kDenied},
        Case{"TokenWithSuffix",
             "GET",
             "/.config",
             {{"Authorization", "Bearer " + kToken + "0"}},
             kDenied},
        Case{"EmptyBearer", "GET", "/.config", {{"Authorization", "Bearer "}}, kDenied},
        Case{
            "LowerCaseScheme", "GET", "/.config", {{"Authorization", "bearer " + kToken}}, kDenied},
        Case{"TwoSpaces", "GET", "/.config", {{"Authorization", "Bearer  " + kToken}}, kDenied},
        Case{"OnlyFirstAuthorizationCounts",
             "GET",
             "/.config",
             {{"Authorization", "Bearer nope"}, {"Authorization", "Bearer " + kToken}},
             kDenied},
        Case{"CheckedBearerNeedsNoHeader", "PUT", "/.fs/a.md", {}, write_grant(), kToken, true},
        Case{"CheckedBearerWithEmptyTokenDenied", "GET", "/.config", {}, kDenied, "", true},
        Case{"EmptyTokenDeniesEvenEmptyBearer",
             "GET",
             "/.config",
             {{"Authorization", "Bearer "}},
             kDenied,
             ""},
        Case{"EmptyTokenDeniesCookie",
             "GET",
             "/.config",
             {{"Cookie", "tw-auth-3000="}},
             kDenied,
             ""},
        // Signed file URLs.
        Case{"SignedGet", "GET", "/.fs/a.md?exp=" + kExp + "&sig=" + kSig, {}, write_grant()},
        Case{"SignedGetUpperHex",
             "GET",
             "/.fs/a.md?sig=" + signature("/.fs/a.md", kExp, true) + "&exp=" + kExp,
             {},
             write_grant()},
        Case{"SignedGetPlusExpiry",
             "GET",
             "/.fs/a.md?exp=+" + kExp + "&sig=" + kSig,
             {},
             write_grant()},
        Case{"SignedGetExpired",
             "GET",
             "/.fs/a.md?exp=" + kPast + "&sig=" + signature("/.fs/a.md", kPast),
             {},
             kDenied},
        Case{"SignedGetExpiredButBearer",
             "GET",
             "/.fs/a.md?exp=" + kPast + "&sig=" + signature("/.fs/a.md", kPast),
             {{"Authorization", "Bearer " + kToken}},
             write_grant()},
        Case{"SignedPostIgnored", "POST", "/.fs/a.md?exp=" + kExp + "&sig=" + kSig, {}, kDenied},
        Case{"SignatureOfOtherPath", "GET", "/.fs/b.md?exp=" + kExp + "&sig=" + kSig, {}, kDenied},
        Case{"SignatureOneDigitShort",
             "GET",
             "/.fs/a.md?exp=" + kExp + "&sig=" + kSig.substr(0, 63),
             {},
             kDenied},
        Case{"LaterInvalidExpiryWins",
             "GET",
             "/.fs/a.md?exp=" + kExp + "&sig=" + kSig + "&exp=soon",
             {},
             kDenied},
        Case{"SignatureNotDecoded", "GET", "/.fs/a%2Emd?exp=" + kExp + "&sig=" + kSig, {}, kDenied},
        Case{"FsPrefixWithoutSlash",
             "GET",
             "/.fsx?exp=" + kExp + "&sig=" + signature("/.fsx", kExp),
             {},
             write_grant()},
        Case{"SignatureOutsideFs",
             "GET",
             "/.config?exp=" + kExp + "&sig=" + signature("/.config", kExp),
             {},
             kDenied},
        // The space's cookie.
        Case{"Cookie",
             "GET",
             "/.config",
             {{"Cookie", "a=1; tw-auth-3000=" + kToken}},
             write_grant()},
        Case{"CookiePercentEncoded",
             "GET",
             "/.config",
             {{"Cookie", "tw-auth-3000=%30123456789abcdef0123456789abcdef"}},
             write_grant()},
        Case{"CookieFirstPieceDecides",
             "GET",
             "/.config",
             {{"Cookie", "tw-auth-3000=wrong; tw-auth-3000=" + kToken}},
             kDenied},
        Case{"CookieSpaceBeforeEquals",
             "GET",
             "/.config",
             {{"Cookie", "tw-auth-3000 =" + kToken}},
             kDenied},
        Case{"CookieOfOtherPort",
             "GET",
             "/.config",
             {{"Cookie", "tw-auth-3001=" + kToken}},
             kDenied},
        Case{"CookieInvalidUtf8", "GET", "/.config", {{"Cookie", "tw-auth-3000=%FF"}}, kDenied}),
    [](const auto& info) { return info.param.name; });

// The same request is denied before the port is known and accepted after it, which shows that the
// cookie is matched by a name made from the port.
TEST(AppAuthorizerPortTest, CookieNameIsSetOnce) {
    AppAuthorizer authorizer(kToken, test_key());
    EXPECT_EQ(authorizer.cookie_name(), std::nullopt);
    server::http::Request request = server::http::Request::make("GET", "/.config");
    request.headers.add("Cookie", "tw-auth-3000=" + kToken);
    EXPECT_TRUE(authorizer.authorize(AuthRequest::from(request)).is_denied());
    authorizer.set_port(3000);
    // Has no effect: the first port stays, so the cookie for 3000 is still the one accepted below.
    authorizer.set_port(4000);
    EXPECT_EQ(authorizer.cookie_name(), "tw-auth-3000");
    EXPECT_FALSE(authorizer.authorize(AuthRequest::from(request)).is_denied());
}

// With no time to compare against, even exp=0 passes, provided the signature over "0" is right.
TEST(AppAuthorizerClockTest, ClockBefore1970CountsAsFresh) {
    AppAuthorizer authorizer(kToken, test_key(), [] { return std::optional<std::uint64_t>(); });
    server::http::Request request =
        server::http::Request::make("GET", "/.fs/a.md?exp=0&sig=" + signature("/.fs/a.md", "0"));
    EXPECT_FALSE(authorizer.authorize(AuthRequest::from(request)).is_denied());
}

// create() takes a token but no key. The bearer token therefore works at once, while a URL signed
// with test_key() is denied.
TEST(AppAuthorizerCreateTest, FreshKeyEachTime) {
    auto first = AppAuthorizer::create(kToken);
    ASSERT_TRUE(first);
    server::http::Request request = server::http::Request::make("GET", "/.config");
    request.headers.add("Authorization", "Bearer " + kToken);
    EXPECT_FALSE((*first)->authorize(AuthRequest::from(request)).is_denied());
    // A URL signed with another key is not accepted.
    server::http::Request signed_request =
        server::http::Request::make("GET", "/.fs/a.md?exp=" + kExp + "&sig=" + kSig);
    EXPECT_TRUE((*first)->authorize(AuthRequest::from(signed_request)).is_denied());
}

// The parts every space server state needs.
server::ServerState complete_fields() {
    // Each call makes new objects, so a test can hand the result over and ask for another.
    server::ServerState fields;
    fields.space = std::make_shared<test::MemorySpace>();
    fields.fs_guard = std::make_shared<server::FsGuard>();
    fields.fs_events = std::make_shared<server::async::BroadcastChannel<server::FsEvent>>(
        server::kFsEventCapacity);
    fields.identity = std::make_shared<AppIdentity>("", "");
    return fields;
}

// Each failing call lacks a different part: first the authorizer with all fields present, then the
// fields with an authorizer present.
TEST(DesktopServerStateTest, RequiresAnAuthorizerAndInstallsTheDesktopPolicy) {
    EXPECT_FALSE(make_desktop_server_state(complete_fields(), nullptr));
    auto authorizer = std::make_shared<AppAuthorizer>(kToken, test_key());
    auto incomplete = make_desktop_server_state(server::ServerState{}, authorizer);
    ASSERT_FALSE(incomplete);
    EXPECT_EQ(incomplete.error(), "a space server needs its storage");
    auto state = make_desktop_server_state(complete_fields(), authorizer);
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)->authorizer, authorizer);
    ASSERT_TRUE((*state)->access_policy);
    // No grant gives level 2 here, so requests the authorizer leaves undecided still get that
    // level from the policy.
    EXPECT_EQ((*state)->access_policy->level_for(std::nullopt), 2);
    EXPECT_TRUE((*state)->access_policy->runtime_allowed());
}

}  // namespace
}  // namespace tw::desktop::http_server
