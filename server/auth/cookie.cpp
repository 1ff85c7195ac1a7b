/*
 * Finds cookies in a request's Cookie header, derives an auth cookie name from host and prefix,
 * and formats Set-Cookie values. find_cookie does the parsing and leaves the choice of name to a
 * predicate; cookie_value is its exact-name form. The functions keep no state.
 */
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
        // next_code_point advances pos, so start to pos spans the whole UTF-8 sequence and a
        // replaced character gives one underscore, however many bytes it had.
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

// A missing header counts as not secure.
bool is_secure_request(const http::Headers& headers) {
    auto proto = http::text_header(headers, "x-forwarded-proto");
    return proto && common::ascii::iequals(*proto, "https");
}

std::string request_host(const http::Headers& headers) {
    return std::string(http::text_header(headers, "host").value_or(""));
}

// Host "example.com:8443" with prefix "/app" gives "auth_example_com_8443_app"; the underscore
// before "app" comes from the slash, not from a separator added here.
std::string scoped_auth_cookie_name(std::string_view host, std::string_view prefix) {
    std::string name = "auth_";
    append_scoped(name, host);
    append_scoped(name, prefix);
    return name;
}

std::optional<CookiePiece> find_cookie(const http::Headers& headers,
                                       const std::function<bool(std::string_view)>& matches) {
    auto header = http::text_header(headers, "cookie");
    if (!header) return std::nullopt;
    std::string_view rest = *header;
    for (;;) {
        auto semi = rest.find(';');
        // For the last piece semi is npos, and substr then runs to the end of the text.
        std::string_view piece = common::ascii::trim(rest.substr(0, semi));
        auto eq = piece.find('=');
        // Splits at the first "=", so "a=b=c" has the value "b=c". Pieces without "=" are skipped,
        // and the first match wins when a name is repeated.
        if (eq != std::string_view::npos && matches(piece.substr(0, eq)))
            return CookiePiece{piece.substr(0, eq), piece.substr(eq + 1)};
        // Tested after the piece was examined, so the last one is not missed.
        if (semi == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(semi + 1);
    }
}

std::optional<std::string> cookie_value(const http::Headers& headers, std::string_view name) {
    auto piece = find_cookie(headers, [name](std::string_view piece) { return piece == name; });
    if (!piece) return std::nullopt;
    return std::string(piece->value);
}

// Name, value and path are written as given, without quoting or escaping, so they must already be
// valid cookie text.
std::string set_cookie_value(std::string_view name, std::string_view value,
                             const CookieSettings& settings) {
    std::string out;
    out.append(name).append("=").append(value);
    out.append("; Path=").append(settings.path);
    out.append("; SameSite=").append(settings.same_site);
    // Without Max-Age the browser treats it as a session cookie.
    if (settings.max_age) out.append("; Max-Age=").append(std::to_string(*settings.max_age));
    if (settings.http_only) out.append("; HttpOnly");
    if (settings.secure) out.append("; Secure");
    return out;
}

}  // namespace tw::server::auth::cookie
