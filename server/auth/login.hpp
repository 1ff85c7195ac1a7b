// The centre of the sign-in server: the LoginManager holds the sign-in
// settings, the token authenticator, the credential component and the
// failed-login lockout, and turns a verified user into a browser session
// token or into the access and refresh tokens of the OAuth clients. A space
// server holding one (ServerState::login) has its sign-in endpoints switched
// on.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/auth/clock.hpp"
#include "server/auth/codes.hpp"
#include "server/auth/device_store.hpp"
#include "server/auth/tokens.hpp"

namespace tw::server::auth {

// Checks passwords and records sign-ins. Shared by all request tasks and
// called on them, possibly from several threads at once: implementations
// must be safe for that.
class Credentials {
  public:
    virtual ~Credentials() = default;

    // Whether the pair is accepted; names and passwords are compared exactly
    // as sent.
    virtual bool verify(std::string_view username, std::string_view password) const = 0;
    // Records a successful sign-in; the failure text is only logged.
    virtual std::expected<void, std::string> record_login(std::string_view username) const = 0;
};

// A user's current credential version, or nothing. Tokens carry the version
// they were issued under; a change of version invalidates them.
using CredentialVersionOf = std::function<std::optional<std::string>(std::string_view username)>;

// Failed form sign-ins counted in fixed windows aligned to the Unix epoch:
// once the count of the current window reaches the limit, every form sign-in
// is refused until the next window begins. One counter for all users.
//
// A sign-in takes an attempt before its password is checked and gives it
// back when the password was right, so at most `limit` password checks can
// fail in one window, however many requests arrive at once.
//
// Safe for concurrent use; the lock is held only for a few steps.
class LockoutTimer {
  public:
    struct Settings {
        std::int64_t period_ms = 60'000;  // window length, above 0
        std::uint32_t limit = 10;         // failures per window before sign-in is refused
        bool disabled = false;            // nothing counted, nothing locked
    };

    // A counted attempt of the window `window` (-1: nothing was counted).
    struct Attempt {
        std::int64_t window = -1;
    };

    explicit LockoutTimer(Settings settings, MillisClock clock = unix_millis);

    // Whether form sign-in is locked now.
    bool is_locked();
    // Counts one failed form sign-in (saturating).
    void add_count();

    // Counts an attempt when sign-in is not locked; nothing when it is.
    std::optional<Attempt> try_attempt();
    // Takes back an attempt that turned out right; an attempt of a window
    // that has ended is already forgotten.
    void give_back(Attempt attempt);

  private:
    std::int64_t window_now() const;

    const Settings settings_;
    const MillisClock clock_;
    std::mutex mutex_;
    std::int64_t window_ = -1;
    std::uint32_t count_ = 0;
};

// The settings of a sign-in server.
struct LoginSettings {
    // Path prefix of the space on its server: the sign-in page gets it, the
    // default target after sign-in is host_prefix + "/", sign-out leads to
    // host_prefix + "/.auth".
    std::string host_prefix;
    // Path prefix of the auth cookies: their Path is cookie_prefix + "/" and
    // it ends their name.
    std::string cookie_prefix;
    // Written as "space" into client tokens; empty: no "space" claim.
    std::string token_space;
    // Browser-session lifetime with remember-me.
    std::uint64_t remember_me_hours = 720;
};

// The result of issuing client tokens.
struct DeviceTokens {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_in = 0;  // the access token's lifetime in seconds
};

// A browser token and its lifetime (the auth cookie's Max-Age).
struct BrowserSessionToken {
    std::string token;
    std::uint64_t lifetime = 0;
};

class LoginManager {
  public:
    // Browser-session lifetime without remember-me: 7 days.
    static constexpr std::uint64_t kSessionLifetime = 604800;
    // Refresh-token lifetime: 730 days.
    static constexpr std::uint64_t kRefreshLifetime = 63072000;

    // What a sign-in server is built from.
    struct Parts {
        LoginSettings settings;
        std::shared_ptr<const Authenticator> authenticator;
        std::shared_ptr<const Credentials> credentials;
        CredentialVersionOf credential_version_of;  // may be empty
        LockoutTimer::Settings lockout;
        MillisClock lockout_clock = unix_millis;
    };

    // Fails with a text naming the problem: no authenticator, no credential
    // component, or a lockout period that is not above zero.
    static std::expected<std::shared_ptr<LoginManager>, std::string> create(Parts parts);

    const LoginSettings& settings() const { return settings_; }
    const std::string& host_prefix() const { return settings_.host_prefix; }
    const std::string& cookie_prefix() const { return settings_.cookie_prefix; }
    const Authenticator& authenticator() const { return *authenticator_; }
    const Credentials& credentials() const { return *credentials_; }
    LockoutTimer& lockout() { return lockout_; }
    // The one-time codes of the authorisation-code grant and the attempts of
    // the device grant; both live in memory only and lock themselves.
    AuthCodeStore& codes() { return codes_; }
    DeviceStore& devices() { return devices_; }

    // A browser token for a user whose password was accepted: 7 days, or
    // remember_me_hours with remember-me. A failed record_login is logged
    // ("Could not persist last login: {}") and otherwise ignored.
    std::expected<BrowserSessionToken, TokenError> issue_session_with_provider(
        std::string_view username, bool remember, std::optional<std::string> provider);

    // The claims of a valid browser token of the user's current credential
    // version; nothing for any failure.
    std::optional<Claims> verify_browser_session(std::string_view token) const;

    // An access token (login::access_token_expiry_secs) and a refresh token
    // (730 days, "token_use" "refresh:tarnwick-cli" for that client, else
    // "refresh"), both with the configured space.
    std::expected<DeviceTokens, TokenError> issue_client_tokens(std::string_view username,
                                                                std::string_view client_id) const;

    // The user name of a valid refresh token of this server for `client_id`,
    // its configured space and the user's current credential version.
    std::optional<std::string> verify_client_refresh_token(std::string_view token,
                                                           std::string_view client_id) const;

  private:
    explicit LoginManager(Parts parts);

    std::optional<std::string> current_version(std::string_view username) const;
    bool version_matches(const Claims& claims) const;

    const LoginSettings settings_;
    const std::shared_ptr<const Authenticator> authenticator_;
    const std::shared_ptr<const Credentials> credentials_;
    const CredentialVersionOf credential_version_of_;
    LockoutTimer lockout_;
    AuthCodeStore codes_;
    DeviceStore devices_;
};

namespace login {

// The access-token lifetime: TW_APP_TOKEN_EXPIRY_DAYS days (a positive
// decimal number, white space around and one leading '+' allowed), else 365
// days. Read at every call.
std::uint64_t access_token_expiry_secs();

// The "token_use" of refresh tokens for `client_id`.
std::string_view refresh_token_use(std::string_view client_id);

}  // namespace login

}  // namespace tw::server::auth
