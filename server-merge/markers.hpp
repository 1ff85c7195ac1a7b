// Conflict blocks of the three-way merge and the test for an unresolved one.
//
// A conflict block frames what two sides changed differently, with the base
// in between, by marker lines that carry the content hashes (lowercase
// hexadecimal SHA-256) of the three whole texts:
//
//   <<<<<<< TW sha256:{hash of the side written first}
//   {that side's lines}
//   ||||||| TW BASE sha256:{hash of the base}
//   {base lines}
//   =======
//   {the other side's lines}
//   >>>>>>> TW sha256:{hash of the side written second}
//
// The side whose hash is smaller in byte order is written first, so the block
// does not depend on the order in which the two sides were passed.
//
// Pure functions; safe to call concurrently.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tw::merge::markers {

inline constexpr std::string_view kStartMarker = "<<<<<<< TW sha256:";
inline constexpr std::string_view kBaseMarker = "||||||| TW BASE sha256:";
inline constexpr std::string_view kSeparator = "=======";
inline constexpr std::string_view kEndMarker = ">>>>>>> TW sha256:";

// The content hash of the text: lowercase hexadecimal SHA-256, 64 characters.
std::string sha256_hex(std::string_view text);

// Appends one conflict block to `out`. Each marker line ends with a line
// feed. Each group of lines is written unchanged; when a group is not empty
// and its last line has no line feed, one is added after it, so the next
// marker always starts a line. An empty group writes nothing between its
// markers. When the two side hashes are equal, side a is written first.
void render_conflict(std::span<const std::string_view> base_lines,
                     std::span<const std::string_view> a_lines, std::string_view a_hash,
                     std::span<const std::string_view> b_lines, std::string_view b_hash,
                     std::string_view base_hash, std::string& out);

// True when some line of the text (split at line feeds, the line feed and a
// carriage return just before it dropped) begins with "<<<<<<< TW sha256:".
// Only the start marker is looked for; a marker indented by anything is not
// one.
bool contains_conflict_markers(std::string_view text);

}  // namespace tw::merge::markers
