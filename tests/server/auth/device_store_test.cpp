/*
 * Tests the device sign-in store, where a waiting device polls with a long code while the user
 * approves or denies through a short typed one. Issuing creates an attempt holding both codes; a
 * decision is found by the user code and then picked up by the next accepted poll, which ends the
 * attempt. Scenarios run as lists of timed steps against a fresh store, so the order and spacing
 * of steps matter. Other tests cover the shape of the codes, the per-minute limits and the
 * clean-up of typed codes.
 */
#include "server/auth/device_store.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace tw::server::auth {
namespace {

// The issue time of the scenario attempts; every later time is given as an offset from it, so no
// real clock is read.
constexpr std::uint64_t kT = 1'000'000;

// How a step presents the attempt's user code.
enum class Typed { as_issued, lower_with_space, unknown };

// Turns the issued code into what a user might type: "ABCD-EFGH" becomes "abcd efgh" for
// lower_with_space.
std::string typed(const Attempt& attempt, Typed how) {
    switch (how) {
        case Typed::as_issued:
            return attempt.user_code;
        case Typed::lower_with_space: {
            std::string text;
            for (char c : attempt.user_code) {
                text.push_back(c == '-' ? ' ' : static_cast<char>(std::tolower(c)));
            }
            return text;
        }
        case Typed::unknown:
            return "1111-1111";  // '1' is not in the alphabet
    }
    // The switch returns for each named value; this covers any other value the enum type could
    // hold.
    return {};
}

// Steps are filled by position. The client matters only to polls and the typed form only to
// lookups and decisions, so those steps pass "" as the client just to reach the last field.
struct Step {
    enum class Op { poll, lookup, approve, deny } op;
    std::uint64_t after;  // seconds after the issue
    // poll: the answer ("user:NAME" or an error code); lookup and decide:
    // "found"/"ok" or an error code.
    std::string expected;
    std::string client = "tarnwick-cli";
    Typed code = Typed::as_issued;
};

using Op = Step::Op;

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

// Performs one step and reduces its result to a word, so that polls, lookups and decisions can
// share one expected column.
std::string run(DeviceStore& store, const Attempt& attempt, const Step& step) {
    const std::uint64_t at = kT + step.after;
    const std::string code = typed(attempt, step.code);
    switch (step.op) {
        case Op::poll: {
            auto polled = store.poll(attempt.device_code, step.client, at);
            return polled ? "user:" + *polled : std::string(device_error_code(polled.error()));
        }
        case Op::lookup: {
            auto found = store.lookup(code, at);
            if (!found) return std::string(device_error_code(found.error()));
            // Comparing device codes proves that the typed code led to this attempt and not merely
            // to some attempt.
            return found->device_code == attempt.device_code ? "found" : "other attempt";
        }
        case Op::approve:
        case Op::deny: {
            // Both arms are wrapped in DeviceDecision because the conditional operator needs a
            // common type, which the two alternatives lack by themselves.
            DeviceDecision decision = step.op == Op::approve
                                          ? DeviceDecision{DeviceApproved{"alice"}}
                                          : DeviceDecision{DeviceDenied{}};
            auto decided = store.decide(code, std::move(decision), at);
            return decided ? "ok" : std::string(device_error_code(decided.error()));
        }
    }
    return {};
}

class DeviceFlow : public testing::TestWithParam<Scenario> {};

TEST_P(DeviceFlow, AnswersEveryStepAsTheGrantPrescribes) {
    // A new store for each scenario keeps attempts and rate windows from leaking between them.
    DeviceStore store;
    auto attempt = store.issue("laptop", kT);
    ASSERT_TRUE(attempt.has_value());
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        // EXPECT lets the remaining steps run after a mismatch. They share state, so the first
        // reported step is the one to look at.
        EXPECT_EQ(run(store, *attempt, GetParam().steps[i]), GetParam().steps[i].expected)
            << "step " << i;
    }
}

// A poll sooner than the interval adds 5 seconds and restarts the wait: +3 is 2 after +1 (under
// 5), +12 is 9 later (under 10), +26 is 14 later (under 15), and +46 is exactly 20 later, which is
// enough. A refused client leaves no trace, or the poll at +2 would be too early. A final answer,
// be it user, denial or expiry, is given once; after that the code is unknown. At 299 seconds an
// attempt still lives, at 300 it has expired, even if approved.
INSTANTIATE_TEST_SUITE_P(
    Steps, DeviceFlow,
    testing::Values(Scenario{"early_polls_slow_down_and_widen_the_interval",
                             {{Op::poll, 1, "authorization_pending"},
                              {Op::poll, 3, "slow_down"},
                              // The interval is now 10 seconds from the poll at +3.
                              {Op::poll, 12, "slow_down"},
                              // ... and 15 from the poll at +12.
                              {Op::poll, 26, "slow_down"},
                              {Op::poll, 46, "authorization_pending"}}},
                    Scenario{"other_clients_are_refused_without_counting_a_poll",
                             {{Op::poll, 1, "unauthorized_client", "tarnwick-app"},
                              {Op::poll, 1, "unauthorized_client", ""},
                              {Op::poll, 2, "authorization_pending"}}},
                    Scenario{"approval_is_redeemed_once",
                             {{Op::poll, 0, "authorization_pending"},
                              {Op::approve, 2, "ok"},
                              {Op::poll, 5, "user:alice"},
                              {Op::poll, 20, "invalid_grant"}}},
                    Scenario{"denial_is_reported_once",
                             {{Op::deny, 2, "ok"},
                              {Op::poll, 3, "access_denied"},
                              {Op::poll, 20, "invalid_grant"}}},
                    Scenario{"the_first_decision_stands",
                             {{Op::approve, 1, "ok"},
                              {Op::deny, 2, "invalid_grant"},
                              {Op::lookup, 2, "invalid_grant"},
                              {Op::poll, 3, "user:alice"}}},
                    Scenario{"typed_code_is_normalised",
                             {{Op::lookup, 1, "found", "", Typed::lower_with_space},
                              {Op::approve, 2, "ok", "", Typed::lower_with_space},
                              {Op::poll, 3, "user:alice"}}},
                    Scenario{"unknown_user_code",
                             {{Op::lookup, 1, "invalid_grant", "", Typed::unknown},
                              {Op::approve, 1, "invalid_grant", "", Typed::unknown},
                              {Op::poll, 2, "authorization_pending"}}},
                    Scenario{"expiry_at_three_hundred_seconds",
                             {{Op::lookup, 299, "found"},
                              {Op::poll, 299, "authorization_pending"},
                              {Op::lookup, 300, "invalid_grant"},
                              {Op::approve, 300, "invalid_grant"},
                              {Op::poll, 300, "expired_token"},
                              {Op::poll, 301, "invalid_grant"}}},
                    Scenario{"an_approved_attempt_still_expires",
                             {{Op::approve, 10, "ok"}, {Op::poll, 300, "expired_token"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceStore, IssuesWellFormedDistinctCodes) {
    DeviceStore store;
    const std::regex device_code("[0-9a-f]{64}");
    // The ranges leave out I, O, 0 and 1, which are easily confused when read off a screen.
    const std::regex user_code("[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}");
    std::set<std::string> user_codes;
    // Thirty is the most that one moment allows, since all these issues share the time kT and fall
    // into one window.
    for (int i = 0; i < 30; ++i) {
        auto attempt = store.issue("", kT);
        ASSERT_TRUE(attempt.has_value());
        EXPECT_TRUE(std::regex_match(attempt->device_code, device_code)) << attempt->device_code;
        EXPECT_TRUE(std::regex_match(attempt->user_code, user_code)) << attempt->user_code;
        EXPECT_EQ(attempt->interval, 5u);
        EXPECT_EQ(attempt->created_at, kT);
        user_codes.insert(attempt->user_code);
    }
    EXPECT_EQ(user_codes.size(), 30u);
}

TEST(DeviceStore, IssueWindowAdmitsThirtyPerMinuteAndForgetsRefusals) {
    DeviceStore store;
    // These fill the window with one issue per second, from +0 to +29.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(store.issue("d", kT + i).has_value()) << i;
    // At +59 the oldest issue is 59 seconds old and still counts, so all 30 places are taken.
    auto refused = store.issue("d", kT + 59);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), DeviceError::slow_down);
    // The first issue left the window at +60; the refused call was not counted.
    EXPECT_TRUE(store.issue("d", kT + 60).has_value());
    // The call just before took the place freed by the first issue; the next one comes free at
    // +61.
    EXPECT_FALSE(store.issue("d", kT + 60).has_value());
}

TEST(DeviceStore, LookupsAndDecisionsShareOneWindow) {
    DeviceStore store;
    auto attempt = store.issue("d", kT);
    ASSERT_TRUE(attempt.has_value());
    // Thirty rounds of one lookup and one decision make 60 calls at kT, and failed ones count. The
    // issue above does not, or the last of them would already be refused.
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(store.lookup("1111-1111", kT).error(), DeviceError::invalid_grant);
        EXPECT_EQ(store.decide("1111-1111", DeviceDenied{}, kT).error(),
                  DeviceError::invalid_grant);
    }
    // The 61st call is refused whatever the code, even a valid one.
    EXPECT_EQ(store.lookup(attempt->user_code, kT + 59).error(), DeviceError::slow_down);
    // The refusal leaves the attempt undecided, which is why the same approval can succeed a
    // second later.
    EXPECT_EQ(store.decide(attempt->user_code, DeviceApproved{"alice"}, kT + 59).error(),
              DeviceError::slow_down);
    // At +60 the 60 calls made at kT have left the window.
    ASSERT_TRUE(store.decide(attempt->user_code, DeviceApproved{"alice"}, kT + 60).has_value());
    EXPECT_EQ(store.poll(attempt->device_code, "tarnwick-cli", kT + 61), "alice");
}

TEST(DeviceStore, UnknownDeviceCodeIsAnInvalidGrant) {
    DeviceStore store;
    // Another attempt exists, so the refusal comes from the code not matching and not from an
    // empty store.
    ASSERT_TRUE(store.issue("d", kT).has_value());
    EXPECT_EQ(store.poll(std::string(64, '0'), "tarnwick-cli", kT).error(),
              DeviceError::invalid_grant);
}

struct Normalised {
    std::string typed;
    std::string expected;
};

class UserCodeNormalisation : public testing::TestWithParam<Normalised> {};

TEST_P(UserCodeNormalisation, DropsDashesAndWhiteSpaceAndUpperCases) {
    EXPECT_EQ(device::normalize_user_code(GetParam().typed), GetParam().expected);
}

// Look-alike characters are kept: in "0OIl" only the 'l' changes, to 'L'. Some literals are split
// after a hex escape because the escape would otherwise swallow the following 'E' or 'e' as
// another hex digit.
INSTANTIATE_TEST_SUITE_P(Typed, UserCodeNormalisation,
                         testing::Values(Normalised{"abcd efgh", "ABCDEFGH"},
                                         Normalised{"ABCD-EFGH", "ABCDEFGH"},
                                         Normalised{"abcdefgh", "ABCDEFGH"},
                                         Normalised{" ab-cd\tef\ngh ", "ABCDEFGH"},
                                         // U+00A0 and U+3000 are Unicode white space.
                                         Normalised{"ABCD\xc2\xa0"
                                                    "EFGH\xe3\x80\x80",
                                                    "ABCDEFGH"},
                                         // Full upper-casing: "ß" becomes "SS".
                                         Normalised{"stra\xc3\x9f"
                                                    "e",
                                                    "STRASSE"},
                                         Normalised{"0OIl", "0OIL"}));

}  // namespace
}  // namespace tw::server::auth
