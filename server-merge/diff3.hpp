// Three-way merge of two texts derived from a common base.
//
// The texts are merged line by line; each place where the two sides changed
// the same lines differently is merged again word by word (refine), and what
// still disagrees is written as a conflict block (markers) whose marker lines
// carry the content hashes of the three whole texts. Nothing either side
// changed is dropped: each change is in the output, merged cleanly or inside
// a conflict block that holds the whole lines of both sides and the base.
//
// Guarantees of `merge`:
// - Swapping the two sides gives byte-identical output.
// - merge(base, base, b) == b and merge(base, a, a) == a, both Clean.
// - Lines keep their terminators (a carriage return before a line feed
//   belongs to the line; a last line without line feed stays without one,
//   except inside a conflict block, where a line feed is added so that the
//   next marker starts a line).
// - No size limit and no failure on any input; memory linear in the input.
//   The line and word diffs are minimal within one work budget per merge
//   (myers::WorkBudget); on inputs that would exceed it (a large page
//   reordered wholesale), the parts left unsearched become conflict blocks,
//   which still hold every line of both sides.
//
// Pure functions, no state between calls; safe to call concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server-merge/myers.hpp"

namespace tw::merge {

// The result of a three-way merge.
struct MergeOutcome {
    enum class Kind { Clean, Conflicted };

    Kind kind = Kind::Clean;
    // The merged text; for Conflicted it includes the conflict blocks.
    std::string text;
    // Number of conflict blocks in `text`: 0 for Clean, at least 1 for Conflicted.
    std::size_t hunks = 0;
    // The work budget ran out: some diff was cut short, so a conflict block
    // may span far more than where the sides really disagree (up to the
    // whole text). The text still keeps every line of both sides.
    bool budget_ran_out = false;

    bool clean() const { return kind == Kind::Clean; }
    bool operator==(const MergeOutcome&) const = default;
};

namespace diff3 {

// The lines of a text: each ends just after a line feed, except the rest after
// the last line feed, which is a line when it is not empty. An empty text has
// no lines. The lines are slices of `text` and concatenate back to it.
std::vector<std::string_view> split_lines(std::string_view text);

// For every base element, the index of the side element it is matched to by a
// shortest edit script between the two sequences, or nothing.
using Alignment = std::vector<std::optional<std::size_t>>;
Alignment align(std::span<const std::string_view> base, std::span<const std::string_view> side);

// The runs of the base and of the two sides between two consecutive stable
// elements (base elements matched in both sides), with the stable element
// that follows them; the final chunk has none.
struct Chunk {
    std::span<const std::string_view> base;
    std::span<const std::string_view> a;
    std::span<const std::string_view> b;
    std::optional<std::string_view> stable;
};

// What a chunk agrees on: b's run when a left the base unchanged, a's run when
// b did or when both runs are equal; nothing when the sides disagree.
std::optional<std::span<const std::string_view>> agreed_run(const Chunk& chunk);

// Answers whether to go on with the walk.
using ChunkHandler = std::function<bool(const Chunk&)>;

// Walks the chunks of the three-way alignment of `a` and `b` against `base`
// in order and hands each to the handler. Answers false as soon as the handler
// does; otherwise the handler's answer for the final chunk (which is always
// handed, possibly with three empty runs).
//
// The two diffs are paid from `budget` (a default budget of their own when
// null), each with an allowance of half of what is left, so that the walk
// does not depend on which side is passed first.
bool walk_diff3(std::span<const std::string_view> base, std::span<const std::string_view> a,
                std::span<const std::string_view> b, const ChunkHandler& handler,
                myers::WorkBudget* budget = nullptr);

// Merges side texts `a` and `b`, both derived from `base`. Clean when every
// chunk agrees or merges word by word; otherwise Conflicted, with one conflict
// block per chunk that could not be merged.
MergeOutcome merge(std::string_view base, std::string_view a, std::string_view b);
// The same with a work budget of `work_units` (myers::WorkBudget) instead of
// the default one.
MergeOutcome merge(std::string_view base, std::string_view a, std::string_view b,
                   std::uint64_t work_units);

}  // namespace diff3
}  // namespace tw::merge
