/*
 * Merges one chunk word by word: the three texts are cut into alternating white and non-white
 * tokens, which walk_diff3 aligns as it does lines. The handler appends each agreed run and the
 * stable token after it. Its first refusal ends the walk, and the partial output is dropped.
 */
#include "server-merge/refine.hpp"

#include <algorithm>

#include "server-common/unicode.hpp"
#include "server-merge/diff3.hpp"

namespace tw::merge::refine {

namespace {

// Moves pos past one code point and needs pos < text.size(); ASCII bytes are classified without
// decoding.
bool white_space_at(std::string_view text, std::size_t& pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
        ++pos;
        return (byte >= 0x09 && byte <= 0x0D) || byte == 0x20;
    }
    return common::unicode::is_white_space(common::unicode::next_code_point(text, pos));
}

}  // namespace

std::vector<std::string_view> tokenize(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    std::size_t pos = 0;
    bool run_is_white = false;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const bool white = white_space_at(text, pos);
        // At position 0 there is no run to close: for " a", white is true while run_is_white is
        // still false, so without the first test an empty token would be pushed. At position 1 the
        // token " " is pushed.
        if (at != 0 && white != run_is_white) {
            tokens.push_back(text.substr(start, at - start));
            start = at;
        }
        run_is_white = white;
    }
    if (start < text.size()) tokens.push_back(text.substr(start));
    return tokens;
}

std::optional<std::string> refine_chunk(std::string_view base, std::string_view a,
                                        std::string_view b, myers::WorkBudget* budget) {
    if (base.size() > kMaxRefineBytes || a.size() > kMaxRefineBytes || b.size() > kMaxRefineBytes) {
        return std::nullopt;
    }
    if (budget != nullptr && budget->exhausted()) {
        // Recorded even though no diff starts here, so the budget's owner can tell that refinement
        // was skipped.
        budget->mark_ran_out();
        return std::nullopt;
    }
    const auto base_tokens = tokenize(base);
    const auto a_tokens = tokenize(a);
    const auto b_tokens = tokenize(b);
    std::string out;
    out.reserve(std::max(a.size(), b.size()));
    const bool merged = diff3::walk_diff3(
        base_tokens, a_tokens, b_tokens,
        [&](const diff3::Chunk& chunk) {
            const auto run = diff3::agreed_run(chunk);
            if (!run) return false;
            for (std::string_view token : *run) out += token;
            if (chunk.stable) out += *chunk.stable;
            return true;
        },
        budget);
    if (!merged) return std::nullopt;
    return out;
}

}  // namespace tw::merge::refine
