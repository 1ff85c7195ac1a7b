// The index file of a space: one file per space in the semantic search
// directory that keeps the space's `Index` between runs, so that a restarted
// backend does not embed every page again. The file is a checkpoint of the
// in-memory index, never the reverse; a file that is damaged, foreign or made
// with other model files is refused and the space is indexed anew.
//
// Layout (integers little-endian):
//   "TWIDX002" | L (u64) | L bytes of compact JSON metadata | V vectors
// where each vector is 384 floats (1536 bytes) and V is the number of pages
// with a page vector plus the number of passages. The vectors follow the
// pages in name order: a page's own vector (when "has_vector"), then its
// passages' vectors in order. The metadata is
//   {"model_revision": "...", "pages": {NAME: {"has_vector", "hash",
//    "modified", "size", "chunks": [{"pos", "heading", "excerpt"}]}}}
// read with every key required, in any order, a key given twice refused and
// other keys ignored. The file is exactly 16 + L + 1536 V bytes and at most
// 256 MiB.
//
// Saving writes a temporary sibling (extension "partial", mode 0600), syncs
// it and renames it over the index file only while the work is still
// current, so the index file is never seen partly written and a failed save
// leaves the previous one intact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "desktop-services/semantic_search/index.hpp"
#include "server-common/types.hpp"

namespace tw::desktop::semantic_search {

inline constexpr std::string_view kIndexMagic = "TWIDX002";
inline constexpr std::uint64_t kMaxIndexFileBytes = 268'435'456;
inline constexpr std::size_t kMaxIndexPages = 10'000;
inline constexpr std::size_t kMaxIndexPassages = 20'000;
inline constexpr std::string_view kInvalidCache = "Invalid semantic search cache";

// True when the index respects every limit of the file: at most 10,000 pages
// and 20,000 passages; a page vector of exactly 384 finite floats, or no
// vector and then no passages; every passage with 384 finite floats and at
// most 1200 characters of text. An empty index is valid.
bool valid_index(const Index& index);

namespace index_file {

// "{dir}/{lowercase hex SHA-256 of the space key}.bin".
std::filesystem::path path(const std::filesystem::path& dir, std::string_view space_key);

// The index held by the file, checked as Index::read checks bytes. A file
// larger than 256 MiB is refused with "Invalid semantic search cache"
// without being read. The file is never held whole: its metadata is read and
// decoded first, then the vectors are read straight into the index; a file
// whose length changes while it is read is refused. Open and read failures
// answer the operating system's error (NotFound for a missing file).
std::expected<Index, common::IoError> read(const std::filesystem::path& file);

// Writes the index content to the open temporary file; the caller runs
// Index::write under its index lock inside it.
using WriteLocked = std::function<std::expected<void, common::IoError>(int fd)>;
// True while the work that produced the index is still wanted.
using IsCurrent = std::function<bool()>;

enum class Saved {
    Replaced,   // the index file now holds the new content
    Discarded,  // the work was no longer current: the index file is as it was
};

// Saves a space's index: creates `dir` with its missing parents and gives it
// mode 0700; writes the temporary file "{stem}.partial" (created or
// truncated, then mode 0600) through `write`, syncs and closes it; then,
// only if `is_current()`, renames it over the index file, else deletes it.
// A failure deletes the temporary file and answers its error; the index file
// is left as it was.
std::expected<Saved, common::IoError> save(const std::filesystem::path& dir,
                                           std::string_view space_key, const WriteLocked& write,
                                           const IsCurrent& is_current);

// Deletes the obsolete "{stem}.json" of an earlier format once the index
// file exists as a regular file. "Not found" is silent; any other failure is
// logged as the warning "Could not remove obsolete semantic search cache: {}".
void remove_obsolete(const std::filesystem::path& dir, std::string_view space_key);

}  // namespace index_file

}  // namespace tw::desktop::semantic_search
