// Shortest edit script between two sequences (Myers's O(ND) algorithm in its
// linear-space form).
//
// The sequences are given as element identifiers: two elements are equal
// exactly when their identifiers are equal (callers intern lines or words
// first, so each comparison is one integer compare).
//
// Guarantees:
// - The script is minimal: the matched elements form a longest common
//   subsequence. There is no time limit and no heuristic that would give up
//   minimality on large or very different inputs.
// - Working memory is linear in the input: a few vectors of N+M entries plus
//   the result; the divide-and-conquer search never keeps a trace of the
//   explored paths, so a large change cannot take quadratic memory.
// - Elements found in only one of the sequences are set aside before the
//   search (they can never match), so replacing a passage with new text costs
//   no search time however long it is; time grows with the number of edits
//   among the shared elements.
// - The result depends only on the two sequences (deterministic).
// - Common prefixes and suffixes are matched greedily, so an element that
//   repeats at the edge of a change is matched at the start of the range
//   (prefix) or at its end (suffix).
//
// Thread safety: pure function; calls may run concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tw::merge::myers {

// A run of equal elements: old[old_index + i] == new[new_index + i] for
// 0 <= i < length.
struct Match {
    std::size_t old_index = 0;
    std::size_t new_index = 0;
    std::size_t length = 0;

    bool operator==(const Match&) const = default;
};

// The equal runs of a shortest edit script turning `old_seq` into `new_seq`,
// in increasing order of both indexes, each of positive length; runs that
// touch are joined, so two consecutive runs always have an edit between them.
// Everything not covered by a run is deleted (old) or inserted (new).
std::vector<Match> diff(std::span<const std::uint32_t> old_seq, std::span<const std::uint32_t> new_seq);

}  // namespace tw::merge::myers
