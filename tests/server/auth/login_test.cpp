// The login manager and the failed-login lockout: windows and limits, the
// lockout holding under parallel guesses, token lifetimes, and which client
// tokens pass for which client, space and credential version.
#include "server/auth/login.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace tw::server::auth {
namespace {

// Fixed clock of the authenticators built in `make`. Tokens are issued and checked at the same
// second, so a refusal in those tests cannot come from a token running out.
constexpr std::uint64_t kNow = 1'800'000'000;

struct LockoutCase {
    std::string name;
    // Rows fill this by position: the window in milliseconds, the number of failures that locks,
    // and a flag that is true only in the row that must not lock even with a limit of 0.
    LockoutTimer::Settings settings;
    // Milliseconds of each failure, then of the sign-in checked.
    std::vector<std::int64_t> failures;
    std::int64_t check_at;
    bool locked;
};

class LockoutTest : public testing::TestWithParam<LockoutCase> {};

TEST_P(LockoutTest, LocksWhenTheWindowHoldsTheLimit) {
    const auto& c = GetParam();
    std::int64_t now = 0;
    // The timer's clock reads `now` by reference, so assigning to it moves time before the next
    // call.
    LockoutTimer timer(c.settings, [&] { return now; });
    for (std::int64_t at : c.failures) {
        now = at;
        timer.add_count();
    }
    now = c.check_at;
    EXPECT_EQ(timer.is_locked(), c.locked);
    // Taking an attempt answers the same, and giving it back leaves the count.
    LockoutTimer second(c.settings, [&] { return now; });
    for (std::int64_t at : c.failures) {
        now = at;
        auto attempt = second.try_attempt();
        // An attempt that is not given back stays counted as a failure. A refused one is recorded
        // by hand, so this timer gets the same failures as the first.
        if (!attempt) second.add_count();
    }
    now = c.check_at;
    auto attempt = second.try_attempt();
    EXPECT_EQ(!attempt, c.locked);
    // With two failures and a limit of 3, the attempt just taken brings the count to 3, which
    // would read as locked. Giving it back returns the count to 2, so the last check agrees with
    // the first timer.
    if (attempt) second.give_back(*attempt);
    EXPECT_EQ(second.is_locked(), c.locked);
}

// The rows rely on fixed windows that begin at multiples of the period, not on a sliding one. With
// a period of 1000 and a limit of 2, failures at 998 and 999 fall in window 0 and the one at 1000
// in window 1, so at 1001 only one counts and sign-in is open. A sliding window would still hold
// all three.
INSTANTIATE_TEST_SUITE_P(
    Windows, LockoutTest,
    testing::Values(LockoutCase{"ThreeFailuresLock", {1000, 3, false}, {10, 20, 30}, 40, true},
                    LockoutCase{"TwoFailuresDoNot", {1000, 3, false}, {10, 20}, 40, false},
                    LockoutCase{"NextWindowUnlocks", {1000, 3, false}, {10, 20, 30}, 1000, false},
                    LockoutCase{
                        "FailuresDoNotCarryOver", {1000, 2, false}, {998, 999, 1000}, 1001, false},
                    LockoutCase{"LimitZeroAlwaysLocked", {1000, 0, false}, {}, 5, true},
                    LockoutCase{"DisabledNeverLocks", {1000, 0, true}, {1, 2, 3}, 4, false}),
    [](const auto& info) { return info.param.name; });

// Wrong passwords only; counts the calls of verify.
class CountingCredentials final : public Credentials {
  public:
    // The short sleep keeps a guess open long enough for the threads to overlap. A timer that
    // counted a failure only after the check would then let more guesses through than the limit.
    bool verify(std::string_view, std::string_view) const override {
        calls.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return false;
    }
    // Fails on purpose, so that a test can show that a session is still issued and the reason is
    // logged.
    std::expected<void, std::string> record_login(std::string_view) const override {
        return std::unexpected("disk full");
    }
    // Atomic because many threads call `verify` at once, and mutable because that method is const.
    mutable std::atomic<int> calls{0};
};

// The clock stands still, so all 50 threads compete in one window. An attempt has to be taken
// before the password is checked; the wrong guesses give nothing back, which leaves the timer
// locked once the threads are joined.
TEST(LockoutTest, ParallelGuessesCheckAtMostTheLimit) {
    LockoutTimer timer({.period_ms = 3'600'000, .limit = 5}, [] { return std::int64_t{0}; });
    CountingCredentials credentials;
    std::vector<std::thread> threads;
    for (int i = 0; i < 50; ++i) {
        threads.emplace_back([&] {
            auto attempt = timer.try_attempt();
            if (!attempt) return;
            if (credentials.verify("ann", "guess")) timer.give_back(*attempt);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(credentials.calls.load(), 5);
    EXPECT_TRUE(timer.is_locked());
}

// With a limit of 1, three rounds pass only because each returns its attempt. The fourth attempt
// is dropped without being given back, so it still counts and the fifth is refused.
TEST(LockoutTest, RightPasswordsDoNotUseUpTheLimit) {
    LockoutTimer timer({.period_ms = 1000, .limit = 1}, [] { return std::int64_t{0}; });
    for (int i = 0; i < 3; ++i) {
        auto attempt = timer.try_attempt();
        ASSERT_TRUE(attempt);
        timer.give_back(*attempt);
    }
    ASSERT_TRUE(timer.try_attempt());
    EXPECT_FALSE(timer.try_attempt());
}

struct ExpiryCase {
    std::optional<std::string> value;
    std::uint64_t seconds;
};

TEST(AccessTokenExpiryTest, ReadsWholePositiveDays) {
    // Anything but a whole positive number of days gives the default of 365 days, 365 * 86400 =
    // 31536000 seconds. Outer blanks and one plus sign are accepted, so " 30 " and "+30" both give
    // 30 * 86400 = 2592000. The last value does not fit in 64 bits and also falls back.
    const ExpiryCase cases[] = {
        {std::nullopt, 31536000}, {"0", 31536000},   {"abc", 31536000},
        {"-5", 31536000},         {"1.5", 31536000}, {"", 31536000},
        {"+", 31536000},          {"++3", 31536000}, {" 30 ", 2592000},
        {"+30", 2592000},         {"1", 86400},      {"99999999999999999999", 31536000},
    };
    for (const auto& c : cases) {
        test::ScopedEnv env("TW_APP_TOKEN_EXPIRY_DAYS", c.value ? c.value->c_str() : nullptr);
        EXPECT_EQ(login::access_token_expiry_secs(), c.seconds) << c.value.value_or("(unset)");
    }
}

class ManagerTest : public testing::Test {
  protected:
    std::shared_ptr<LoginManager> make(std::string token_space) {
        LoginManager::Parts parts;
        parts.settings.token_space = std::move(token_space);
        parts.settings.remember_me_hours = 720;
        parts.authenticator =
            std::make_shared<Authenticator>("secret", "", nullptr, [] { return kNow; });
        parts.credentials = credentials;
        // Reads `ann_version` at each call, so a test can change it after the manager exists. The
        // lambda captures the fixture, which therefore has to outlive the manager. Other users,
        // such as bob, have no version.
        parts.credential_version_of = [this](std::string_view user) -> std::optional<std::string> {
            if (user == "ann") return ann_version;
            return std::nullopt;
        };
        auto manager = LoginManager::create(std::move(parts));
        // ASSERT_TRUE would not compile here, because it returns nothing and this method returns a
        // manager.
        EXPECT_TRUE(manager);
        return *manager;
    }

    std::shared_ptr<CountingCredentials> credentials = std::make_shared<CountingCredentials>();
    std::optional<std::string> ann_version = "1";
};

TEST_F(ManagerTest, RefreshTokensBelongToTheirClientAndSpace) {
    auto manager = make("");
    auto cli = manager->issue_client_tokens("ann", "tarnwick-cli");
    auto app = manager->issue_client_tokens("ann", "tarnwick-app");
    ASSERT_TRUE(cli && app);
    const auto& auth = manager->authenticator();
    // The use recorded in the token keeps the kinds apart: the cli's refresh token names its
    // client, the app's says just "refresh", and an access token has none, which is why it is
    // refused as a refresh token below.
    EXPECT_EQ(auth.verify_jwt(cli->refresh_token)->token_use, "refresh:tarnwick-cli");
    EXPECT_EQ(auth.verify_jwt(app->refresh_token)->token_use, "refresh");
    EXPECT_EQ(auth.verify_jwt(app->access_token)->token_use, std::nullopt);
    EXPECT_EQ(auth.verify_jwt(app->access_token)->space, std::nullopt);

    EXPECT_EQ(manager->verify_client_refresh_token(cli->refresh_token, "tarnwick-cli"), "ann");
    EXPECT_EQ(manager->verify_client_refresh_token(app->refresh_token, "tarnwick-app"), "ann");
    EXPECT_EQ(manager->verify_client_refresh_token(cli->refresh_token, "tarnwick-app"),
              std::nullopt);
    EXPECT_EQ(manager->verify_client_refresh_token(app->refresh_token, "tarnwick-cli"),
              std::nullopt);
    EXPECT_EQ(manager->verify_client_refresh_token(app->access_token, "tarnwick-app"),
              std::nullopt);

    // A token of a server with a space is refused here, and the reverse.
    auto spaced = make("notes");
    auto other = spaced->issue_client_tokens("ann", "tarnwick-app");
    ASSERT_TRUE(other);
    // Both managers build their authenticator from the same arguments, so the refusals below come
    // from the space in the token and not from its signature. An empty space setting leaves the
    // claim out.
    EXPECT_EQ(spaced->authenticator().verify_jwt(other->access_token)->space, "notes");
    EXPECT_EQ(spaced->verify_client_refresh_token(other->refresh_token, "tarnwick-app"), "ann");
    EXPECT_EQ(manager->verify_client_refresh_token(other->refresh_token, "tarnwick-app"),
              std::nullopt);
    EXPECT_EQ(spaced->verify_client_refresh_token(app->refresh_token, "tarnwick-app"),
              std::nullopt);
}

TEST_F(ManagerTest, NewCredentialVersionEndsTheUsersTokensOnly) {
    auto manager = make("");
    auto refresh = manager->issue_client_tokens("ann", "tarnwick-app");
    auto browser = manager->issue_session_with_provider("ann", false, std::nullopt);
    auto bob = manager->issue_session_with_provider("bob", false, std::nullopt);
    ASSERT_TRUE(refresh && browser && bob);
    // Shows that the session passes before the version changes, so the refusal after it can only
    // come from the change.
    EXPECT_TRUE(manager->verify_browser_session(browser->token));
    ann_version = "2";
    EXPECT_FALSE(manager->verify_browser_session(browser->token));
    EXPECT_EQ(manager->verify_client_refresh_token(refresh->refresh_token, "tarnwick-app"),
              std::nullopt);
    EXPECT_TRUE(manager->verify_browser_session(bob->token));
}

TEST_F(ManagerTest, SessionLifetimesAndFailedRecordIsOnlyLogged) {
    auto manager = make("");
    test::LogCapture log;
    auto plain = manager->issue_session_with_provider("ann", false, std::nullopt);
    auto remembered = manager->issue_session_with_provider("ann", true, std::nullopt);
    ASSERT_TRUE(plain && remembered);
    // A plain session lasts 7 days, 7 * 86400 = 604800 seconds. A remembered one takes the 720
    // hours set in `make`, 720 * 3600 = 2592000.
    EXPECT_EQ(plain->lifetime, 604800u);
    EXPECT_EQ(remembered->lifetime, 2592000u);
    EXPECT_NE(log.text().find("Could not persist last login: disk full"), std::string::npos);
}

TEST(ManagerCreateTest, RefusesZeroPeriod) {
    LoginManager::Parts parts;
    // The authenticator and the credentials are filled in, so neither can be the reason for the
    // refusal.
    parts.authenticator = std::make_shared<Authenticator>("s", "");
    parts.credentials = std::make_shared<CountingCredentials>();
    parts.lockout.period_ms = 0;
    auto manager = LoginManager::create(std::move(parts));
    EXPECT_FALSE(manager);
}

}  // namespace
}  // namespace tw::server::auth
