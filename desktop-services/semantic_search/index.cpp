#include "desktop-services/semantic_search/index.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "server-common/unicode.hpp"

namespace tw::desktop::semantic_search::index {

namespace {

namespace unicode = common::unicode;

// UTF-16 code units of one code point: two outside the Basic Multilingual Plane.
std::uint64_t utf16_units(char32_t c) { return c >= 0x10000 ? 2 : 1; }

std::uint64_t utf16_units(std::string_view text) {
    std::uint64_t units = 0;
    for (std::size_t at = 0; at < text.size();)
        units += utf16_units(unicode::next_code_point(text, at));
    return units;
}

// The first `limit` characters of the text.
std::string_view first_chars(std::string_view text, std::size_t limit) {
    std::size_t at = 0;
    for (std::size_t chars = 0; chars < limit && at < text.size(); ++chars)
        unicode::next_code_point(text, at);
    return text.substr(0, at);
}

// The heading of a line (its terminating line feed included), or nullopt
// when the line is not a heading line: after any leading white space, one to
// six '#' and then a space.
std::optional<std::string_view> heading_of(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size()) {
        std::size_t next = at;
        if (!unicode::is_white_space(unicode::next_code_point(line, next))) break;
        at = next;
    }
    const std::size_t marks_start = at;
    while (at < line.size() && line[at] == '#') ++at;
    const std::size_t marks = at - marks_start;
    if (marks < 1 || marks > 6 || at >= line.size() || line[at] != ' ') return std::nullopt;
    return first_chars(unicode::trim_white_space(line.substr(at)), kMaxHeadingChars);
}

// append_chunks with the UTF-16 position of `start` already known, so that
// cutting a page stays one pass however many sections it has.
void append_windows(std::string_view text, std::size_t start, std::size_t end, std::uint64_t pos,
                    std::string_view heading, std::vector<Chunk>& out) {
    std::size_t window = start;
    while (window < end) {
        std::size_t at = window;
        std::size_t solid_end = window;  // just after the last character that is not white space
        std::uint64_t units = 0;
        for (std::size_t chars = 0; chars < kMaxPassageChars && at < end; ++chars) {
            const char32_t c = unicode::next_code_point(text, at);
            units += utf16_units(c);
            if (!unicode::is_white_space(c)) solid_end = at;
        }
        if (solid_end > window) {
            out.push_back(Chunk{.heading = std::string(heading),
                                .text = std::string(text.substr(window, solid_end - window)),
                                .vector = {},
                                .pos = pos});
        }
        // Windows follow each other without gap or overlap.
        pos += units;
        window = at;
    }
}

std::string lowercase(std::string_view word) {
    const bool ascii = std::all_of(word.begin(), word.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) return unicode::to_lower(word);
    std::string out(word);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

bool is_word_char(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const auto uc = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
    const auto category = u_charType(uc);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
           category == U_OTHER_NUMBER;
}

std::vector<Chunk> chunk(std::string_view text) {
    std::vector<Chunk> out;
    std::string heading;
    std::size_t section = 0;
    std::uint64_t section_units = 0;  // UTF-16 position of the section's start
    for (std::size_t line = 0; line < text.size();) {
        const std::size_t feed = text.find('\n', line);
        const std::size_t line_end = feed == std::string_view::npos ? text.size() : feed + 1;
        if (const auto title = heading_of(text.substr(line, line_end - line))) {
            // A heading line opens its own section; one on the first line of
            // the page leaves no empty section before it.
            if (line > section) {
                append_windows(text, section, line, section_units, heading, out);
                section_units += utf16_units(text.substr(section, line - section));
                section = line;
            }
            heading.assign(*title);
        }
        line = line_end;
    }
    if (section < text.size())
        append_windows(text, section, text.size(), section_units, heading, out);
    return out;
}

void append_chunks(std::string_view text, std::size_t start, std::size_t end,
                   std::string_view heading, std::vector<Chunk>& out) {
    append_windows(text, start, end, utf16_units(text.substr(0, start)), heading, out);
}

std::vector<std::string> terms(std::string_view text) {
    std::vector<std::string> words;
    std::size_t word_start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t char_start = at;
        const char32_t c = unicode::next_code_point(text, at);
        if (is_word_char(c)) continue;
        if (char_start > word_start)
            words.push_back(lowercase(text.substr(word_start, char_start - word_start)));
        word_start = at;
    }
    if (text.size() > word_start) words.push_back(lowercase(text.substr(word_start)));
    return words;
}

void keep_only(Index& index, const std::set<std::string, std::less<>>& eligible) {
    std::erase_if(index.pages, [&](const auto& entry) { return !eligible.contains(entry.first); });
}

}  // namespace tw::desktop::semantic_search::index
