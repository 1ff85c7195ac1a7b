// Signed tokens: what the checker accepts and refuses (payload shape, header
// algorithm, signature, expiry with its leeway), and how tokens bound to a
// browser session live and die with it.
#include "server/auth/tokens.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <string>

#include "server-common/crypto.hpp"
#include "server/auth/browser_sessions.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tw::server::auth {
namespace {

// The fixed clock of the JWT tests. Payloads that spell out 1800000000 mean this same instant, so
// the number has to change in both places or those cases turn into expired tokens.
constexpr std::uint64_t kNow = 1'800'000'000;
const std::string kSecret = "s3cret";
const std::string kHs256 = R"({"typ":"JWT","alg":"HS256"})";

using common::crypto::base64url_encode;

// Returns the raw digest, 32 bytes for SHA-256, not hex. It calls OpenSSL directly instead of
// sign_token, so a mistake in the signing code cannot cancel itself out in forged tokens.
std::string hmac(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length);
    // The length must be passed along: a digest may contain zero bytes, and a plain C string
    // conversion would stop at the first one.
    return std::string(reinterpret_cast<const char*>(out), length);
}

// A token made by hand from the header and payload texts as given.
std::string forge(const std::string& header, const std::string& payload,
                  const std::string& secret = kSecret) {
    // The signature covers the two encoded parts with the dot between them, not the JSON texts.
    // Signing the raw texts would make every forged token fail for the wrong reason.
    std::string message = base64url_encode(header) + "." + base64url_encode(payload);
    return message + "." + base64url_encode(hmac(secret, message));
}

// The offset is in seconds from kNow: -60 gives an exp of 1799999940, a token that ended a minute
// ago.
std::string exp_payload(std::int64_t offset) {
    return R"({"username":"ann","exp":)" + std::to_string(kNow + offset) + "}";
}

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores.
struct Case {
    std::string name;
    std::string token;
    bool accepted;
};

class VerifyTest : public testing::TestWithParam<Case> {};

TEST_P(VerifyTest, AcceptsOnlyWellSignedCurrentTokens) {
    // No session store is passed, so the outcome depends on the token's text, the secret and the
    // clock alone.
    Authenticator authenticator(kSecret, "", nullptr, [] { return kNow; });
    auto claims = authenticator.verify_jwt(GetParam().token);
    // error() may be asked for only when the token was refused, hence the choice; the message then
    // explains an unexpected refusal.
    EXPECT_EQ(claims.has_value(), GetParam().accepted) << (claims ? "" : claims.error().message());
    if (claims && GetParam().accepted) {
        EXPECT_EQ(claims->username, "ann");
    }
}

// Built during static initialisation from kSecret and kHs256, so it has to stay below both in this
// file.
const std::string kGood = forge(kHs256, exp_payload(0));

// Keeps header and payload of the first token and takes the last dot and signature from the other.
// Both cuts are made at the last dot, so the result still has three parts.
std::string with_signature_of(const std::string& token, const std::string& other) {
    return token.substr(0, token.rfind('.')) + other.substr(other.rfind('.'));
}

// Rows forged with the default secret carry a correct HS256 signature, even those whose header
// says HS512 or none, so their refusal comes from the header or payload and not from the
// signature. The leeway is 60 seconds, end included: exp = now - 60 passes and exp = now - 61 does
// not.
INSTANTIATE_TEST_SUITE_P(
    Tokens, VerifyTest,
    testing::Values(
        Case{"Plain", kGood, true},
        Case{"KeysInAnyOrder", forge(kHs256, R"({"exp":1800000000,"space":"s","username":"ann"})"),
             true},
        Case{"UnknownKeysIgnored",
             forge(kHs256, R"({"username":"ann","nbf":9999999999,"x":[1],"exp":1800000000})"),
             true},
        Case{"NullOptionalIsAbsent",
             forge(kHs256, R"({"username":"ann","space":null,"exp":1800000000})"), true},
        Case{"HeaderWithoutType", forge(R"({"alg":"HS256"})", exp_payload(0)), true},
        Case{"ExpiredWithinLeeway", forge(kHs256, exp_payload(-59)), true},
        Case{"ExpiredAtLeeway", forge(kHs256, exp_payload(-60)), true},
        Case{"ExpiredBeyondLeeway", forge(kHs256, exp_payload(-61)), false},
        Case{"UsernameTwice",
             forge(kHs256, R"({"username":"ann","username":"bob","exp":1800000000})"), false},
        Case{"ExpTwice", forge(kHs256, R"({"username":"ann","exp":1,"exp":1800000000})"), false},
        Case{"MissingExp", forge(kHs256, R"({"username":"ann"})"), false},
        Case{"MissingUsername", forge(kHs256, R"({"exp":1800000000})"), false},
        Case{"ExpAsString", forge(kHs256, R"({"username":"ann","exp":"1800000000"})"), false},
        Case{"ExpNegative", forge(kHs256, R"({"username":"ann","exp":-1})"), false},
        Case{"ExpFraction", forge(kHs256, R"({"username":"ann","exp":1800000000.5})"), false},
        Case{"PayloadNotObject", forge(kHs256, R"(["ann"])"), false},
        Case{"AlgorithmHs512", forge(R"({"typ":"JWT","alg":"HS512"})", exp_payload(0)), false},
        Case{"AlgorithmNone", forge(R"({"typ":"JWT","alg":"none"})", exp_payload(0)), false},
        Case{"AlgorithmNoneUnsigned",
             base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(exp_payload(0)) + ".",
             false},
        Case{"HeaderWithoutAlgorithm", forge(R"({"typ":"JWT"})", exp_payload(0)), false},
        Case{"OtherSecret", forge(kHs256, exp_payload(0), "other"), false},
        // Another user's payload under the signature of a genuine token.
        Case{"PayloadSwapped",
             with_signature_of(forge(kHs256, R"({"username":"root","exp":1800000000})"), kGood),
             false},
        Case{"SignatureTruncated", kGood.substr(0, kGood.size() - 2), false},
        Case{"SignaturePadded", kGood + "=", false},
        Case{"SignatureEmpty", kGood.substr(0, kGood.rfind('.') + 1), false},
        Case{"TwoParts", kGood.substr(0, kGood.rfind('.')), false}, Case{"Empty", "", false}),
    [](const auto& info) { return info.param.name; });

TEST(ClaimsTest, WriterKeepsOrderAndLeavesOutAbsentKeys) {
    EXPECT_EQ(write_claims({.username = "ann", .token_use = "refresh", .exp = 5}),
              R"({"username":"ann","token_use":"refresh","exp":5})");
    // With all optional keys set, the full output order is pinned down. An exp of 0 is written
    // too, since zero is a value and not an absent key.
    EXPECT_EQ(
        write_claims({.username = "a",
                      .session_id = "i",
                      .credential_version = "v",
                      .token_use = "t",
                      .space = "s",
                      .exp = 0}),
        R"({"username":"a","session_id":"i","credential_version":"v","token_use":"t","space":"s","exp":0})");
    EXPECT_EQ(read_claims(R"({"username":"a","username":"b","exp":1})").error(),
              "duplicate field `username`");
    EXPECT_EQ(read_claims(R"({"username":"a"})").error(), "missing field `exp`");
}

TEST(ClaimsTest, IssuedTokensRoundTripAndSaturate) {
    Authenticator authenticator(kSecret, "", nullptr, [] { return kNow; });
    // The lifetime is added to the clock and must stop at the maximum. A wrapping sum would give
    // kNow - 1 = 1799999999. Verification must not wrap either: UINT64_MAX plus the leeway of 60
    // would come out as 59, long expired.
    auto token = authenticator.issue_token("ann", "v1", "refresh", "notes", UINT64_MAX);
    ASSERT_TRUE(token);
    auto claims = authenticator.verify_jwt(*token);
    ASSERT_TRUE(claims);
    // The expected claims have no session_id, because issue_token binds the token to no session.
    EXPECT_EQ(*claims, (Claims{.username = "ann",
                               .credential_version = "v1",
                               .token_use = "refresh",
                               .space = "notes",
                               .exp = UINT64_MAX}));
    // An empty secret is a key like any other.
    Authenticator empty("", "", nullptr, [] { return kNow; });
    auto unsigned_like = empty.issue_token("ann", {}, {}, {}, 10);
    ASSERT_TRUE(unsigned_like);
    EXPECT_TRUE(empty.verify_jwt(*unsigned_like));
    EXPECT_FALSE(authenticator.verify_jwt(*unsigned_like));
}

// The empty text leaves just the zero byte and the secret to be hashed. The zero byte keeps the
// two apart: without it, text "a" with secret "bk" and text "ab" with secret "k" would hash the
// same bytes.
TEST(CsrfTest, DigestOfTextZeroByteAndSecret) {
    Authenticator authenticator("k", "", nullptr);
    // SHA-256 of the two bytes 0x00 and 'k'.
    EXPECT_EQ(authenticator.csrf_token(""),
              "f6dc1034b093dd79d1b96f328cb1e489ff00868c9a1fdb2f1f929e5bf31f9e51");
    EXPECT_EQ(authenticator.csrf_token("a"), authenticator.csrf_token("a"));
    EXPECT_NE(authenticator.csrf_token("a"), authenticator.csrf_token("b"));
}

// Tokens bound to browser sessions.
class SessionTokenTest : public testing::Test {
  protected:
    // Time for the store and both authenticators, whose lambdas read it through this. Assigning to
    // it moves all three clocks at once. It is declared first so that it exists before they do.
    std::uint64_t now = kNow;
    test::TempDir dir;
    std::shared_ptr<BrowserSessions> sessions = std::make_shared<BrowserSessions>(
        dir.path() / "sessions.json", SessionMap{}, [this] { return now; });
    Authenticator authenticator{kSecret, "salt", sessions, [this] { return now; }};
    // Shares secret, salt and clock with the other authenticator, so a different verdict can come
    // only from the missing store.
    Authenticator stateless{kSecret, "salt", nullptr, [this] { return now; }};
};

TEST_F(SessionTokenTest, RevokedSessionEndsItsTokenOnly) {
    // Each call opens a session of its own, even for the same user, which is what lets one be
    // revoked without the other.
    auto first = authenticator.issue_browser_jwt("ann", {}, {}, 3600);
    auto second = authenticator.issue_browser_jwt("ann", {}, {}, 3600);
    ASSERT_TRUE(first && second);
    auto claims = authenticator.verify_browser_jwt(*first);
    ASSERT_TRUE(claims);
    EXPECT_TRUE(claims->session_id);
    EXPECT_EQ(claims->exp, kNow + 3600);

    ASSERT_TRUE(authenticator.revoke_browser_jwt(*first));
    EXPECT_FALSE(authenticator.verify_browser_jwt(*first));
    EXPECT_TRUE(authenticator.verify_browser_jwt(*second));
    // The store knows nothing of the first session any more.
    EXPECT_EQ(sessions->snapshot()->size(), 1u);
}

TEST_F(SessionTokenTest, BrowserTokenRulesByKind) {
    // This token carries a space and the next one a token_use. Both are genuine and pass
    // verify_jwt, yet neither is accepted as a browser token.
    auto access = authenticator.issue_token("ann", {}, {}, "notes", 60);
    auto refresh = authenticator.issue_token("ann", {}, "refresh", {}, 60);
    auto plain = stateless.issue_browser_jwt("ann", {}, {}, 60);
    auto bound = authenticator.issue_browser_jwt("ann", {}, {}, 60);
    ASSERT_TRUE(access && refresh && plain && bound);
    EXPECT_TRUE(authenticator.verify_jwt(*access));
    EXPECT_TRUE(authenticator.verify_jwt(*refresh));
    EXPECT_FALSE(authenticator.verify_browser_jwt(*access));
    EXPECT_FALSE(authenticator.verify_browser_jwt(*refresh));
    // With a store only session-bound browser tokens pass; without one a
    // session-bound token does not.
    EXPECT_FALSE(authenticator.verify_browser_jwt(*plain));
    EXPECT_TRUE(stateless.verify_browser_jwt(*plain));
    // Even the general check refuses here: without a store nothing can confirm that the named
    // session is still alive.
    EXPECT_FALSE(stateless.verify_jwt(*bound));
}

TEST_F(SessionTokenTest, TokenDiesWithItsSessionAndBelongsToItsUser) {
    auto id = sessions->issue("ann", {}, kNow + 100);
    ASSERT_TRUE(id);
    auto token = authenticator.issue_browser_jwt_for_session("ann", {}, *id, 3600);
    ASSERT_TRUE(token);
    // The request was for 3600 seconds, but the session ends after 100, and the token's expiry is
    // cut down to that.
    EXPECT_EQ(authenticator.verify_jwt(*token)->exp, kNow + 100);
    EXPECT_FALSE(authenticator.issue_browser_jwt_for_session("bob", {}, *id, 3600));
    // A token naming another user for the same session.
    auto claims = Claims{.username = "bob", .session_id = *id, .exp = kNow + 100};
    // Signed with the right secret, so the refusal comes from the session belonging to ann.
    EXPECT_FALSE(authenticator.verify_jwt(*sign_token(kSecret, claims)));
    now = kNow + 100;
    // By its own exp the token would last until kNow + 160 thanks to the leeway. It is refused now
    // because the session has ended, and sessions get no leeway.
    EXPECT_FALSE(authenticator.verify_jwt(*token));
}

TEST_F(SessionTokenTest, RefusedSessionIsLoggedAndRefused) {
    test::LogCapture log;
    // The store takes neither an empty user name nor a session that ends at once, and its refusal
    // surfaces as an InvalidToken error.
    auto empty_name = authenticator.issue_browser_jwt("", {}, {}, 60);
    auto no_lifetime = authenticator.issue_browser_jwt("ann", {}, {}, 0);
    ASSERT_FALSE(empty_name);
    ASSERT_FALSE(no_lifetime);
    EXPECT_EQ(empty_name.error().kind(), TokenError::Kind::InvalidToken);
    EXPECT_NE(log.text().find("could not persist browser session: invalid browser session"),
              std::string::npos);
    // Without a store the empty name is signed like any other.
    EXPECT_TRUE(stateless.issue_browser_jwt("", {}, {}, 60));
}

TEST_F(SessionTokenTest, RevokeIgnoresWhatIsNoLiveBrowserToken) {
    auto bound = authenticator.issue_browser_jwt("ann", {}, {}, 3600);
    ASSERT_TRUE(bound);
    const auto before = sessions->snapshot();
    // Taken from the live token, so the signed rows below name a session that exists and could
    // really be removed.
    const std::string id = *authenticator.verify_jwt(*bound)->session_id;
    // In order: wrong secret; a space, which browser tokens do not carry; expired by 61 seconds,
    // one past the leeway; no token at all.
    const std::string ignored[] = {
        forge(kHs256, R"({"username":"ann","session_id":")" + id + R"(","exp":1800003600})",
              "other"),
        *sign_token(kSecret, {.username = "ann", .session_id = id, .space = "s", .exp = kNow}),
        *sign_token(kSecret, {.username = "ann", .session_id = id, .exp = kNow - 61}),
        "garbage",
    };
    for (const auto& token : ignored) {
        // Revoking reports success even though nothing was removed, so the snapshot has to show
        // that the session survived.
        EXPECT_TRUE(authenticator.revoke_browser_jwt(token)) << token;
        EXPECT_EQ(sessions->snapshot(), before) << token;
    }
}

}  // namespace
}  // namespace tw::server::auth
