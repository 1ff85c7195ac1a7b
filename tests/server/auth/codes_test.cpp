/*
 * Exercises the authorization code store and the two OAuth checks beside it. A grant goes in
 * through an issue call, which returns a code, and a consume call trades that code for the user
 * name or an OAuth error. The first attempt uses the code up whether it succeeds or fails. Most
 * store tests pass the time in explicitly, so ages around the sixty-second lifetime are exact, and
 * one injects a clock instead. The PKCE and redirect address checks are tested on their own from
 * tables.
 */
#include "server/auth/codes.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace tw::server::auth {
namespace {

// Verifier and challenge pairs computed independently (SHA-256, URL-safe
// Base64 without padding).
constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mJ92K9rhCJmYEhmBq3d8XmCK9N-2R4";
constexpr std::string_view kChallenge = "4yGRN9Zd_0PaHN3SZv8jTQxeL1jzEbesyrUwgs7lvfY";
constexpr std::string_view kRedirect = "http://127.0.0.1:8080/cb";
constexpr std::uint64_t kIssuedAt = 1'000'000;

// The grant that redemptions are measured against: client, redirect address and challenge must all
// match what is presented later, and the user name is what a success returns.
CodeGrant grant() {
    return CodeGrant{.client_id = "tarnwick-app",
                     .redirect_uri = std::string(kRedirect),
                     .code_challenge = std::string(kChallenge),
                     .username = "alice"};
}

// The defaults describe a redemption that succeeds, so a case names just the fields it changes and
// its expected outcome.
struct Redemption {
    const char* name;
    std::uint64_t after = 0;  // seconds after issue; may wrap to "before"
    // These are views, so whatever a case points them at must outlive it; the literals and
    // namespace-scope constants used here last for the whole run.
    std::string_view verifier = kVerifier;
    std::string_view redirect_uri = kRedirect;
    std::string_view client_id = "tarnwick-app";
    // "user:NAME" or "ERROR / DESCRIPTION".
    std::string expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const Redemption& c, std::ostream* os) { *os << c.name; }

// Folds success and failure into one string, so a single comparison covers the user name, the
// error code and the description.
std::string outcome(const std::expected<std::string, OAuthError>& result) {
    if (result) return "user:" + *result;
    return std::string(result.error().error()) + " / " + std::string(result.error().description());
}

class CodeRedemption : public testing::TestWithParam<Redemption> {};

TEST_P(CodeRedemption, FirstPresentationDecidesAndUsesTheCodeUp) {
    const Redemption& c = GetParam();
    AuthCodeStore store;
    const std::string code = store.issue_at(grant(), kIssuedAt);
    const std::uint64_t at = kIssuedAt + c.after;

    EXPECT_EQ(outcome(store.consume_at(code, c.verifier, c.redirect_uri, c.client_id, at)),
              c.expected);
    // The second attempt presents correct values at the same moment, so it can only fail because
    // the code is gone. This holds after a refused first attempt too: a wrong verifier cannot be
    // followed by another guess.
    EXPECT_EQ(outcome(store.consume_at(code, kVerifier, kRedirect, "tarnwick-app", at)),
              "invalid_grant / unknown or already-used code");
}

// Unsigned addition wraps, so kIssuedAt plus this value is 999,999, one second before the issue.
// Such a code counts as fresh; a plain unsigned subtraction for its age would give a huge number
// and report it expired.
const std::uint64_t kOneSecondBefore = static_cast<std::uint64_t>(-1);
// Same length as kVerifier, last character changed.
const std::string kWrongVerifier = std::string(kVerifier.substr(0, kVerifier.size() - 1)) + "5";

// A code is good up to and including 60 seconds and expired at 61. The case with both a foreign
// client and an expired code answers "code expired", which fixes the order: age is checked before
// the client.
INSTANTIATE_TEST_SUITE_P(
    AgeClientRedirectAndPkce, CodeRedemption,
    testing::Values(Redemption{.name = "at_once", .after = 0, .expected = "user:alice"},
                    Redemption{.name = "sixty_seconds_old", .after = 60, .expected = "user:alice"},
                    Redemption{.name = "sixty_one_seconds_old",
                               .after = 61,
                               .expected = "invalid_grant / code expired"},
                    Redemption{.name = "clock_behind_issue",
                               .after = kOneSecondBefore,
                               .expected = "user:alice"},
                    Redemption{.name = "other_client",
                               .client_id = "tarnwick-cli",
                               .expected = "unauthorized_client / unknown client_id"},
                    Redemption{.name = "other_client_of_an_expired_code",
                               .after = 61,
                               .client_id = "tarnwick-cli",
                               .expected = "invalid_grant / code expired"},
                    Redemption{.name = "other_redirect_uri",
                               .redirect_uri = "http://127.0.0.1:8081/cb",
                               .expected = "invalid_grant / redirect_uri mismatch"},
                    Redemption{.name = "wrong_verifier_of_the_same_length",
                               .verifier = kWrongVerifier,
                               .expected = "invalid_grant / PKCE verification failed"},
                    Redemption{.name = "empty_verifier",
                               .verifier = "",
                               .expected = "invalid_grant / PKCE verification failed"},
                    Redemption{.name = "challenge_given_as_verifier",
                               .verifier = kChallenge,
                               .expected = "invalid_grant / PKCE verification failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AuthCodeStore, UnknownCodeIsRefused) {
    AuthCodeStore store;
    // A live code is in the store, so the refusal below comes from the lookup and not from the
    // store being empty.
    store.issue_at(grant(), kIssuedAt);
    EXPECT_EQ(outcome(store.consume_at(std::string(64, '0'), kVerifier, kRedirect, "tarnwick-app",
                                       kIssuedAt)),
              "invalid_grant / unknown or already-used code");
}

TEST(AuthCodeStore, IssuingPurgesOnlyCodesOlderThanTheLifetime) {
    AuthCodeStore store;
    const std::string old_code = store.issue_at(grant(), kIssuedAt);
    const std::string young_code = store.issue_at(grant(), kIssuedAt + 2);
    // The issue at +62 purges old_code (62 s old) and keeps young_code (60 s
    // old), which a second later reports its age instead of being unknown.
    store.issue_at(grant(), kIssuedAt + 62);
    // At 63 seconds this code is past its lifetime as well, yet it answers "unknown", which shows
    // that the purge removed it.
    EXPECT_EQ(
        outcome(store.consume_at(old_code, kVerifier, kRedirect, "tarnwick-app", kIssuedAt + 63)),
        "invalid_grant / unknown or already-used code");
    // This code is 63 - 2 = 61 seconds old and still stored, so its age is what gets reported.
    EXPECT_EQ(
        outcome(store.consume_at(young_code, kVerifier, kRedirect, "tarnwick-app", kIssuedAt + 63)),
        "invalid_grant / code expired");
}

TEST(AuthCodeStore, CodesAreDistinctLowercaseHexAndReadTheInjectedClock) {
    std::uint64_t clock = kIssuedAt;
    // The lambda holds a reference, so advancing the variable moves the store's time, and the
    // variable must outlive the store.
    AuthCodeStore store([&clock] { return clock; });
    const std::string first = store.issue(grant());
    const std::string second = store.issue(grant());
    // regex_match has to cover the whole string, so this also fixes the length at 64.
    const std::regex hex64("[0-9a-f]{64}");
    EXPECT_TRUE(std::regex_match(first, hex64)) << first;
    EXPECT_TRUE(std::regex_match(second, hex64)) << second;
    // Both codes come from equal grants at the same clock reading, so the difference cannot stem
    // from either.
    EXPECT_NE(first, second);

    // 61 seconds is the first age past the limit, so the refusal shows that consume reads the
    // injected clock too.
    clock += 61;
    EXPECT_EQ(outcome(store.consume(first, kVerifier, kRedirect, "tarnwick-app")),
              "invalid_grant / code expired");
}

struct Pkce {
    const char* name;
    std::string_view challenge;
    std::string_view verifier;
    bool passes;
};

void PrintTo(const Pkce& c, std::ostream* os) { *os << c.name; }

class PkceCheck : public testing::TestWithParam<Pkce> {};

// The verifier is hashed and encoded, then compared with the challenge exactly as text.
TEST_P(PkceCheck, ComparesTheUnpaddedUrlSafeDigest) {
    EXPECT_EQ(oauth::verify_pkce(GetParam().challenge, GetParam().verifier), GetParam().passes);
}

// A 32-byte digest takes 43 characters in unpadded Base64. Spelling matters: '/' in place of '_',
// a trailing '=' or only 42 characters all fail, though the first two stand for the same bytes as
// a challenge that passes.
INSTANTIATE_TEST_SUITE_P(
    S256, PkceCheck,
    testing::Values(
        Pkce{"matching_pair", kChallenge, kVerifier, true},
        Pkce{"one_byte_verifier", "ypeBEsobvcr6wjGzmiPcTaeG7_gUfE5yuYB3ha_uSLs", "a", true},
        Pkce{"url_safe_digest_with_minus_and_underscore",
             "O_wmlZTvZJIo6adLqwDwQu_JHVrMb77jGjgugNQjiP4", "v1", true},
        Pkce{"standard_alphabet_never_matches", "O/wmlZTvZJIo6adLqwDwQu/JHVrMb77jGjgugNQjiP4", "v1",
             false},
        Pkce{"padded_challenge_never_matches", "ypeBEsobvcr6wjGzmiPcTaeG7_gUfE5yuYB3ha_uSLs=", "a",
             false},
        Pkce{"empty_verifier", "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU", "", false},
        Pkce{"verifier_equal_to_challenge", kChallenge, kChallenge, false},
        Pkce{"challenge_one_character_short", kChallenge.substr(0, 42), kVerifier, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct RedirectCase {
    std::string uri;
    bool admitted;
};

class RedirectUri : public testing::TestWithParam<RedirectCase> {};

// The address is added to the failure message because the cases have no names of their own.
TEST_P(RedirectUri, AdmitsOnlyPlainHttpLoopbackWithAPath) {
    EXPECT_EQ(oauth::validate_redirect_uri(GetParam().uri), GetParam().admitted) << GetParam().uri;
}

INSTANTIATE_TEST_SUITE_P(Loopback, RedirectUri,
                         testing::Values(RedirectCase{"http://127.0.0.1/cb", true},
                                         RedirectCase{"http://127.0.0.1:8080/cb", true},
                                         RedirectCase{"http://127.0.0.1:53682/callback?x=1", true},
                                         RedirectCase{"http://127.0.0.1:0/", true},
                                         RedirectCase{"http://127.0.0.1:99999/cb", true},
                                         RedirectCase{"http://127.0.0.1:8080", false},
                                         RedirectCase{"http://127.0.0.1", false},
                                         RedirectCase{"http://127.0.0.1:123456/cb", false},
                                         RedirectCase{"http://127.0.0.1:/cb", false},
                                         RedirectCase{"http://127.0.0.1:80a/cb", false},
                                         RedirectCase{"http://127.0.0.1:8080/cb#top", false},
                                         RedirectCase{"HTTP://127.0.0.1/cb", false},
                                         RedirectCase{"https://127.0.0.1/cb", false},
                                         RedirectCase{"http://localhost:8080/cb", false},
                                         RedirectCase{"http://[::1]:8080/cb", false},
                                         RedirectCase{"http://127.0.0.2:8080/cb", false},
                                         RedirectCase{"http://127.0.0.1.evil.example/cb", false},
                                         RedirectCase{"http://127.0.0.1x/cb", false},
                                         RedirectCase{"http://127.0.0.1@evil.example/cb", false},
                                         RedirectCase{"http://127.0.0.1:8080/c b", false},
                                         RedirectCase{"http://127.0.0.1:8080/cb\t", false},
                                         RedirectCase{"http://127.0.0.1:8080/caf\xc3\xa9", false},
                                         RedirectCase{"http://127.0.0.1:8080/\x7f", false}));

}  // namespace
}  // namespace tw::server::auth
