// Partial reads of one file through GET /.fs/{*path}: the strict parser of the
// Range header and the If-Range validator. The file API reads the range and
// answers 206 or 416.
//
// Only one range per request is served, in the forms first-last, first- and
// -suffix, with strict syntax. Any other Range value is ignored and the whole
// file is served; a single range in a supported form that selects no byte of
// the file, or whose last position lies before its first, is answered 416.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server-common/types.hpp"
#include "server/http/message.hpp"

namespace tw::server::handlers::byte_range {

// The result of parsing a Range value against a file size.
struct ParsedRange {
    enum class Kind {
        NoRange,        // absent, unusable or unsupported: serve the whole file
        Satisfiable,    // first <= last < size, both inclusive
        Unsatisfiable,  // a supported single range selecting no byte: 416
    };
    Kind kind = Kind::NoRange;
    std::uint64_t first = 0;
    std::uint64_t last = 0;

    static ParsedRange none() { return {}; }
    static ParsedRange satisfiable(std::uint64_t first, std::uint64_t last) {
        return {Kind::Satisfiable, first, last};
    }
    static ParsedRange unsatisfiable() { return {Kind::Unsatisfiable, 0, 0}; }

    bool operator==(const ParsedRange&) const = default;
};

// Parses "bytes=first-last", "bytes=first-" or "bytes=-suffix" (unit name in
// any letter case). Numbers are plain decimal digits that fit 64 unsigned
// bits; a blank, a sign, a list, a second '-' or any byte outside visible
// ASCII and tab gives NoRange.
ParsedRange parse_range_header(std::optional<std::string_view> value, std::uint64_t size);

// Whether a range may be served given the If-Range value. Absent: yes. A value
// starting with a double quote is a strong entity tag and matches only the tag
// of the known content hash (never when no hash is known). Anything else,
// weak tags ("W/...") included, is a date that matches only the exact text of
// http_date(meta.lastModified).
bool if_range_matches(std::optional<std::string_view> value, const common::FileMeta& meta,
                      const std::optional<std::string>& hash);

}  // namespace tw::server::handlers::byte_range
