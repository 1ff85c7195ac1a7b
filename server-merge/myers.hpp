// Shortest edit script between two sequences (Myers's O(ND) algorithm in its
// linear-space form).
//
// The sequences are given as element identifiers: two elements are equal
// exactly when their identifiers are equal (callers intern lines or words
// first, so each comparison is one integer compare).
//
// Guarantees:
// - The script is minimal (the matched elements form a longest common
//   subsequence) whenever the search fits its work budget, which no ordinary
//   edit comes near: with the default budget, two versions of a 1 MiB page
//   whose shared lines differ by several thousand edits are still diffed
//   exactly. The search takes (N+M)*D steps for D edits among shared
//   elements, so a page whose lines were reordered wholesale would otherwise
//   keep a caller (and the locks it holds) busy for minutes. When the budget
//   runs out, the ranges not yet split are reported as replaced: the script
//   stays valid (every run is a real match, in order), only longer.
// - Working memory is linear in the input: a few vectors of N+M entries plus
//   the result; the divide-and-conquer search never keeps a trace of the
//   explored paths, so a large change cannot take quadratic memory.
// - Elements found in only one of the sequences are set aside before the
//   search (they can never match), so replacing a passage with new text costs
//   no search work however long it is.
// - The result depends only on the two sequences and the budget
//   (deterministic; no clock is read).
// - Common prefixes and suffixes are matched greedily, so an element that
//   repeats at the edge of a change is matched at the start of the range
//   (prefix) or at its end (suffix).
//
// Thread safety: pure function; calls may run concurrently. A WorkBudget is
// not shared between threads.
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

// Units of search work: one per diagonal visited and one per pair of
// elements compared along a diagonal.
class WorkBudget {
  public:
    // Under a second of search on current hardware, for the two line diffs
    // and the word diffs of one merge together.
    static constexpr std::uint64_t kDefault = std::uint64_t{1} << 27;

    explicit WorkBudget(std::uint64_t units = kDefault) : left_(units) {}

    std::uint64_t left() const { return left_; }
    bool exhausted() const { return left_ == 0; }
    // Whether a search ever asked for more than was left, here or in a
    // budget carved out of this one (mark_ran_out): its script may then be
    // longer than a shortest one.
    bool ran_out() const { return ran_out_; }
    void mark_ran_out() { ran_out_ = true; }
    // Spends up to `units`; false when they were more than what was left
    // (the budget is then exhausted).
    bool spend(std::uint64_t units) {
        if (units > left_) {
            left_ = 0;
            ran_out_ = true;
            return false;
        }
        left_ -= units;
        return true;
    }

  private:
    std::uint64_t left_;
    bool ran_out_ = false;
};

// The equal runs of a shortest edit script turning `old_seq` into `new_seq`,
// in increasing order of both indexes, each of positive length; runs that
// touch are joined, so two consecutive runs always have an edit between them.
// Everything not covered by a run is deleted (old) or inserted (new).
// The search spends from `budget`; see above for what happens when it runs
// out. The second form uses a budget of WorkBudget::kDefault of its own.
std::vector<Match> diff(std::span<const std::uint32_t> old_seq,
                        std::span<const std::uint32_t> new_seq, WorkBudget& budget);
std::vector<Match> diff(std::span<const std::uint32_t> old_seq,
                        std::span<const std::uint32_t> new_seq);

}  // namespace tw::merge::myers
