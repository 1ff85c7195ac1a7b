#include "server-common/json_writer.hpp"

#include <unicode/utf8.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "server-common/strict_json.hpp"
#include "server-common/unicode.hpp"

namespace tw::common::json {

void JsonWriter::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_value_.empty()) {
        if (has_value_.back()) out_.push_back(',');
        has_value_.back() = true;
    }
}

void JsonWriter::begin_array() {
    separate();
    out_.push_back('[');
    has_value_.push_back(false);
}

void JsonWriter::end_array() {
    out_.push_back(']');
    has_value_.pop_back();
}

void JsonWriter::begin_object() {
    separate();
    out_.push_back('{');
    has_value_.push_back(false);
}

void JsonWriter::end_object() {
    out_.push_back('}');
    has_value_.pop_back();
}

void JsonWriter::key(std::string_view name) {
    separate();
    append_string(name);
    out_.push_back(':');
    after_key_ = true;
}

void JsonWriter::string(std::string_view value) {
    separate();
    append_string(value);
}

void JsonWriter::integer(std::int64_t value) {
    separate();
    append_number(value);
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
    separate();
    append_number(value);
}

void JsonWriter::boolean(bool value) {
    separate();
    out_.append(value ? "true" : "false");
}

template <class Number>
void JsonWriter::append_number(Number value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;
    out_.append(digits, end);
}

namespace {

// A word's first byte in memory is its lowest.
static_assert(std::endian::native == std::endian::little);

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
constexpr std::uint64_t kLowBits = 0x7f7f7f7f7f7f7f7full;

// The high bit of each byte of `word` that is zero, and no other bit. Exact:
// no carry crosses from one byte into the next.
constexpr std::uint64_t zero_bytes(std::uint64_t word) {
    return ~(((word & kLowBits) + kLowBits) | word) & kHighBits;
}

// The high bit of each byte of `word` that is not copied into a JSON string
// as it is: a control character, '"', '\\', or a byte of a multi-byte
// sequence (which is checked for valid UTF-8).
constexpr std::uint64_t needing_care(std::uint64_t word) {
    const std::uint64_t control = ~(((word & kLowBits) + kOnes * (0x80 - 0x20)) | word) & kHighBits;
    return (word & kHighBits) | control | zero_bytes(word ^ (kOnes * '"')) |
           zero_bytes(word ^ (kOnes * '\\'));
}

// Walks `value` as a JSON string holds it: plain text eight bytes at a time
// up to the first byte that needs care, UTF-8 sequences checked whole, and
// `escaped(i, c)` called for each byte written as an escape (a control
// character, '"' or '\\'), in order. False at the first sequence that is
// not valid UTF-8 (and for text too long to be checked).
template <class Escaped>
bool scan_string(std::string_view value, Escaped escaped) {
    if (value.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
    const std::size_t size = value.size();
    std::size_t i = 0;
    while (i < size) {
        if (size - i >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes + i, sizeof word);
            const std::uint64_t care = needing_care(word);
            if (care == 0) {
                i += 8;
                continue;
            }
            i += static_cast<std::size_t>(std::countr_zero(care)) / 8;
        }
        const std::uint8_t c = bytes[i];
        if (c >= 0x80) {
            auto at = static_cast<std::int32_t>(i);
            UChar32 code_point = 0;
            U8_NEXT(bytes, at, static_cast<std::int32_t>(size), code_point);
            if (code_point < 0) return false;
            i = static_cast<std::size_t>(at);
            continue;
        }
        if (c < 0x20 || c == '"' || c == '\\') escaped(i, c);
        ++i;
    }
    return true;
}

}  // namespace

std::size_t string_size(std::string_view value) {
    std::size_t written = value.size() + 2;
    const bool valid = scan_string(value, [&](std::size_t, std::uint8_t c) {
        const bool named =
            c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
        written += named ? 1 : 5;  // \" \\ \n ... or \u00xx
    });
    return valid ? written : 0;
}

void JsonWriter::append_string(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t opening = out_.size();
    out_.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    const bool valid = scan_string(value, [&](std::size_t i, std::uint8_t c) {
        out_.append(value.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"':
                out_.append("\\\"");
                break;
            case '\\':
                out_.append("\\\\");
                break;
            case '\b':
                out_.append("\\b");
                break;
            case '\f':
                out_.append("\\f");
                break;
            case '\n':
                out_.append("\\n");
                break;
            case '\r':
                out_.append("\\r");
                break;
            case '\t':
                out_.append("\\t");
                break;
            default: {
                const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out_.append(escaped, sizeof escaped);
            }
        }
    });
    if (!valid) {
        // Invalid UTF-8 is rare (names from disk are made valid when listed):
        // the string goes through the document writer instead, whose
        // replacement rules are kept.
        out_.resize(opening);
        out_.append(to_compact(Json(std::string(value))));
        return;
    }
    out_.append(value.substr(run));
    out_.push_back('"');
}

}  // namespace tw::common::json
