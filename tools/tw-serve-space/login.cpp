/*
 * Builds the sign-in server from one directory and decides which requests pass. open_login_server
 * loads the users, then the signing secret, then the stored sessions, and the first failure ends
 * the start with an error text. Passwords go to the credentials check and user names to the
 * accounts list, while secret and sessions go into the authenticator of one LoginManager. The
 * authorizer shares that LoginManager, so tokens are checked with the same key and session store
 * that sign-in uses.
 */
#include "login.hpp"

#include <sys/random.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>

#include "server-common/crypto.hpp"
#include "server-common/strict_json.hpp"
#include "server/auth/browser_sessions.hpp"
#include "server/auth/cookie.hpp"

namespace tw::tools {

namespace {

namespace auth = server::auth;

std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + path.string());
    std::stringstream text;
    // An empty file inserts nothing and sets the fail bit of text, but str() still gives an empty
    // string, so an empty file is a success here and signing_secret has to test for it.
    text << in.rdbuf();
    return text.str();
}

// User name → password, from users.json.
class UserFile final : public auth::Credentials {
  public:
    explicit UserFile(std::map<std::string, std::string> users) : users_(std::move(users)) {}

    bool verify(std::string_view username, std::string_view password) const override {
        // The map's default ordering compares std::string keys, so the view is copied for the
        // lookup.
        auto found = users_.find(std::string(username));
        if (found == users_.end()) return false;
        const std::string& expected = found->second;
        // read_users accepts an empty password text, but such a user is listed as an account and
        // cannot sign in with a password. The size test also keeps the loop's index within both
        // strings.
        if (expected.empty() || expected.size() != password.size()) return false;
        // Compared in full whatever the first difference.
        unsigned char differ = 0;
        // Equal bytes XOR to 0 and a difference leaves bits set: 'a' (0x61) against 'c' (0x63)
        // gives 0x02, which later equal bytes cannot clear.
        for (std::size_t i = 0; i < password.size(); ++i)
            differ |= static_cast<unsigned char>(password[i] ^ expected[i]);
        return differ == 0;
    }
    // Nothing is stored about a sign-in, so this reports success.
    std::expected<void, std::string> record_login(std::string_view) const override { return {}; }

    const std::map<std::string, std::string>& users() const { return users_; }

  private:
    std::map<std::string, std::string> users_;
};

// The users of users.json as the accounts list.
class UserIdentity final : public auth::IdentityResolver {
  public:
    explicit UserIdentity(std::vector<auth::UserProfile> accounts)
        : accounts_(std::move(accounts)) {}
    // Echoes the name without looking it up in accounts_; a request without a user gives a profile
    // without a user name.
    auth::UserProfile resolve(const std::optional<std::string>& user) const override {
        return {.username = user, .full_name = std::nullopt, .email = std::nullopt};
    }
    std::optional<std::vector<auth::UserProfile>> accounts() const override { return accounts_; }

  private:
    std::vector<auth::UserProfile> accounts_;
};

// Access tokens as bearer credentials, browser tokens of live sessions as
// the auth cookie.
class SignedInAuthorizer final : public auth::RequestAuthorizer {
  public:
    explicit SignedInAuthorizer(std::shared_ptr<auth::LoginManager> login)
        : login_(std::move(login)) {}

    auth::AuthOutcome authorize(const auth::AuthRequest& request) const override {
        // An Authorization header settles the request alone: if its token is refused, the cookie
        // is not tried.
        if (auto header = request.headers.get("authorization")) {
            auto token = auth::bearer_credentials(*header);
            if (!token) return auth::AuthOutcome::denied();
            auto claims = login_->authenticator().verify_jwt(*token);
            // A token carrying token_use or session_id is not a plain access token, so it is
            // refused as a bearer credential even when its signature verifies.
            if (!claims || claims->token_use || claims->session_id)
                return auth::AuthOutcome::denied();
            return auth::AuthOutcome::granted(
                {.user = claims->username, .detail = std::nullopt, .level = std::nullopt});
        }
        // The cookie name depends on the request's host and the login manager's prefix, so it is
        // worked out per request.
        const std::string name = auth::cookie::scoped_auth_cookie_name(
            auth::cookie::request_host(request.headers), login_->cookie_prefix());
        auto token = auth::cookie::cookie_value(request.headers, name);
        if (!token) return auth::AuthOutcome::denied();
        auto claims = login_->verify_browser_session(*token);
        if (!claims) return auth::AuthOutcome::denied();
        return auth::AuthOutcome::granted(
            {.user = claims->username, .detail = std::nullopt, .level = std::nullopt});
    }

  private:
    std::shared_ptr<auth::LoginManager> login_;
};

std::expected<std::map<std::string, std::string>, std::string> read_users(
    const std::filesystem::path& path) {
    auto text = read_text(path);
    if (!text) return std::unexpected(text.error());
    auto parsed = common::json::parse_strict(*text);
    if (!parsed) return std::unexpected(path.string() + ": " + parsed.error());
    if (!parsed->is_object())
        return std::unexpected(path.string() + ": expected an object of user names and passwords");
    std::map<std::string, std::string> users;
    for (const auto& [name, password] : parsed->items()) {
        // One bad entry refuses the whole file, so the server does not start with part of its
        // users.
        if (!password.is_string() || name.empty())
            return std::unexpected(path.string() + ": user `" + name +
                                   "` needs a non-empty name and a password text");
        users.emplace(name, password.get<std::string>());
    }
    return users;
}

// The secret of earlier starts, or a new one written at mode 0600.
std::expected<std::string, std::string> signing_secret(const std::filesystem::path& path) {
    if (!std::filesystem::exists(path)) {
        common::crypto::Key key{};
        std::size_t filled = 0;
        // getrandom may return fewer bytes than asked: if 20 of 32 arrive, the next call asks for
        // 12 at offset 20. A call interrupted by a signal is repeated.
        while (filled < key.size()) {
            const ssize_t n = ::getrandom(key.data() + filled, key.size() - filled, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected("random source failed");
            filled += static_cast<std::size_t>(n);
        }
        auto written = common::crypto::write_private(path, key);
        // AlreadyExists means the file appeared after the exists check; its content is then used
        // in place of the key made here.
        if (!written && written.error().kind != common::IoErrorKind::AlreadyExists)
            return std::unexpected("cannot write " + path.string() + ": " + written.error().text);
    }
    // Read back even after a fresh write, so the key in use is the one on disk that later starts
    // will load.
    auto secret = read_text(path);
    if (secret && secret->empty()) return std::unexpected(path.string() + " is empty");
    return secret;
}

}  // namespace

std::expected<LoginServer, std::string> open_login_server(const std::filesystem::path& dir) {
    auto users = read_users(dir / "users.json");
    if (!users) return std::unexpected(users.error());
    auto secret = signing_secret(dir / "secret");
    if (!secret) return std::unexpected(secret.error());
    const std::filesystem::path sessions_file = dir / "sessions.json";
    auto sessions = auth::browser_sessions::load(sessions_file, auth::unix_seconds());
    if (!sessions)
        return std::unexpected("cannot read " + sessions_file.string() + ": " +
                               sessions.error().text);

    std::vector<auth::UserProfile> accounts;
    // Names are copied before the map is moved into UserFile below; the other way round the
    // accounts list could come out empty.
    for (const auto& [name, password] : *users)
        accounts.push_back({.username = name, .full_name = std::nullopt, .email = std::nullopt});
    auto credentials = std::make_shared<UserFile>(std::move(*users));

    auth::LoginManager::Parts parts;
    parts.authenticator = std::make_shared<auth::Authenticator>(
        std::move(*secret), "",
        std::make_shared<auth::BrowserSessions>(sessions_file, std::move(*sessions)));
    parts.credentials = credentials;
    // Ten failures within 300,000 ms, which is five minutes.
    parts.lockout.limit = kLockoutLimit;
    parts.lockout.period_ms = kLockoutPeriodMs;
    auto login = auth::LoginManager::create(std::move(parts));
    if (!login) return std::unexpected(login.error());
    return LoginServer{
        .login = *login,
        .authorizer = std::make_shared<SignedInAuthorizer>(*login),
        .identity = std::make_shared<UserIdentity>(std::move(accounts)),
    };
}

}  // namespace tw::tools
