/*
 * Decodes UTF-8 with ICU to trim, validate, repair and case-map text. Trimming goes through
 * next_code_point, which turns a decoding error into U+FFFD; validation and repair run U8_NEXT
 * themselves because they must see the error. Case mapping takes a detour through ICU's UTF-16
 * strings. No state is kept between calls.
 */
#include "server-common/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstring>

namespace tw::common::unicode {

bool is_white_space(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// `pos` must be below text.size() on entry, since U8_NEXT reads one byte before it looks at the
// length.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
    UChar32 c = 0;
    int32_t i = static_cast<int32_t>(pos);
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    U8_NEXT(s, i, static_cast<int32_t>(text.size()), c);
    // An invalid sequence consumes its maximal subpart, as the WHATWG
    // decoder does, and reads as U+FFFD.
    pos = static_cast<std::size_t>(i);
    // ICU signals a malformed sequence with a negative value. A genuine U+FFFD in the text gives
    // the same result, so a caller cannot tell the two apart.
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        char32_t c = next_code_point(text, next);
        if (!is_white_space(c)) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the previous code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t probe = start;
        char32_t c = next_code_point(text, probe);
        // A decode that stops short of `end` means stray continuation bytes. In "a", space, 0x80
        // the step back lands on the space, which ends one byte early; without the first test the
        // bad byte would be cut off along with it.
        if (probe != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        // Runs of ASCII are passed eight bytes at a time.
        std::uint64_t word = 0;
        if (length - i >= 8) {
            std::memcpy(&word, s + i, sizeof word);
            // The mask picks the top bit of each byte, so zero means eight ASCII bytes in either
            // byte order. Otherwise one code point is decoded and the test is repeated from there.
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string to_valid_utf8_lossy(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            // The UTF-8 bytes of U+FFFD. One replaces a whole malformed sequence, so the output
            // can outgrow the input: "a", 0xFF, "b" turns from three bytes into five.
            out += "\xEF\xBF\xBD";
        } else {
            out.append(
                text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return out;
}

std::string to_lower(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps language-specific rules out: "I" becomes "i", never the Turkish
    // dotless form.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string to_upper(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Full mapping can change the length: "ß" becomes "SS".
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace tw::common::unicode
