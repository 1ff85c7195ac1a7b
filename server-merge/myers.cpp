#include "server-merge/myers.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <optional>
#include <unordered_set>

namespace tw::merge::myers {

namespace {

using Index = std::ptrdiff_t;

// Marks a diagonal that no path of the current length reaches inside the grid.
constexpr Index kUnreached = std::numeric_limits<Index>::min() / 4;

// The middle snake of one sub-problem, in the sub-problem's coordinates: a
// (possibly empty) run of matches from (x0, y0) to (x1, y1) that lies on a
// shortest edit path.
struct Snake {
    Index x0, y0, x1, y1;
};

class Differ {
  public:
    Differ(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b, WorkBudget& budget)
        : a_(a),
          b_(b),
          budget_(budget),
          forward_(a.size() + b.size() + 3, kUnreached),
          backward_(a.size() + b.size() + 3, kUnreached) {}

    std::vector<Match> run() {
        conquer(0, static_cast<Index>(a_.size()), 0, static_cast<Index>(b_.size()));
        return std::move(out_);
    }

  private:
    void emit(Index x, Index y, Index length) {
        if (length <= 0) return;
        const auto ox = static_cast<std::size_t>(x);
        const auto oy = static_cast<std::size_t>(y);
        const auto n = static_cast<std::size_t>(length);
        if (!out_.empty()) {
            Match& last = out_.back();
            if (last.old_index + last.length == ox && last.new_index + last.length == oy) {
                last.length += n;
                return;
            }
        }
        out_.push_back(Match{ox, oy, n});
    }

    // Emits the matches of a[a_lo, a_hi) against b[b_lo, b_hi) in order.
    // Recursion depth is logarithmic in the edit distance: each split leaves
    // at most half of the sub-problem's edits (rounded up) on either side.
    void conquer(Index a_lo, Index a_hi, Index b_lo, Index b_hi) {
        Index prefix = 0;
        while (a_lo + prefix < a_hi && b_lo + prefix < b_hi &&
               a_[a_lo + prefix] == b_[b_lo + prefix])
            ++prefix;
        emit(a_lo, b_lo, prefix);
        a_lo += prefix;
        b_lo += prefix;

        Index suffix = 0;
        while (a_hi - suffix > a_lo && b_hi - suffix > b_lo &&
               a_[a_hi - suffix - 1] == b_[b_hi - suffix - 1])
            ++suffix;
        a_hi -= suffix;
        b_hi -= suffix;

        // With both ranges non-empty, their first elements differ and so do
        // their last ones: the distance is at least 2, and the middle snake
        // splits it into two strictly smaller problems.
        // Once the budget is spent, what remains is reported as replaced.
        if (a_lo < a_hi && b_lo < b_hi && budget_.exhausted()) budget_.mark_ran_out();
        if (a_lo < a_hi && b_lo < b_hi && !budget_.exhausted()) {
            if (const auto s = middle_snake(a_lo, a_hi, b_lo, b_hi)) {
                conquer(a_lo, a_lo + s->x0, b_lo, b_lo + s->y0);
                emit(a_lo + s->x0, b_lo + s->y0, s->x1 - s->x0);
                conquer(a_lo + s->x1, a_hi, b_lo + s->y1, b_hi);
            }
        }

        emit(a_hi, b_hi, suffix);
    }

    // Searches from both corners at once, one edit per round, until a forward
    // path and a reverse path meet on one diagonal. Diagonal k holds the points
    // with x - y == k; forward_[k] is the furthest x a forward path of d edits
    // reaches on it, backward_[k] the same for the reversed sequences. Only
    // points inside the grid count: a move that would leave it is not taken,
    // and a diagonal no such path reaches is kUnreached. Answers nothing when
    // the budget runs out first.
    std::optional<Snake> middle_snake(Index a_lo, Index a_hi, Index b_lo, Index b_hi) {
        const Index n = a_hi - a_lo;
        const Index m = b_hi - b_lo;
        const Index delta = n - m;
        const bool odd = (delta & 1) != 0;
        const Index offset = m + 1;  // diagonal k is stored at k + offset, k in [-m - 1, n + 1]
        const Index d_max = (n + m + 1) / 2;
        Index* fw = forward_.data() + offset;
        Index* bw = backward_.data() + offset;
        const auto a_at = [&](Index x) { return a_[a_lo + x]; };
        const auto b_at = [&](Index y) { return b_[b_lo + y]; };

        // Next furthest point on diagonal k from the previous round's values,
        // whose diagonals lie in [prev_lo, prev_hi].
        const auto step = [&](const Index* v, Index k, Index prev_lo, Index prev_hi) {
            Index x = kUnreached;
            if (k - 1 >= prev_lo && k - 1 <= prev_hi && v[k - 1] != kUnreached && v[k - 1] < n) {
                x = v[k - 1] + 1;  // one element of a deleted
            }
            if (k + 1 >= prev_lo && k + 1 <= prev_hi && v[k + 1] != kUnreached &&
                v[k + 1] - (k + 1) < m) {
                x = std::max(x, v[k + 1]);  // one element of b inserted
            }
            return x;
        };

        for (Index d = 0; d <= d_max; ++d) {
            // Every round visits its diagonals twice; the snakes are paid for
            // after the round.
            Index snake_steps = 0;
            if (!budget_.spend(2 * static_cast<std::uint64_t>(d + 1))) return std::nullopt;
            const Index lo = std::max(-d, -m);
            const Index hi = std::min(d, n);
            // Diagonals of this round have the parity of d.
            const Index first = ((lo - d) & 1) != 0 ? lo + 1 : lo;
            const Index prev_lo = std::max(-(d - 1), -m);
            const Index prev_hi = std::min(d - 1, n);

            for (Index k = first; k <= hi; k += 2) {
                Index x = d == 0 ? 0 : step(fw, k, prev_lo, prev_hi);
                if (x == kUnreached) {
                    fw[k] = kUnreached;
                    continue;
                }
                const Index x0 = x;
                while (x < n && x - k < m && a_at(x) == b_at(x - k)) ++x;
                snake_steps += x - x0;
                fw[k] = x;
                // The reverse paths of the previous round meet this one?
                const Index rk = delta - k;
                if (odd && rk >= prev_lo && rk <= prev_hi && bw[rk] != kUnreached &&
                    x + bw[rk] >= n) {
                    return Snake{x0, x0 - k, x, x - k};
                }
            }

            for (Index k = first; k <= hi; k += 2) {
                Index x = d == 0 ? 0 : step(bw, k, prev_lo, prev_hi);
                if (x == kUnreached) {
                    bw[k] = kUnreached;
                    continue;
                }
                const Index x0 = x;
                while (x < n && x - k < m && a_at(n - 1 - x) == b_at(m - 1 - (x - k))) ++x;
                snake_steps += x - x0;
                bw[k] = x;
                const Index fk = delta - k;
                if (!odd && fk >= lo && fk <= hi && fw[fk] != kUnreached && x + fw[fk] >= n) {
                    return Snake{n - x, m - (x - k), n - x0, m - (x0 - k)};
                }
            }
            if (!budget_.spend(static_cast<std::uint64_t>(snake_steps))) return std::nullopt;
        }
        // Unreachable: paths of ceil((n+m)/2) edits from both ends always
        // meet. Should it ever happen, the range is reported as replaced (a
        // valid, if longer, script) rather than searched again.
        assert(false && "middle snake not found");
        return std::nullopt;
    }

    std::span<const std::uint32_t> a_;
    std::span<const std::uint32_t> b_;
    WorkBudget& budget_;
    std::vector<Index> forward_;
    std::vector<Index> backward_;
    std::vector<Match> out_;
};

}  // namespace

namespace {

// Which identifiers occur in a sequence: a bitmap when the identifiers are
// dense (as interned ones are), a hash set otherwise.
class Presence {
  public:
    Presence(std::span<const std::uint32_t> seq, std::uint32_t max_id, bool dense) : dense_(dense) {
        if (dense_) {
            bits_.assign(static_cast<std::size_t>(max_id) + 1, false);
            for (auto id : seq) bits_[id] = true;
        } else {
            set_.reserve(seq.size());
            set_.insert(seq.begin(), seq.end());
        }
    }
    bool contains(std::uint32_t id) const { return dense_ ? bits_[id] : set_.contains(id); }

  private:
    bool dense_;
    std::vector<bool> bits_;
    std::unordered_set<std::uint32_t> set_;
};

// The elements of `seq` that `other` also holds, with their positions.
void keep_shared(std::span<const std::uint32_t> seq, const Presence& other,
                 std::vector<std::uint32_t>& kept, std::vector<std::size_t>& positions) {
    for (std::size_t i = 0; i < seq.size(); ++i) {
        if (!other.contains(seq[i])) continue;
        kept.push_back(seq[i]);
        positions.push_back(i);
    }
}

}  // namespace

std::vector<Match> diff(std::span<const std::uint32_t> old_seq,
                        std::span<const std::uint32_t> new_seq) {
    WorkBudget budget;
    return diff(old_seq, new_seq, budget);
}

std::vector<Match> diff(std::span<const std::uint32_t> old_seq,
                        std::span<const std::uint32_t> new_seq, WorkBudget& budget) {
    if (old_seq.empty() || new_seq.empty()) return {};

    // An element that only one sequence holds can never be matched, so it is
    // set aside before the search: the longest common subsequence stays the
    // same, and a rewritten passage (all-new lines) costs nothing to search.
    const std::uint32_t max_id = std::max(std::ranges::max(old_seq), std::ranges::max(new_seq));
    const bool dense = max_id <= 4 * (old_seq.size() + new_seq.size()) + 64;
    const Presence in_old(old_seq, max_id, dense);
    const Presence in_new(new_seq, max_id, dense);
    std::vector<std::uint32_t> old_kept, new_kept;
    std::vector<std::size_t> old_pos, new_pos;
    keep_shared(old_seq, in_new, old_kept, old_pos);
    keep_shared(new_seq, in_old, new_kept, new_pos);
    if (old_kept.size() == old_seq.size() && new_kept.size() == new_seq.size()) {
        return Differ(old_seq, new_seq, budget).run();
    }
    if (old_kept.empty() || new_kept.empty()) return {};

    // Back to the positions of the full sequences: a run of the reduced ones
    // splits wherever a set-aside element sat in between.
    std::vector<Match> out;
    for (const Match& run : Differ(old_kept, new_kept, budget).run()) {
        for (std::size_t k = 0; k < run.length; ++k) {
            const std::size_t x = old_pos[run.old_index + k];
            const std::size_t y = new_pos[run.new_index + k];
            if (!out.empty() && out.back().old_index + out.back().length == x &&
                out.back().new_index + out.back().length == y) {
                ++out.back().length;
            } else {
                out.push_back(Match{x, y, 1});
            }
        }
    }
    return out;
}

}  // namespace tw::merge::myers
