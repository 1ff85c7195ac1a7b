// Word-level merge of one disagreeing line chunk.
//
// The chunk's base, side-a and side-b texts are split into tokens (maximal
// runs of Unicode white space, or of anything else) and merged by the same
// three-way walk and chunk decision as lines. The merge succeeds only when
// every token chunk agrees, so that the result never has to choose between
// the two sides.
//
// Pure functions; safe to call concurrently.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server-merge/myers.hpp"

namespace tw::merge::refine {

// Largest text, in bytes, of each of the three that is still merged word by
// word; larger disagreements become conflict blocks directly. This bounds the
// work of the token diffs.
inline constexpr std::size_t kMaxRefineBytes = 8192;

// The tokens of the text: maximal runs of White_Space code points (U+0009 to
// U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000) or of other code points. Slices of `text` that
// concatenate back to it. Invalid UTF-8 is kept byte for byte and counts as
// non-white space.
std::vector<std::string_view> tokenize(std::string_view text);

// The word-merged text of the chunk, or nothing when a token chunk disagrees
// or any of the three texts is longer than kMaxRefineBytes. The token diffs
// are paid from `budget` when one is given (a merge passes its own); with the
// budget spent, nothing is given.
std::optional<std::string> refine_chunk(std::string_view base, std::string_view a,
                                        std::string_view b, myers::WorkBudget* budget = nullptr);

}  // namespace tw::merge::refine
