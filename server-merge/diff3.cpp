/*
 * Merges two edited texts with their common base, line by line. Lines are interned to integers,
 * each side is diffed against the base, and base lines matched on both sides become the fixed
 * points between which walk_diff3 cuts chunks. merge settles each chunk by the cheapest means that
 * works: a run both sides allow, then a finer merge inside the chunk, then a conflict block.
 * Lines, chunks and identifiers all refer to the input texts by view, so those must stay alive
 * throughout. One work budget is shared by the line diffs and the refinements.
 */
#include "server-merge/diff3.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "server-merge/markers.hpp"
#include "server-merge/myers.hpp"
#include "server-merge/refine.hpp"

namespace tw::merge::diff3 {

namespace {

using Ids = std::vector<std::uint32_t>;
// Marks a base element without a partner; no real index can reach this value.
constexpr std::size_t kNoMatch = std::numeric_limits<std::size_t>::max();

// Gives equal elements equal identifiers, so that the diff compares integers
// instead of strings.
class Interner {
  public:
    explicit Interner(std::size_t expected) { ids_.reserve(expected); }

    // Identifiers are comparable only within one Interner, so all the texts of a diff must go
    // through the same one.
    Ids intern(std::span<const std::string_view> elements) {
        Ids out;
        out.reserve(elements.size());
        for (std::string_view e : elements) {
            // A new element's identifier is the map's size before insertion, so they count up from
            // 0 by first appearance: x, y, x gives 0, 1, 0.
            auto [it, inserted] = ids_.try_emplace(e, static_cast<std::uint32_t>(ids_.size()));
            out.push_back(it->second);
        }
        return out;
    }

  private:
    // The keys are views and do not own the text they point to.
    std::unordered_map<std::string_view, std::uint32_t> ids_;
};

// One side index (or kNoMatch) per base element.
std::vector<std::size_t> align_ids(const Ids& base, const Ids& side, myers::WorkBudget& budget) {
    std::vector<std::size_t> map(base.size(), kNoMatch);
    for (const myers::Match& run : myers::diff(base, side, budget)) {
        // A run with old_index 2, new_index 5 and length 3 sets map[2] = 5, map[3] = 6 and map[4]
        // = 7.
        for (std::size_t k = 0; k < run.length; ++k) map[run.old_index + k] = run.new_index + k;
    }
    return map;
}

bool same_run(std::span<const std::string_view> x, std::span<const std::string_view> y) {
    return std::ranges::equal(x, y);
}

// The text that a run of consecutive lines of one text covers: the lines are
// adjacent slices of that text, so this is one slice too.
std::string_view joined(std::span<const std::string_view> lines) {
    if (lines.empty()) return {};
    const char* begin = lines.front().data();
    const char* end = lines.back().data() + lines.back().size();
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

void append_run(std::span<const std::string_view> run, std::string& out) {
    for (std::string_view element : run) out += element;
}

}  // namespace

// Each line keeps its line feed, so joining the lines restores the text exactly. "a\nb" gives
// "a\n" and "b", "a\n" gives one line and an empty text none; a last line with a feed differs from
// the same line without one.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t feed = text.find('\n', start);
        const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

Alignment align(std::span<const std::string_view> base, std::span<const std::string_view> side) {
    Interner interner(base.size() + side.size());
    const Ids base_ids = interner.intern(base);
    const Ids side_ids = interner.intern(side);
    Alignment out(base.size());
    myers::WorkBudget budget;
    const auto map = align_ids(base_ids, side_ids, budget);
    for (std::size_t i = 0; i < map.size(); ++i) {
        if (map[i] != kNoMatch) out[i] = map[i];
    }
    return out;
}

// If only one side changed the base, that side wins; if both made the same change, it is taken
// once. The result may be an engaged but empty run, which means a deletion or an empty chunk,
// whereas nullopt means that the sides disagree.
std::optional<std::span<const std::string_view>> agreed_run(const Chunk& chunk) {
    if (same_run(chunk.a, chunk.b)) return chunk.a;
    if (same_run(chunk.base, chunk.a)) return chunk.b;
    if (same_run(chunk.base, chunk.b)) return chunk.a;
    return std::nullopt;
}

bool walk_diff3(std::span<const std::string_view> base, std::span<const std::string_view> a,
                std::span<const std::string_view> b, const ChunkHandler& handler,
                myers::WorkBudget* budget) {
    Interner interner(base.size() + a.size() + b.size());
    const Ids base_ids = interner.intern(base);
    const Ids a_ids = interner.intern(a);
    const Ids b_ids = interner.intern(b);

    myers::WorkBudget own;
    myers::WorkBudget& total = budget != nullptr ? *budget : own;
    // Each side gets half of what is left, so a costly first diff cannot starve the second. Only
    // the units really used are charged back, and the rest stays available to the caller.
    const std::uint64_t allowance = total.left() / 2;
    myers::WorkBudget for_a(allowance), for_b(allowance);
    const auto map_a = align_ids(base_ids, a_ids, for_a);
    const auto map_b = align_ids(base_ids, b_ids, for_b);
    total.spend((allowance - for_a.left()) + (allowance - for_b.left()));
    // One half can run dry while the total still has units left, so the flag has to be passed on
    // explicitly.
    if (for_a.ran_out() || for_b.ran_out()) total.mark_ran_out();

    std::size_t base_pos = 0, a_pos = 0, b_pos = 0;
    for (std::size_t s = 0; s < base.size(); ++s) {
        // A base line missing from either side cannot separate chunks; it stays in the open chunk
        // until the next line that both sides kept.
        if (map_a[s] == kNoMatch || map_b[s] == kNoMatch) continue;
        // The lengths rely on matches rising along the base. With base x y z, a x Y z and b x y z
        // w, the walk yields an empty chunk before x, then y / Y / y before z, and finally the
        // tail with only w in b.
        const Chunk chunk{base.subspan(base_pos, s - base_pos), a.subspan(a_pos, map_a[s] - a_pos),
                          b.subspan(b_pos, map_b[s] - b_pos), base[s]};
        if (!handler(chunk)) return false;
        base_pos = s + 1;
        a_pos = map_a[s] + 1;
        b_pos = map_b[s] + 1;
    }
    // The tail is handed over even when it is empty, with no stable line after it. The handler's
    // answer here becomes the result of the walk.
    return handler(Chunk{base.subspan(base_pos), a.subspan(a_pos), b.subspan(b_pos), std::nullopt});
}

MergeOutcome merge(std::string_view base, std::string_view a, std::string_view b) {
    return merge(base, a, b, myers::WorkBudget::kDefault);
}

MergeOutcome merge(std::string_view base, std::string_view a, std::string_view b,
                   std::uint64_t work_units) {
    const auto base_lines = split_lines(base);
    const auto a_lines = split_lines(a);
    const auto b_lines = split_lines(b);

    // The whole-text hashes are only needed for conflict blocks; they are
    // computed once, at the first one.
    struct Hashes {
        std::string base, a, b;
    };
    // Filled at most once per merge, then reused by later conflicts.
    std::optional<Hashes> hashes;

    // One budget for the line diffs and every word diff of this merge.
    myers::WorkBudget budget(work_units);
    MergeOutcome outcome;
    outcome.text.reserve(std::max(a.size(), b.size()));
    walk_diff3(
        base_lines, a_lines, b_lines,
        [&](const Chunk& chunk) {
            // Cheapest test first; refinement draws on the same budget that the line diffs have
            // already reduced.
            if (const auto run = agreed_run(chunk)) {
                append_run(*run, outcome.text);
            } else if (auto refined = refine::refine_chunk(joined(chunk.base), joined(chunk.a),
                                                           joined(chunk.b), &budget)) {
                outcome.text += *refined;
            } else {
                if (!hashes) {
                    hashes = Hashes{markers::sha256_hex(base), markers::sha256_hex(a),
                                    markers::sha256_hex(b)};
                }
                // Only chunks that end as conflict blocks count, so a merge settled by refinement
                // alone is still Clean.
                ++outcome.hunks;
                markers::render_conflict(chunk.base, chunk.a, hashes->a, chunk.b, hashes->b,
                                         hashes->base, outcome.text);
            }
            // The stable line belongs after its chunk however the chunk was settled; the final
            // chunk has none.
            if (chunk.stable) outcome.text += *chunk.stable;
            return true;
        },
        &budget);
    outcome.kind = outcome.hunks == 0 ? MergeOutcome::Kind::Clean : MergeOutcome::Kind::Conflicted;
    // Read after the walk, so that it covers the refinements as well as the line diffs.
    outcome.budget_ran_out = budget.ran_out();
    return outcome;
}

}  // namespace tw::merge::diff3
