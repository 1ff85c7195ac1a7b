// Browser sessions of the sign-in server: the server-side record of every
// live browser sign-in, kept in memory and mirrored to one JSON file, so a
// browser token bound to a session dies at sign-out or when the session
// expires. Sign-out is guarded by a same-origin test so another site cannot
// sign a user out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server-common/types.hpp"
#include "server/auth/clock.hpp"
#include "server/http/message.hpp"

namespace tw::server::auth {

// One live sign-in. A session is live while `expires_at` is greater than now.
struct BrowserSession {
    std::string username;
    std::optional<std::string> provider;  // absent for the form sign-in
    std::uint64_t created_at = 0;
    std::uint64_t expires_at = 0;

    bool operator==(const BrowserSession&) const = default;
};

// Session id → session, in byte order of the ids.
using SessionMap = std::map<std::string, BrowserSession, std::less<>>;

// The store of live browser sessions. Every change writes the whole map to
// the session file first (atomically: a private temporary sibling, flushed,
// renamed over the file, the directory flushed) and replaces the map in
// memory only after that, so the file always holds the last change that
// succeeded.
//
// A write that fails before the rename leaves the file and the map as they
// were: the change is refused and every session stays valid. A write that
// fails after the rename (the directory flush) leaves the new file in place:
// the map adopts the change, and the failure is still reported. The store
// never becomes unusable through a failed write, so a full disk refuses new
// sign-ins without signing anybody out.
//
// A store built without a map (its file could not be read at start-up) is
// unavailable: issue and revoke fail with "browser session store
// unavailable" and expires_at finds nothing.
//
// Safe for concurrent use: one lock serialises every operation, including
// the file write, on the calling thread.
class BrowserSessions {
  public:
    static constexpr std::size_t kMaxSessions = 10000;

    // `file` is the session file; a bare file name lives in the current
    // directory.
    BrowserSessions(std::filesystem::path file, std::optional<SessionMap> initial,
                    SecondsClock clock = unix_seconds);
    BrowserSessions(const BrowserSessions&) = delete;
    BrowserSessions& operator=(const BrowserSessions&) = delete;

    // A new session of `username` until `expires_at`; its id (43 URL-safe
    // Base64 characters from 32 random bytes). Fails with "invalid browser
    // session" (empty user name, or an expiry not in the future), the random
    // source's text, "browser session store unavailable", "browser session
    // limit exceeded" (already kMaxSessions live sessions; nothing written),
    // or the write's I/O error. Expired sessions are dropped on the way.
    std::expected<std::string, common::IoError> issue(std::string_view username,
                                                      std::optional<std::string> provider,
                                                      std::uint64_t expires_at);

    // Removes the session (an unknown id is no error) and drops expired
    // ones; the file is rewritten either way. Fails with "browser session
    // store unavailable" or the write's I/O error.
    std::expected<void, common::IoError> revoke(std::string_view id);

    // The expiry of the session `id` when it exists, belongs to `username`
    // exactly and is live; nothing otherwise. Changes nothing.
    std::optional<std::uint64_t> expires_at(std::string_view id, std::string_view username) const;

    // A copy of the map; nothing when the store is unavailable.
    std::optional<SessionMap> snapshot() const;

  private:
    void prune(SessionMap& map) const;

    const std::filesystem::path file_;
    const SecondsClock clock_;
    mutable std::mutex mutex_;
    std::optional<SessionMap> map_;
};

namespace browser_sessions {

// The failure of a write of the session file, and whether the file had
// already been replaced by the new map when it happened.
struct PersistError {
    common::IoError error;
    bool file_replaced = false;
};

// The session file's text: one compact JSON object whose members are the
// ids in ascending byte order, each {"username","provider","created_at",
// "expires_at"} in that order (an absent provider is null).
std::string write_session_file(const SessionMap& map);

// Writes `map` to `file` atomically: a temporary sibling named after the
// file with its extension replaced by a random UUID and ".tmp" (mode 0600,
// created exclusively), written, flushed, renamed over the file, and the
// directory flushed so the rename is durable. A bare file name's directory
// is ".". On a failure the temporary file is removed.
std::expected<void, PersistError> persist(const std::filesystem::path& file, const SessionMap& map);

// The sessions of a session file that are live at `now`. A missing file is
// an empty map; a file that cannot be read or is not a session file fails
// with its I/O error (InvalidData naming the problem for a malformed one).
std::expected<SessionMap, common::IoError> load(const std::filesystem::path& file,
                                                std::uint64_t now);

// Whether a sign-out request may proceed: a "sec-fetch-site" header must be
// exactly "none" or "same-origin"; an "origin" header must equal the server's
// own origin (ASCII case ignored); a "referer" header must be an absolute
// URL of that origin. A request with none of the three is allowed.
bool logout_allowed(const http::Headers& headers);

}  // namespace browser_sessions

}  // namespace tw::server::auth
