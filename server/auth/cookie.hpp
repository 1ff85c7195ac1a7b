// Cookies of the sign-in server: the scoped name of the auth cookie, reading
// a cookie from a request, writing a Set-Cookie value, and whether a request
// arrived over HTTPS.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/message.hpp"

namespace tw::server::auth::cookie {

// True exactly when the first "x-forwarded-proto" header is valid header text
// of exactly five characters equal to "https" without regard to ASCII case.
// No trimming: a list such as "https, http" is false.
bool is_secure_request(const http::Headers& headers);

// The Host header's value when it holds only printable ASCII (space to '~')
// and tabs, else the empty text.
std::string request_host(const http::Headers& headers);

// "auth_" followed by the host and then the path prefix, with every
// character that is not a Unicode word character replaced by one '_'.
std::string scoped_auth_cookie_name(std::string_view host, std::string_view prefix);

// One piece of a "cookie" header: the trimmed piece split at its first '='.
struct CookiePiece {
    std::string_view name;
    std::string_view value;  // as sent, without unquoting or decoding
};

// The first piece of the first "cookie" header for which `matches(name)`
// holds. The header is split at every ';', each piece trimmed of ASCII white
// space, and pieces without '=' are skipped. Nothing when no piece matches or
// the header is not printable text. The pieces refer into `headers`.
std::optional<CookiePiece> find_cookie(const http::Headers& headers,
                                       const std::function<bool(std::string_view)>& matches);

// The value of the first piece whose name equals `name` exactly (find_cookie).
std::optional<std::string> cookie_value(const http::Headers& headers, std::string_view name);

// Attributes of one Set-Cookie value.
struct CookieSettings {
    std::optional<std::int64_t> max_age{};
    std::string path;
    std::string same_site;
    bool http_only = false;
    bool secure = false;
};

// "{name}={value}; Path={path}; SameSite={same_site}" then, when set,
// "; Max-Age={n}", "; HttpOnly", "; Secure". Name and value are written as
// given.
std::string set_cookie_value(std::string_view name, std::string_view value,
                             const CookieSettings& settings);

}  // namespace tw::server::auth::cookie
