#include "server/auth/cookie.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "server-common/ascii.hpp"
#include "server-common/unicode.hpp"
#include "server/http/message.hpp"

namespace tw::server::auth::cookie {

namespace {

// Unicode word characters: alphabetic, marks, decimal digits, connector
// punctuation and join controls.
bool is_word_char(char32_t c) {
    auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL))
        return true;
    switch (u_charType(cp)) {
        case U_NON_SPACING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_CONNECTOR_PUNCTUATION:
            return true;
        default:
            return false;
    }
}

void append_scoped(std::string& out, std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t start = pos;
        char32_t c = common::unicode::next_code_point(text, pos);
        if (is_word_char(c)) {
            out.append(text.substr(start, pos - start));
        } else {
            out.push_back('_');
        }
    }
}

}  // namespace

bool is_secure_request(const http::Headers& headers) {
    auto proto = headers.get("x-forwarded-proto");
    return proto && http::is_safe_header_value(*proto) && common::ascii::iequals(*proto, "https");
}

std::string request_host(const http::Headers& headers) {
    auto host = headers.get("host");
    if (!host || !http::is_safe_header_value(*host)) return {};
    return std::string(*host);
}

std::string scoped_auth_cookie_name(std::string_view host, std::string_view prefix) {
    std::string name = "auth_";
    append_scoped(name, host);
    append_scoped(name, prefix);
    return name;
}

std::optional<std::string> cookie_value(const http::Headers& headers, std::string_view name) {
    auto header = headers.get("cookie");
    if (!header || !http::is_safe_header_value(*header)) return std::nullopt;
    std::string_view rest = *header;
    for (;;) {
        auto semi = rest.find(';');
        std::string_view piece = common::ascii::trim(rest.substr(0, semi));
        auto eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == name)
            return std::string(piece.substr(eq + 1));
        if (semi == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(semi + 1);
    }
}

std::string set_cookie_value(std::string_view name, std::string_view value,
                             const CookieSettings& settings) {
    std::string out;
    out.append(name).append("=").append(value);
    out.append("; Path=").append(settings.path);
    out.append("; SameSite=").append(settings.same_site);
    if (settings.max_age) out.append("; Max-Age=").append(std::to_string(*settings.max_age));
    if (settings.http_only) out.append("; HttpOnly");
    if (settings.secure) out.append("; Secure");
    return out;
}

}  // namespace tw::server::auth::cookie
