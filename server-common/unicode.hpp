// Unicode helpers over UTF-8 text: white space, case mapping and validation,
// with the Unicode rules (ICU), never the C locale's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tw::common::unicode {

// True for the code points of the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8_lossy(std::string_view text);

// Full Unicode lower- and upper-casing (locale-independent).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Decodes the code point at `pos` and advances `pos` past it; an invalid
// sequence yields U+FFFD and advances past its maximal subpart.
char32_t next_code_point(std::string_view text, std::size_t& pos);

}  // namespace tw::common::unicode
