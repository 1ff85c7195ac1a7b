// The refresh of one registered space: brings its in-memory passage index up
// to date with the space's listing (taking the index file once per
// registration, dropping pages that are gone, re-reading and re-embedding
// pages that are new or changed), reports progress in the space's status and
// writes the index back at checkpoints (every 50th page, every 30 seconds, and
// at the end). Runs on the search worker only, inside a tick.
//
// A page whose listed modification time and size match its index entry is
// neither read nor hashed; a page whose bytes hash as before is not embedded
// again. Index locks are held only for short lookups and updates, never while
// a file is read or a text embedded, so queries use the index meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "desktop-services/semantic_search/state.hpp"
#include "server-common/types.hpp"

namespace tw::desktop::semantic_search {

inline constexpr std::uint64_t kMaxPageBytes = 262'144;
inline constexpr std::size_t kMaxSpacePages = 10'000;
inline constexpr std::size_t kMaxSpacePassages = 20'000;
inline constexpr std::size_t kMaxTotalPassages = 50'000;
inline constexpr std::size_t kPageVectorChars = 6000;
inline constexpr std::size_t kCheckpointPages = 50;
inline constexpr auto kCheckpointInterval = std::chrono::seconds(30);

inline constexpr std::string_view kTooManyPages =
    "Search supports up to 10,000 Markdown pages per space";
inline constexpr std::string_view kTooManySpacePassages =
    "Search supports up to 20,000 passages per space";
inline constexpr std::string_view kTooManyPassages =
    "Search supports up to 50,000 passages across open spaces";
inline constexpr std::string_view kModelNotReady = "Model is not ready";

// A listed file is a page to index: not one of the four built-in library
// pages about search, a name of 3 to 1024 bytes ending in ".md", a size of
// at most 262,144 bytes (a negative size is not), and a permission holding
// "r".
bool eligible(const common::FileMeta& meta);

// The page's text when its bytes can be indexed; else "Page exceeds search
// size limit", "Page is not UTF-8" or "Page is not readable Markdown" (a NUL
// byte, or exactly two ':' and no white space, as a stored key looks).
std::expected<std::string, std::string> readable(common::Bytes bytes);

// Brings the space registered under `key` up to date for generation `g`.
// Succeeds also when it stopped early because `g` went stale or the space was
// closed; fails with the text of a limit, "Model is not ready", an embedding,
// listing or checkpoint error. What it changed before a failure stays in
// memory for the next checkpoint.
std::expected<void, std::string> refresh(SearchService& service, std::string_view key, Space& space,
                                         std::uint64_t g);

}  // namespace tw::desktop::semantic_search
