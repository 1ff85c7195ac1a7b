#include "server/auth/browser_sessions.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <optional>
#include <string>

#include "server/auth/middleware.hpp"

namespace tw::server::auth::browser_sessions {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

std::string lowered(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), ascii_lower);
    return out;
}

// The serialised origin of an absolute URL ("scheme://host[:port]", the port
// only when it is not the scheme's default); nothing for a URL that does not
// parse or whose origin is opaque.
std::optional<std::string> url_origin(std::string_view text) {
    auto url = boost::urls::parse_absolute_uri(text);
    if (!url || !url->has_authority()) return std::nullopt;
    std::string scheme = lowered(url->scheme());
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
    std::string host = lowered(url->encoded_host());
    if (host.empty()) return std::nullopt;
    std::string origin = scheme + "://" + host;
    if (url->has_port() && !url->port().empty()) {
        std::string port(url->port());
        port.erase(0, std::min(port.find_first_not_of('0'), port.size() - 1));
        if (port != default_port) origin += ":" + port;
    }
    return origin;
}

}  // namespace

bool logout_allowed(const http::Headers& headers) {
    if (auto site = headers.get("sec-fetch-site")) {
        if (site->empty() || !http::is_safe_header_value(*site)) return false;
        if (*site != "none" && *site != "same-origin") return false;
    }
    const std::string own = own_origin(headers);
    if (auto origin = headers.get("origin")) {
        if (!http::is_safe_header_value(*origin) || !iequals_ascii(*origin, own)) return false;
    }
    if (auto referer = headers.get("referer")) {
        if (!http::is_safe_header_value(*referer)) return false;
        auto origin = url_origin(*referer);
        if (!origin || !iequals_ascii(*origin, own)) return false;
    }
    return true;
}

}  // namespace tw::server::auth::browser_sessions
