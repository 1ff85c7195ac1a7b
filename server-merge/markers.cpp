/*
 * Builds conflict blocks by appending marker lines and line groups to the caller's string, with
 * the order of the sides decided by their hashes alone, and detects such blocks by testing each
 * line start for the start marker.
 */
#include "server-merge/markers.hpp"

#include "server-common/revision.hpp"

namespace tw::merge::markers {

namespace {

void append_group(std::span<const std::string_view> lines, std::string& out) {
    for (std::string_view line : lines) out += line;
    // Only the last line is checked, since lines cut by split_lines all end in a line feed except
    // possibly the last. The empty test must come first because back() needs an element.
    if (!lines.empty() && !lines.back().ends_with('\n')) out += '\n';
}

void append_marker(std::string_view marker, std::string_view hash, std::string& out) {
    out += marker;
    out += hash;
    out += '\n';
}

}  // namespace

std::string sha256_hex(std::string_view text) { return common::sha256_hex(text); }

void render_conflict(std::span<const std::string_view> base_lines,
                     std::span<const std::string_view> a_lines, std::string_view a_hash,
                     std::span<const std::string_view> b_lines, std::string_view b_hash,
                     std::string_view base_hash, std::string& out) {
    // With a_hash "3f..." and b_hash "a1...", a goes first; after swapping the arguments "3f..."
    // is still first.
    const bool a_first = a_hash <= b_hash;
    const auto first_lines = a_first ? a_lines : b_lines;
    const auto second_lines = a_first ? b_lines : a_lines;
    append_marker(kStartMarker, a_first ? a_hash : b_hash, out);
    append_group(first_lines, out);
    append_marker(kBaseMarker, base_hash, out);
    append_group(base_lines, out);
    out += kSeparator;
    out += '\n';
    append_group(second_lines, out);
    append_marker(kEndMarker, a_first ? b_hash : a_hash, out);
}

bool contains_conflict_markers(std::string_view text) {
    // The marker holds neither a line feed nor a carriage return, so a line
    // that begins with it does so whatever its terminator is.
    std::size_t start = 0;
    while (start < text.size()) {
        if (text.substr(start).starts_with(kStartMarker)) return true;
        const std::size_t feed = text.find('\n', start);
        if (feed == std::string_view::npos) break;
        // When the text ends in a line feed, this equals text.size() and the loop stops.
        start = feed + 1;
    }
    return false;
}

}  // namespace tw::merge::markers
