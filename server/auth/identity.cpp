/*
 * Validates profile fields by trimming first and testing afterwards, so white space at the ends
 * never causes an error. The e-mail check builds on the general one and adds a scan by code point.
 */
#include "server/auth/identity.hpp"

#include <fmt/format.h>

#include "server-common/unicode.hpp"

namespace tw::server::auth {

CleanedField clean_ident_field(std::string_view label, std::string_view value) {
    std::string_view trimmed = common::unicode::trim_white_space(value);
    if (trimmed.empty()) return std::nullopt;
    if (trimmed.find_first_of("<>\n\r") != std::string_view::npos) {
        return std::unexpected(fmt::format("{} must not contain <, > or line breaks", label));
    }
    return std::string(trimmed);
}

CleanedField clean_full_name(std::string_view value) {
    return clean_ident_field("full name", value);
}

CleanedField clean_email(std::string_view value) {
    auto cleaned = clean_ident_field("email", value);
    // An error or an absent value passes through unchanged; the double dereference below needs
    // both levels filled.
    if (!cleaned || !*cleaned) return cleaned;
    const std::string& text = **cleaned;
    for (std::size_t pos = 0; pos < text.size();) {
        // The ends are already trimmed, so this finds only inner white space, as in "a b@c".
        if (common::unicode::is_white_space(common::unicode::next_code_point(text, pos))) {
            return std::unexpected(std::string("email must not contain whitespace"));
        }
    }
    return cleaned;
}

}  // namespace tw::server::auth
