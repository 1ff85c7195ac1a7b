// The in-memory passage index of one space, the cutting of a page's Markdown
// text into passages at its headings, and the word tokeniser of word scoring.
//
// Nothing here does I/O or locking: an `Index` belongs to its space's entry
// in the search service and is only touched under that entry's lock. The
// index file that keeps an `Index` between runs is index_file.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server-common/types.hpp"

namespace tw::desktop::semantic_search {

struct SearchResult;  // scoring.hpp

// A set of page names, looked up by view.
using PageNames = std::set<std::string, std::less<>>;

// The number of floats of every page and passage vector.
inline constexpr std::size_t kVectorSize = 384;
// The longest passage, in characters (Unicode scalar values).
inline constexpr std::size_t kMaxPassageChars = 1200;
// The longest heading kept with a passage, in characters.
inline constexpr std::size_t kMaxHeadingChars = 200;

// One passage of a page.
struct Chunk {
    // The nearest heading at or above the passage's section; empty before the
    // first heading.
    std::string heading;
    // At most 1200 characters, never white space only; trailing white space
    // removed, leading white space kept.
    std::string text;
    // The passage's embedding: 384 floats once embedded, empty when cut.
    std::vector<float> vector;
    // Offset of the passage's first character in the page text, in UTF-16
    // code units (as the browser client counts).
    std::uint64_t pos = 0;

    bool operator==(const Chunk&) const = default;
};

// One indexed page. A page without a vector has no passages (checked
// whenever an index is written or read).
struct Page {
    std::optional<std::vector<float>> vector;  // the whole page's embedding
    std::string hash;                          // lowercase hex SHA-256 of the indexed content
    std::int64_t modified = 0;                 // ms since the Unix epoch, from the listing
    std::int64_t size = 0;                     // bytes, from the listing
    std::vector<Chunk> chunks;                 // in text order

    bool operator==(const Page&) const = default;
};

// The index of one space: page name (the file name without ".md") to page,
// ordered by the bytes of the names; this order is also the order of the
// index file's page entries and vectors.
struct Index {
    std::map<std::string, Page> pages;

    // Writes the whole index file to `fd` (an open, empty file): the
    // metadata serialised once, then the vectors; into a regular file in
    // parts written at once by short-lived threads, joined before it
    // returns. Neither syncs nor closes it. Fails with "Invalid semantic
    // search cache" (kind InvalidData) before writing anything when the index
    // is not `valid_index` or its file would exceed kMaxIndexFileBytes, else
    // with the operating system's error of a failed write. Defined with the
    // file format in index_file.cpp.
    std::expected<void, common::IoError> write(int fd) const;
    // The index held by the bytes of a whole index file, or "Invalid semantic
    // search cache" (kind InvalidData) for a file that breaks any rule of the
    // format, or the JSON reader's own text (kind InvalidData) for metadata
    // that is not well-formed JSON of the expected shape. Nothing is sized
    // by the file's own length fields: a passage or page vector announced
    // beyond what the file's bytes can hold is refused as it is read, so no
    // allocation exceeds the size of `file`.
    static std::expected<Index, common::IoError> read(std::string_view file);

    // The best passages for one query, one per page, at most `limit` pages,
    // best first; `allowed` (when not null) holds the only pages searched.
    // Defined with the ranking rules in scoring.cpp (see scoring.hpp).
    std::vector<SearchResult> search(std::string_view query,
                                     std::optional<std::span<const float>> vector,
                                     std::optional<std::string_view> exclude, std::size_t limit,
                                     const PageNames* allowed) const;

    bool operator==(const Index&) const = default;
};

namespace index {

// The passages of a page's text (valid UTF-8) in text order, each with an
// empty vector. The text is cut into sections at heading lines ("#" to
// "######" and a space, after any leading white space), each section into
// windows of 1200 characters.
std::vector<Chunk> chunk(std::string_view text);

// Cuts the section [start, end) of `text` (byte offsets on character
// boundaries, start < end <= text.size()) into windows of 1200 characters
// and appends one passage per window that holds more than white space, each
// with `heading`. Used by chunk().
void append_chunks(std::string_view text, std::size_t start, std::size_t end,
                   std::string_view heading, std::vector<Chunk>& out);

// The words of a text in order, duplicates kept, each lowercased with the
// full Unicode mapping. Words are the runs of letters and digits (Unicode
// Alphabetic, and the Nd, Nl and No categories); everything else separates.
std::vector<std::string> terms(std::string_view text);

// Whether `c` belongs to a word of `terms`: an ASCII letter or digit, a
// character of the Unicode Alphabetic property, or a number (Nd, Nl, No).
bool is_word_char(char32_t c);

// Removes, in one pass, every page whose name is not in `eligible`; the
// other pages keep their order and contents.
void keep_only(Index& index, const std::set<std::string, std::less<>>& eligible);

}  // namespace index

}  // namespace tw::desktop::semantic_search
