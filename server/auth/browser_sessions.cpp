/*
 * Keeps browser sessions in a map mirrored to a JSON file, and decides whether a sign-out request
 * comes from the server's own origin. A change copies the map under the lock, prunes and edits the
 * copy, hands it to persist, and swaps it in only once the file has been replaced. Lookups take
 * the same lock but never write. load reads back the members that write_session_file writes and
 * yields a map of the type the constructor takes. logout_allowed stands apart from the store and
 * works on request headers alone.
 */
#include "server/auth/browser_sessions.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "server-common/ascii.hpp"
#include "server-common/crypto.hpp"
#include "server-common/fd.hpp"
#include "server-common/strict_json.hpp"
#include "server/auth/middleware.hpp"

namespace tw::server::auth {

namespace {

using common::IoError;
using common::IoErrorKind;
using Json = common::json::Json;

// Wraps a failure that has no errno behind it; failed system calls go through IoError::from_errno
// instead.
IoError session_error(std::string text) {
    return IoError::custom(IoErrorKind::Other, std::move(text));
}

// `count` bytes of the operating system's random source, or its failure text.
std::expected<std::string, std::string> random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    // RAND_bytes returns 1 only on success, so 0 and -1 both count as failure. The count must fit
    // an int; the callers here ask for 16 and 32.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        std::array<char, 256> text{};
        ERR_error_string_n(ERR_get_error(), text.data(), text.size());
        return std::unexpected(std::string("random source failed: ") + text.data());
    }
    return bytes;
}

// A random UUID (version 4), lowercase and hyphenated.
std::expected<std::string, std::string> random_uuid() {
    auto bytes = random_bytes(16);
    if (!bytes) return std::unexpected(bytes.error());
    auto& b = *bytes;
    // Version digit: the low four bits stay random and the high four become 4, so 0xAB turns into
    // 0x4B.
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
    // Variant bits: the top two bits become 10, so 0xFF turns into 0xBF and the digit is 8, 9, a
    // or b.
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        // The cast matters: where char is signed, a byte of 0x80 or more would give a negative
        // index into kHex.
        out += kHex[static_cast<unsigned char>(b[i]) >> 4];
        out += kHex[static_cast<unsigned char>(b[i]) & 0x0F];
    }
    return out;
}

}  // namespace

// Does no I/O. A missing map is never filled in later, because issue and revoke return before they
// reach an assignment to map_.
BrowserSessions::BrowserSessions(std::filesystem::path file, std::optional<SessionMap> initial,
                                 SecondsClock clock)
    : file_(std::move(file)), clock_(std::move(clock)), map_(std::move(initial)) {}

// Runs on the caller's copy, so expired sessions leave map_ only together with a change that
// reached the file. The boundary is inclusive: a session expiring at 100 is kept at 99 and dropped
// at 100.
void BrowserSessions::prune(SessionMap& map) const {
    std::erase_if(map, [this](const auto& entry) { return entry.second.expires_at <= clock_(); });
}

std::expected<std::string, IoError> BrowserSessions::issue(std::string_view username,
                                                           std::optional<std::string> provider,
                                                           std::uint64_t expires_at) {
    // One reading serves both the check and created_at, so a stored session always has created_at
    // below expires_at.
    const std::uint64_t now = clock_();
    if (username.empty() || expires_at <= now)
        return std::unexpected(session_error("invalid browser session"));
    // Drawn before the lock is taken, so other callers do not wait for the random source.
    auto bytes = random_bytes(32);
    if (!bytes) return std::unexpected(session_error(bytes.error()));
    std::string id = common::crypto::base64url_encode(*bytes);

    std::lock_guard lock(mutex_);
    if (!map_) return std::unexpected(session_error("browser session store unavailable"));
    // Work on a copy: every early return below leaves map_ as it was.
    SessionMap next = *map_;
    prune(next);
    // Tested after pruning, so expired sessions do not use up the limit. With 9999 live sessions
    // one more is accepted; with 10000 it is refused.
    if (next.size() >= kMaxSessions)
        return std::unexpected(session_error("browser session limit exceeded"));
    next.insert_or_assign(id, BrowserSession{.username = std::string(username),
                                             .provider = std::move(provider),
                                             .created_at = now,
                                             .expires_at = expires_at});
    auto written = browser_sessions::persist(file_, next);
    if (!written) {
        // The file already holds the new map, so memory must follow it; otherwise the next change
        // would start from the old map and write this one out of the file.
        if (written.error().file_replaced) map_ = std::move(next);
        return std::unexpected(written.error().error);
    }
    map_ = std::move(next);
    return id;
}

std::expected<void, IoError> BrowserSessions::revoke(std::string_view id) {
    std::lock_guard lock(mutex_);
    if (!map_) return std::unexpected(session_error("browser session store unavailable"));
    SessionMap next = *map_;
    prune(next);
    // The string_view can be looked up without building a string because SessionMap's std::less<>
    // comparator is transparent.
    if (auto found = next.find(id); found != next.end()) next.erase(found);
    auto written = browser_sessions::persist(file_, next);
    if (!written) {
        // As in issue, memory follows the replaced file, so the session stays revoked although an
        // error is returned.
        if (written.error().file_replaced) map_ = std::move(next);
        return std::unexpected(written.error().error);
    }
    map_ = std::move(next);
    return {};
}

std::optional<std::uint64_t> BrowserSessions::expires_at(std::string_view id,
                                                         std::string_view username) const {
    std::lock_guard lock(mutex_);
    if (!map_) return std::nullopt;
    auto found = map_->find(id);
    // An unknown id and another user's session give the same answer, so the caller cannot tell
    // them apart.
    if (found == map_->end() || found->second.username != username) return std::nullopt;
    // Expired entries stay in the map until the next issue or revoke succeeds, so liveness has to
    // be tested here as well.
    if (found->second.expires_at <= clock_()) return std::nullopt;
    return found->second.expires_at;
}

// The copy may still contain expired sessions, since nothing is pruned here.
std::optional<SessionMap> BrowserSessions::snapshot() const {
    std::lock_guard lock(mutex_);
    return map_;
}

namespace browser_sessions {

std::string write_session_file(const SessionMap& map) {
    Json out = Json::object();
    for (const auto& [id, session] : map) {
        Json entry;
        entry["username"] = session.username;
        // Written as an explicit null rather than left out, so each entry has the same four
        // members.
        entry["provider"] = session.provider ? Json(*session.provider) : Json(nullptr);
        entry["created_at"] = session.created_at;
        entry["expires_at"] = session.expires_at;
        out[id] = std::move(entry);
    }
    return common::json::to_compact(out);
}

std::expected<void, PersistError> persist(const std::filesystem::path& file,
                                          const SessionMap& map) {
    const std::string text = write_session_file(map);
    auto uuid = random_uuid();
    // file_replaced keeps its default of false here and in every failure before the rename, which
    // tells issue and revoke to keep the old map.
    if (!uuid) return std::unexpected(PersistError{session_error(uuid.error())});
    // Staying in the same directory keeps the rename within one file system, where it is atomic.
    // For "sessions.json" the name is "sessions.<uuid>.tmp".
    std::filesystem::path temp = file;
    temp.replace_extension(*uuid + ".tmp");

    // Takes the error code by value, so errno is read before unlink can overwrite it.
    auto failed = [&](int code) {
        ::unlink(temp.c_str());
        return std::unexpected(PersistError{IoError::from_errno(code)});
    };
    {
        common::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        // Returns without unlinking: this call created nothing, and a file already there under
        // that name belongs to someone else.
        if (!fd.valid()) return std::unexpected(PersistError{IoError::from_errno(errno)});
        if (int code = common::write_all(fd.get(), text); code != 0) return failed(code);
        // The contents must reach the disk before the rename; otherwise a crash could leave the
        // session file's name on incomplete data.
        if (::fsync(fd.get()) != 0) return failed(errno);
        // Closed explicitly so that an error reported by close still stops the rename.
        if (int code = fd.close_now(); code != 0) return failed(code);
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) return failed(errno);

    // From here on the file holds the new map.
    std::filesystem::path directory = file.parent_path();
    // The parent path of a bare "sessions.json" is empty, and opening an empty path fails.
    if (directory.empty()) directory = ".";
    common::UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The true marks the file as replaced. There is no temporary file left to remove, since the
    // rename consumed it.
    if (!dir.valid() || ::fsync(dir.get()) != 0)
        return std::unexpected(PersistError{IoError::from_errno(errno), true});
    return {};
}

std::expected<SessionMap, IoError> load(const std::filesystem::path& file, std::uint64_t now) {
    std::string text;
    {
        common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
            // No file yet means no sessions, which keeps the store available on a first start.
            if (errno == ENOENT) return SessionMap{};
            return std::unexpected(IoError::from_errno(errno));
        }
        std::array<char, 65536> buffer{};
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            // A read interrupted by a signal is retried, not treated as a failure.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(IoError::from_errno(errno));
            if (n == 0) break;
            text.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }
    auto invalid = [](std::string why) {
        return std::unexpected(IoError::custom(IoErrorKind::InvalidData, std::move(why)));
    };
    auto parsed = common::json::parse_strict(text);
    if (!parsed) return invalid(parsed.error());
    if (!parsed->is_object()) return invalid("the session file is not a JSON object");
    SessionMap map;
    for (const auto& [id, value] : parsed->items()) {
        // One malformed entry rejects the whole file; no partial map is returned.
        if (!value.is_object()) return invalid("session `" + id + "` is not an object");
        auto username = common::json::get_string(value, "username");
        auto provider = common::json::optional_string(value, "provider");
        auto created = common::json::get_u64(value, "created_at");
        auto expires = common::json::get_u64(value, "expires_at");
        if (!username) return invalid(username.error());
        if (!provider) return invalid(provider.error());
        if (!created) return invalid(created.error());
        if (!expires) return invalid(expires.error());
        // Comes after the member checks, so even an expired entry must be well formed. The
        // boundary matches prune: an expiry equal to now is dropped.
        if (*expires <= now) continue;
        map.emplace(id,
                    BrowserSession{std::move(*username), std::move(*provider), *created, *expires});
    }
    return map;
}

namespace {

// The serialised origin of an absolute URL ("scheme://host[:port]", the port
// only when it is not the scheme's default); nothing for a URL that does not
// parse or whose origin is opaque.
std::optional<std::string> url_origin(std::string_view text) {
    // The absolute-URI grammar has no fragment, so text with a "#" part yields nothing.
    auto url = boost::urls::parse_absolute_uri(text);
    if (!url || !url->has_authority()) return std::nullopt;
    std::string scheme = common::ascii::to_lower(url->scheme());
    std::optional<std::string> default_port;
    if (scheme == "http" || scheme == "ws") {
        default_port = "80";
    } else if (scheme == "https" || scheme == "wss") {
        default_port = "443";
    } else if (scheme == "ftp") {
        default_port = "21";
    } else {
        return std::nullopt;
    }
    std::string host = common::ascii::to_lower(url->encoded_host());
    if (host.empty()) return std::nullopt;
    std::string origin = scheme + "://" + host;
    if (url->has_port() && !url->port().empty()) {
        std::string port(url->port());
        // Strips leading zeros but keeps the last digit: "0443" becomes "443", and "000" becomes
        // "0" because the search finds nothing and size() - 1 wins.
        port.erase(0, std::min(port.find_first_not_of('0'), port.size() - 1));
        if (port != default_port) origin += ":" + port;
    }
    return origin;
}

}  // namespace

// Each header is tested only when present, and every one present must pass.
bool logout_allowed(const http::Headers& headers) {
    if (auto site = headers.get("sec-fetch-site")) {
        if (site->empty() || !http::is_safe_header_value(*site)) return false;
        // Compared case-sensitively; "same-site" is refused too, so a sibling subdomain cannot
        // trigger a sign-out.
        if (*site != "none" && *site != "same-origin") return false;
    }
    const std::string own = own_origin(headers);
    if (auto origin = headers.get("origin")) {
        if (!http::is_safe_header_value(*origin) || !common::ascii::iequals(*origin, own))
            return false;
    }
    if (auto referer = headers.get("referer")) {
        if (!http::is_safe_header_value(*referer)) return false;
        auto origin = url_origin(*referer);
        if (!origin || !common::ascii::iequals(*origin, own)) return false;
    }
    return true;
}

}  // namespace browser_sessions

}  // namespace tw::server::auth
