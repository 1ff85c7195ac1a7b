#include "server/auth/browser_sessions.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <optional>
#include <string>

#include "server-common/ascii.hpp"
#include "server/auth/middleware.hpp"

namespace tw::server::auth::browser_sessions {

namespace {

// The serialised origin of an absolute URL ("scheme://host[:port]", the port
// only when it is not the scheme's default); nothing for a URL that does not
// parse or whose origin is opaque.
std::optional<std::string> url_origin(std::string_view text) {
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

}  // namespace tw::server::auth::browser_sessions
