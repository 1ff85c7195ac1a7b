/*
 * Issues and checks sign-in tokens and limits failed form sign-ins. Tokens are stamped with the
 * user's credential version when issued, and verification compares that stamp with the version
 * current at that moment, so changing the version ends earlier tokens without a list of them. The
 * lockout keeps a single window number and count under its own mutex; the first call that sees
 * another window starts the count afresh.
 */
#include "server/auth/login.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <limits>

#include "server-common/ascii.hpp"

namespace tw::server::auth {

LockoutTimer::LockoutTimer(Settings settings, MillisClock clock)
    : settings_(settings), clock_(std::move(clock)) {}

// With a period of 60000, 125000 ms falls in window 2. Clamping negative clocks to 0 keeps real
// windows from equalling the initial -1. The period must be above zero, which LoginManager::create
// checks.
std::int64_t LockoutTimer::window_now() const {
    const std::int64_t millis = clock_();
    return (millis < 0 ? 0 : millis) / settings_.period_ms;
}

bool LockoutTimer::is_locked() {
    if (settings_.disabled) return false;
    const std::int64_t window = window_now();
    std::lock_guard lock(mutex_);
    if (window == window_) return count_ >= settings_.limit;
    window_ = window;
    count_ = 0;
    // A fresh window has count 0, so it is locked only when the limit itself is 0.
    return settings_.limit == 0;
}

void LockoutTimer::add_count() {
    if (settings_.disabled) return;
    const std::int64_t window = window_now();
    std::lock_guard lock(mutex_);
    if (window == window_) {
        // Stops at the maximum, because wrapping to 0 would unlock sign-in in the middle of a
        // window.
        if (count_ != std::numeric_limits<std::uint32_t>::max()) ++count_;
    } else {
        window_ = window;
        count_ = 1;
    }
}

// Test and increment happen under one lock, so parallel requests cannot pass the limit together:
// with limit 10, the tenth attempt raises the count to 10 and the eleventh gets nothing. When
// disabled it returns an attempt with window -1, since an empty result means refused.
std::optional<LockoutTimer::Attempt> LockoutTimer::try_attempt() {
    if (settings_.disabled) return Attempt{};
    const std::int64_t window = window_now();
    std::lock_guard lock(mutex_);
    if (window != window_) {
        window_ = window;
        count_ = 0;
    }
    if (count_ >= settings_.limit) return std::nullopt;
    ++count_;
    return Attempt{window};
}

void LockoutTimer::give_back(Attempt attempt) {
    if (settings_.disabled || attempt.window < 0) return;
    std::lock_guard lock(mutex_);
    // An attempt taken in window 7 and returned in window 8 must not lower the count of window 8.
    if (attempt.window == window_ && count_ > 0) --count_;
}

std::expected<std::shared_ptr<LoginManager>, std::string> LoginManager::create(Parts parts) {
    if (!parts.authenticator) return std::unexpected("a sign-in server needs its authenticator");
    if (!parts.credentials) return std::unexpected("a sign-in server needs its credentials");
    // The period is the divisor in window_now, so zero has to be refused before a timer exists.
    if (parts.lockout.period_ms <= 0)
        return std::unexpected("the failed-login lockout needs a period above zero");
    return std::shared_ptr<LoginManager>(new LoginManager(std::move(parts)));
}

LoginManager::LoginManager(Parts parts)
    : settings_(std::move(parts.settings)),
      authenticator_(std::move(parts.authenticator)),
      credentials_(std::move(parts.credentials)),
      credential_version_of_(std::move(parts.credential_version_of)),
      lockout_(parts.lockout, std::move(parts.lockout_clock)) {}

std::optional<std::string> LoginManager::current_version(std::string_view username) const {
    if (!credential_version_of_) return std::nullopt;
    return credential_version_of_(username);
}

// Two absent versions match. A token issued without a version stops matching once the user has
// one, and the reverse holds too.
bool LoginManager::version_matches(const Claims& claims) const {
    return claims.credential_version == current_version(claims.username);
}

std::expected<BrowserSessionToken, TokenError> LoginManager::issue_session_with_provider(
    std::string_view username, bool remember, std::optional<std::string> provider) {
    std::uint64_t lifetime = kSessionLifetime;
    if (remember) {
        const std::uint64_t hours = settings_.remember_me_hours;
        // Tested by division before multiplying, so a huge setting gives the longest lifetime
        // instead of wrapping to a short one. The default 720 hours give 2592000 seconds.
        lifetime = hours > std::numeric_limits<std::uint64_t>::max() / 3600
                       ? std::numeric_limits<std::uint64_t>::max()
                       : hours * 3600;
    }
    auto token = authenticator_->issue_browser_jwt(username, current_version(username),
                                                   std::move(provider), lifetime);
    if (!token) return std::unexpected(token.error());
    // Runs only after the token exists, so a failed issue is not recorded as a sign-in.
    if (auto recorded = credentials_->record_login(username); !recorded)
        spdlog::warn("Could not persist last login: {}", recorded.error());
    return BrowserSessionToken{std::move(*token), lifetime};
}

std::optional<Claims> LoginManager::verify_browser_session(std::string_view token) const {
    auto claims = authenticator_->verify_browser_jwt(token);
    if (!claims || !version_matches(*claims)) return std::nullopt;
    return std::move(*claims);
}

std::expected<DeviceTokens, TokenError> LoginManager::issue_client_tokens(
    std::string_view username, std::string_view client_id) const {
    // Read once, so both tokens carry the same version even if it changes in between.
    const auto version = current_version(username);
    const std::uint64_t lifetime = login::access_token_expiry_secs();
    std::optional<std::string> space;
    if (!settings_.token_space.empty()) space = settings_.token_space;
    auto access = authenticator_->issue_token(username, version, std::nullopt, space, lifetime);
    if (!access) return std::unexpected(access.error());
    auto refresh = authenticator_->issue_token(username, version,
                                               std::string(login::refresh_token_use(client_id)),
                                               space, kRefreshLifetime);
    if (!refresh) return std::unexpected(refresh.error());
    return DeviceTokens{std::move(*access), std::move(*refresh), lifetime};
}

std::optional<std::string> LoginManager::verify_client_refresh_token(
    std::string_view token, std::string_view client_id) const {
    auto claims = authenticator_->verify_jwt(token);
    // Access tokens are issued without a token use, so they fail this comparison and cannot serve
    // as refresh tokens.
    if (!claims || claims->token_use != login::refresh_token_use(client_id)) return std::nullopt;
    const std::string& configured = settings_.token_space;
    // The space must be present on both sides and equal, or absent on both. A token naming a space
    // is refused when none is configured.
    const bool space_ok =
        claims->space ? (!configured.empty() && *claims->space == configured) : configured.empty();
    if (!space_ok || !version_matches(*claims)) return std::nullopt;
    return std::move(claims->username);
}

namespace login {

std::uint64_t access_token_expiry_secs() {
    constexpr std::uint64_t kDefault = 31536000;
    constexpr std::uint64_t kDay = 86400;
    const char* raw = std::getenv("TW_APP_TOKEN_EXPIRY_DAYS");
    if (raw == nullptr) return kDefault;
    std::string_view text = common::ascii::trim(raw);
    // Only one sign is dropped: " +30 " gives 30 days, or 2592000 seconds, while "++30" meets a
    // non-digit and gives the default.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return kDefault;
    std::uint64_t days = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return kDefault;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // True exactly when days * 10 + digit would overflow. Such a number falls back to the
        // default, whereas one that fits but overflows as seconds gives the maximum below.
        if (days > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefault;
        days = days * 10 + digit;
    }
    if (days == 0) return kDefault;
    return days > std::numeric_limits<std::uint64_t>::max() / kDay
               ? std::numeric_limits<std::uint64_t>::max()
               : days * kDay;
}

// Issuing and verifying both take the text from here, so changing either string invalidates
// refresh tokens already handed out.
std::string_view refresh_token_use(std::string_view client_id) {
    return client_id == "tarnwick-cli" ? "refresh:tarnwick-cli" : "refresh";
}

}  // namespace login

}  // namespace tw::server::auth
