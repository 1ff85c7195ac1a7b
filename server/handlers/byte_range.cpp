/*
 * Turns a Range value into inclusive byte positions and decides from If-Range whether they may be
 * used. Parsing separates two failures: bad syntax gives no range, while good syntax that selects
 * nothing is unsatisfiable. The size passed in must be that of the content served, since open ends
 * and suffixes are computed from it.
 */
#include "server/handlers/byte_range.hpp"

#include <algorithm>
#include <charconv>

#include "server-common/ascii.hpp"
#include "server-common/revision.hpp"
#include "server/http/date.hpp"

namespace tw::server::handlers::byte_range {

namespace {

// A non-empty run of '0'..'9' that fits 64 unsigned bits; anything else none.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // Rejects signs and blanks before the conversion, which then can fail only on overflow:
    // 18446744073709551616 is one too large and gives none.
    if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

ParsedRange parse_range_header(std::optional<std::string_view> value, std::uint64_t size) {
    if (!value || !http::is_safe_header_value(*value)) return ParsedRange::none();

    const auto eq = value->find('=');
    // The '=' must sit right after the five letters of the unit; a missing one gives npos, which
    // fails the same test.
    if (eq != 5 || !common::ascii::iequals(value->substr(0, 5), "bytes"))
        return ParsedRange::none();
    const std::string_view set = value->substr(eq + 1);
    if (set.find(',') != std::string_view::npos) return ParsedRange::none();

    const auto dash = set.find('-');
    if (dash == std::string_view::npos) return ParsedRange::none();
    const std::string_view before = set.substr(0, dash);
    const std::string_view after = set.substr(dash + 1);
    if (after.find('-') != std::string_view::npos) return ParsedRange::none();

    if (!before.empty()) {
        const auto first = parse_number(before);
        if (!first) return ParsedRange::none();
        std::optional<std::uint64_t> last;
        if (!after.empty()) {
            last = parse_number(after);
            if (!last) return ParsedRange::none();
        }
        // A first position below the size proves the size is at least 1, so size - 1 cannot wrap.
        // For 100 bytes, "90-200" becomes 90 to 99, while "100-" and "5-2" are unsatisfiable.
        if (*first < size && (!last || *last >= *first)) {
            return ParsedRange::satisfiable(*first, last ? std::min(*last, size - 1) : size - 1);
        }
        return ParsedRange::unsatisfiable();
    }

    // With nothing before the dash, the number counts bytes from the end. A lone "-" has no number
    // and is ignored.
    const auto suffix = parse_number(after);
    if (!suffix) return ParsedRange::none();
    if (size > 0 && *suffix > 0) {
        // For 100 bytes, "-30" gives 70 to 99 and "-500" the whole file; the comparison keeps the
        // subtraction from wrapping.
        return ParsedRange::satisfiable(*suffix >= size ? 0 : size - *suffix, size - 1);
    }
    return ParsedRange::unsatisfiable();
}

bool if_range_matches(std::optional<std::string_view> value, const common::FileMeta& meta,
                      const std::optional<std::string>& hash) {
    if (!value) return true;
    if (!http::is_safe_header_value(*value)) return false;
    if (!value->empty() && value->front() == '"') {
        return hash && *value == common::etag_for_hash(*hash);
    }
    // A file without a printable date matches no value, not even an empty one.
    const std::string date = http::http_date(meta.lastModified);
    return !date.empty() && *value == date;
}

}  // namespace tw::server::handlers::byte_range
