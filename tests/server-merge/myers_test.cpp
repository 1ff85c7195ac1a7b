#include "server-merge/myers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <vector>

// Counts the bytes live on the heap so that a test can see the peak memory
// one diff takes. Each block carries its size in a header in front of it.
namespace {

std::atomic<std::size_t> g_live_bytes{0};
std::atomic<std::size_t> g_peak_bytes{0};

constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(std::size_t size) {
    void* block = std::malloc(size + kHeader);
    if (block == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = size;
    const std::size_t live = g_live_bytes.fetch_add(size) + size;
    std::size_t peak = g_peak_bytes.load();
    while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(block) + kHeader;
}

void counted_free(void* p) noexcept {
    if (p == nullptr) return;
    void* block = static_cast<char*>(p) - kHeader;
    g_live_bytes.fetch_sub(*static_cast<std::size_t*>(block));
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace tw::merge::myers {

void PrintTo(const Match& m, std::ostream* os) {
    *os << "{old " << m.old_index << ", new " << m.new_index << ", length " << m.length << "}";
}

namespace {

using Seq = std::vector<std::uint32_t>;

Seq seq(std::string_view letters) { return Seq(letters.begin(), letters.end()); }

// Length of a longest common subsequence, by the quadratic table.
std::size_t lcs_length(const Seq& a, const Seq& b) {
    std::vector<std::size_t> row(b.size() + 1, 0), prev(b.size() + 1, 0);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            row[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], row[j - 1]);
        }
        std::swap(row, prev);
    }
    return prev[b.size()];
}

// Checks that the runs are real matches, ordered, non-touching and inside
// both sequences; answers the number of matched elements.
std::size_t checked_matches(const Seq& a, const Seq& b, const std::vector<Match>& runs) {
    std::size_t matched = 0;
    std::size_t next_a = 0, next_b = 0;
    bool first = true;
    for (const Match& r : runs) {
        EXPECT_GT(r.length, 0u);
        EXPECT_GE(r.old_index, next_a);
        EXPECT_GE(r.new_index, next_b);
        if (!first) {
            EXPECT_FALSE(r.old_index == next_a && r.new_index == next_b)
                << "touching runs were not joined";
        }
        EXPECT_LE(r.old_index + r.length, a.size());
        EXPECT_LE(r.new_index + r.length, b.size());
        if (r.old_index + r.length > a.size() || r.new_index + r.length > b.size()) return matched;
        for (std::size_t i = 0; i < r.length; ++i) {
            EXPECT_EQ(a[r.old_index + i], b[r.new_index + i]);
        }
        matched += r.length;
        next_a = r.old_index + r.length;
        next_b = r.new_index + r.length;
        first = false;
    }
    return matched;
}

struct Case {
    const char* name;
    std::string_view a;
    std::string_view b;
    std::vector<Match> expected;
};

class MyersCaseTest : public ::testing::TestWithParam<Case> {};

TEST_P(MyersCaseTest, GivesTheExpectedMinimalRuns) {
    const Case& c = GetParam();
    const Seq a = seq(c.a), b = seq(c.b);
    const auto runs = diff(a, b);
    EXPECT_EQ(checked_matches(a, b, runs), lcs_length(a, b));
    EXPECT_EQ(runs, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MyersCaseTest,
    ::testing::Values(
        Case{"BothEmpty", "", "", {}}, Case{"OldEmpty", "", "abc", {}},
        Case{"NewEmpty", "abc", "", {}}, Case{"Identical", "abc", "abc", {{0, 0, 3}}},
        Case{"NothingShared", "abc", "xyz", {}}, Case{"InsertAtStart", "bc", "abc", {{0, 1, 2}}},
        Case{"InsertInMiddle", "ac", "abc", {{0, 0, 1}, {1, 2, 1}}},
        Case{"InsertAtEnd", "ab", "abc", {{0, 0, 2}}},
        Case{"DeleteInMiddle", "abc", "ac", {{0, 0, 1}, {2, 1, 1}}},
        Case{"ReplaceInMiddle", "axc", "ayc", {{0, 0, 1}, {2, 2, 1}}},
        // Repeats at the edges of a change: the prefix is matched first.
        Case{"RepeatedInsertion", "aa", "aaa", {{0, 0, 2}}},
        Case{"RepeatedDeletion", "aaab", "ab", {{0, 0, 1}, {3, 1, 1}}},
        // The example of Myers's paper: distance 5, four matches.
        Case{"PaperExample", "abcabba", "cbabac", {{1, 1, 1}, {3, 2, 2}, {6, 4, 1}}},
        Case{"MoveToFront", "abcd", "dabc", {{0, 1, 3}}},
        // Letters only one side has never match and split runs.
        Case{"OneSidedLettersBetween", "axbyc", "azbwcv", {{0, 0, 1}, {2, 2, 1}, {4, 4, 1}}},
        Case{"RewrittenMiddle", "abXYZcd", "abUVWcd", {{0, 0, 2}, {5, 5, 2}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(MyersTest, EditScriptIsMinimalOnRandomSequences) {
    std::mt19937 rng(20240611);
    for (int iteration = 0; iteration < 4000; ++iteration) {
        const std::uint32_t alphabet = 2 + rng() % 5;
        // Some pairs use letters that only the new sequence has.
        const std::uint32_t new_alphabet = alphabet + (iteration % 3 == 0 ? 3 : 0);
        // Lengths of very different sizes too, so paths run along the edges.
        const std::size_t na = rng() % (iteration % 4 == 0 ? 60 : 25);
        const std::size_t nb = rng() % (iteration % 4 == 1 ? 60 : 25);
        Seq a(na), b(nb);
        for (auto& e : a) e = rng() % alphabet;
        // Half of the pairs are edits of each other, half are unrelated.
        if (iteration % 2 == 0) {
            b = a;
            const int edits = static_cast<int>(rng() % 6);
            for (int e = 0; e < edits; ++e) {
                const auto pos = b.empty() ? 0 : rng() % (b.size() + 1);
                if (rng() % 2 == 0 && pos < b.size()) {
                    b.erase(b.begin() + static_cast<std::ptrdiff_t>(pos));
                } else {
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos), rng() % new_alphabet);
                }
            }
        } else {
            for (auto& e : b) e = rng() % new_alphabet;
        }
        const auto runs = diff(a, b);
        ASSERT_EQ(checked_matches(a, b, runs), lcs_length(a, b)) << "iteration " << iteration;
    }
}

TEST(MyersTest, SparseIdentifiersGiveTheSameRunsAsDenseOnes) {
    // Identifiers far apart take the hash-set path of the search.
    const auto spread = [](const Seq& s) {
        Seq out;
        for (auto e : s) out.push_back(0xFFFFFFFFu - e * 0x10000001u);
        return out;
    };
    std::mt19937 rng(7);
    for (int iteration = 0; iteration < 500; ++iteration) {
        Seq a(rng() % 20), b(rng() % 20);
        for (auto& e : a) e = rng() % 4;
        for (auto& e : b) e = rng() % 6;
        EXPECT_EQ(diff(spread(a), spread(b)), diff(a, b));
    }
}

TEST(MyersTest, SpentBudgetLeavesAValidLongerScript) {
    // Reversing 20000 shared elements needs about 400 million steps to be
    // searched exactly; the budget stops the search long before.
    const std::size_t n = 20000;
    Seq a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = b[n - 1 - i] = static_cast<std::uint32_t>(i % 7000);
    // Same prefix and suffix, so that part is matched without search.
    a.insert(a.begin(), 9000);
    b.insert(b.begin(), 9000);
    a.push_back(9001);
    b.push_back(9001);
    WorkBudget budget(1 << 20);
    const auto runs = diff(a, b, budget);
    EXPECT_TRUE(budget.exhausted());
    const std::size_t matched = checked_matches(a, b, runs);
    EXPECT_GE(matched, 2u);

    // With nothing to spend, only the common ends are matched.
    WorkBudget none(0);
    EXPECT_EQ(diff(seq("xabcy"), seq("xcbay"), none), (std::vector<Match>{{0, 0, 1}, {4, 4, 1}}));
    // Small inputs stay exact with the default budget.
    EXPECT_EQ(diff(seq("xabcy"), seq("xcbay")).size(), 3u);
}

TEST(MyersTest, LargeInputWithManyChangesTakesLinearMemory) {
    // 200000 elements with a pair of neighbours swapped every 50: an edit
    // distance of 8000 among elements both sides hold, where a search that
    // keeps its trace would hold tens of millions of entries.
    const std::size_t n = 200000;
    Seq a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<std::uint32_t>(i);
    b = a;
    for (std::size_t i = 25; i + 1 < n; i += 50) std::swap(b[i], b[i + 1]);

    const std::size_t before = g_live_bytes.load();
    g_peak_bytes.store(before);
    const auto runs = diff(a, b);
    const std::size_t peak = g_peak_bytes.load() - before;

    EXPECT_EQ(checked_matches(a, b, runs), n - n / 50);
    // A few vectors of (N+M) entries plus the runs; allow 64 bytes per
    // element of input.
    EXPECT_LE(peak, 64 * (a.size() + b.size())) << "peak bytes " << peak;
}

}  // namespace
}  // namespace tw::merge::myers
