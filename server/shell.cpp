/*
 * Builds the shell settings from optional text values and checks commands against them. The
 * whitelist is parsed whether or not the shell is enabled, and allows() looks at the whitelist
 * alone, so its answer says nothing about `enabled`.
 */
#include "server/shell.hpp"

#include <algorithm>

#include "server-common/unicode.hpp"

namespace tw::server {

namespace {

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

std::vector<std::string> split_white_space(std::string_view text) {
    std::vector<std::string> pieces;
    std::string current;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = common::unicode::next_code_point(text, pos);
        if (common::unicode::is_white_space(c)) {
            if (!current.empty()) pieces.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before it collects
            // the next piece.
            current.clear();
        } else {
            current.append(text.substr(start, pos - start));
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

}  // namespace

ShellConfig ShellConfig::parse(const std::optional<std::string>& backend,
                               const std::optional<std::string>& whitelist, bool read_only) {
    ShellConfig config;
    // Read-only leaves `enabled` at its default whatever the backend is. Otherwise a missing
    // backend or " Local " enables the shell, while an empty string does not.
    if (!read_only) {
        config.enabled = !backend || equals_ascii_case_insensitive(
                                         common::unicode::trim_white_space(*backend), "local");
    }
    if (whitelist) config.whitelist = split_white_space(*whitelist);
    return config;
}

// An empty whitelist allows every command. Otherwise an entry must equal the whole command, case
// included: `git` does not admit `git status`.
bool ShellConfig::allows(std::string_view command) const {
    return whitelist.empty() || std::ranges::find(whitelist, command) != whitelist.end();
}

}  // namespace tw::server
