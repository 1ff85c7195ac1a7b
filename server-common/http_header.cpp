#include "server-common/http_header.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace tw::common::http_header {

namespace {

// Bytes allowed in a header value: kSafe for text (visible ASCII, space, tab),
// kWritable also for the bytes 0x80-0xFF. Every value of every answer is
// checked, so the check is one table lookup per byte.
constexpr unsigned char kSafe = 1;
constexpr unsigned char kWritable = 2;

constexpr std::array<unsigned char, 256> kValueBytes = [] {
    std::array<unsigned char, 256> table{};
    for (unsigned c = 0; c < 256; ++c) {
        if (c == '\t' || (c >= 0x20 && c < 0x7f)) table[c] = kSafe | kWritable;
        if (c >= 0x80) table[c] = kWritable;
    }
    return table;
}();

bool all_bytes_slow(std::string_view value, unsigned char kind) {
    for (char c : value) {
        if ((kValueBytes[static_cast<unsigned char>(c)] & kind) == 0) return false;
    }
    return true;
}

// Eight bytes at a time: a word with no byte below 0x20, none equal to 0x7F
// and (for kSafe) none from 0x80 on is allowed whole; any other word is
// looked at byte by byte (a tab is allowed, for one).
bool all_bytes(std::string_view value, unsigned char kind) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    const std::uint64_t high_bad = kind == kSafe ? kHigh : 0;
    while (value.size() >= 8) {
        std::uint64_t word;
        std::memcpy(&word, value.data(), 8);
        const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
        const std::uint64_t del = word ^ (kOnes * 0x7f);
        const std::uint64_t has_del = (del - kOnes) & ~del & kHigh;
        if ((below_space | has_del | (word & high_bad)) != 0 &&
            !all_bytes_slow(value.substr(0, 8), kind))
            return false;
        value.remove_prefix(8);
    }
    return all_bytes_slow(value, kind);
}

}  // namespace

bool is_safe_value(std::string_view value) { return all_bytes(value, kSafe); }

bool is_writable_value(std::string_view value) { return all_bytes(value, kWritable); }

}  // namespace tw::common::http_header
