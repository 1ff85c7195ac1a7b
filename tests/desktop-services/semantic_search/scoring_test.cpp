/*
 * Checks how an index ranks its passages by words, by vectors and by both, using vectors whose
 * products are known in advance. Page specs are turned into an index, searched, and the results
 * reduced to "page@pos" texts that are compared in order. The first two tests pin down the rules
 * and exact scores on small hand-made pages. The last two build random pages from a fixed seed and
 * compare the ranking with a plain computation written out here, so a faster way of scoring may
 * not change the outcome.
 */
#include "desktop-services/semantic_search/scoring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "server-common/unicode.hpp"

namespace tw::desktop::semantic_search {
namespace {

// A passage vector whose dot product with the query vector `e0` (1, 0, 0, ...)
// is exactly `similarity`: the sum adds similarity * 1 and then only zeros.
std::vector<float> at(float similarity) {
    std::vector<float> v(kVectorSize, 0.0f);
    v[0] = similarity;
    // Fills the vector up to length 1: for 0.6 this is 0.8. `e0` is 0 at this place, so the
    // product does not change.
    v[1] = std::sqrt(1.0f - similarity * similarity);
    return v;
}

const std::vector<float> e0 = at(1.0f);

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// An empty vector makes a passage that can be found by words only.
struct Passage {
    std::string heading;
    std::string text;
    std::vector<float> vector;
};

struct PageSpec {
    std::string name;
    std::vector<Passage> passages;
};

// Passages of a page get the positions 0, 100, 200 and so on, so "a@100" is the second passage of
// "a". The page vector is a filler with product 0.5, below both the 0.79 and the 0.85 floor.
Index make_index(const std::vector<PageSpec>& specs) {
    Index index;
    for (const PageSpec& spec : specs) {
        // Found or created by name, so two specs of one name would end up in the same page.
        Page& page = index.pages[spec.name];
        page.vector = at(0.5f);
        std::uint64_t pos = 0;
        for (const Passage& p : spec.passages) {
            page.chunks.push_back(
                Chunk{.heading = p.heading, .text = p.text, .vector = p.vector, .pos = pos});
            pos += 100;
        }
    }
    return index;
}

// The answer as "page@pos" texts, best first.
std::vector<std::string> answer(const std::vector<SearchResult>& results) {
    std::vector<std::string> out;
    for (const SearchResult& r : results) out.push_back(r.page + "@" + std::to_string(r.pos));
    return out;
}

// The defaults let a case state only what it is about. A page in `exclude` does more than hide
// that page: when it has a vector, the related-page rules apply, with other floors and no word
// search.
struct ScoringCase {
    const char* name;
    std::vector<PageSpec> pages;
    std::string query = {};
    std::optional<std::vector<float>> vector = {};
    std::optional<std::string> exclude = {};
    std::size_t limit = 10;
    std::optional<PageNames> allowed = {};
    std::vector<std::string> expected;
};

TEST(Scoring, RanksWordsAndVectorsAsTheFusionRules) {
    const float below_floor = 0.78f;
    // Vector hits must reach the best product less 0.04, and at least 0.79: with 0.90 as best the
    // line is 0.86, so 0.86 stays and 0.85 goes. Related pages have the fixed floor 0.85 instead,
    // which is why 0.85 stays beside a best of 0.99. Fusion adds 1 / (rank + 61) for each list: in
    // the case with both, "c" is second in each and gets 2/62 = 0.032, ahead of 1/61 = 0.016 for
    // "a" and "b", each first in one list.
    const ScoringCase cases[] = {
        {.name = "best 0.90 keeps 0.86 and up",
         .pages = {{"a", {{"", "x", at(0.85f)}}},
                   {"b", {{"", "x", at(0.90f)}}},
                   {"c", {{"", "x", at(0.86f)}}},
                   {"d", {{"", "x", at(0.88f)}}}},
         .vector = e0,
         .expected = {"b@0", "d@0", "c@0"}},
        {.name = "a single hit below 0.79 is dropped",
         .pages = {{"a", {{"", "x", at(below_floor)}}}},
         .vector = e0,
         .expected = {}},
        {.name = "a single hit of exactly 0.79 stays",
         .pages = {{"a", {{"", "x", at(0.79f)}}}},
         .vector = e0,
         .expected = {"a@0"}},
        {.name = "equal fused scores come in candidate order",
         // "b" is the best word hit only, "a" the best vector hit only: both
         // score 1/61, and "a" comes first in the candidate list.
         .pages = {{"a", {{"", "nothing here", at(0.95f)}}}, {"b", {{"", "apple", at(0.1f)}}}},
         .query = "apple",
         .vector = e0,
         .expected = {"a@0", "b@0"}},
        {.name = "equal vector scores rank by candidate number",
         .pages = {{"B", {{"", "x", at(0.9f)}}}, {"a", {{"", "x", at(0.9f)}, {"", "y", at(0.9f)}}}},
         .vector = e0,
         .expected = {"B@0", "a@0"}},
        {.name = "limit 0 gives nothing",
         .pages = {{"a", {{"", "apple", at(0.9f)}}}},
         .query = "apple",
         .vector = e0,
         .limit = 0,
         .expected = {}},
        {.name = "limit counts pages, each page by its best passage",
         .pages = {{"a", {{"", "apple", {}}, {"", "apple apple", {}}}}, {"b", {{"", "apple", {}}}}},
         .query = "apple",
         .limit = 1,
         .expected = {"a@100"}},
        {.name = "a match inside a word scores 0.5, above one whole word (1/2.2)",
         .pages = {{"p1", {{"", "fore", {}}}}, {"p2", {{"", "forest", {}}}}},
         .query = "fore",
         .expected = {"p2@0", "p1@0"}},
        {.name = "two whole words (2/3.2) beat a match inside a word",
         .pages = {{"p1", {{"", "forest", {}}}}, {"p2", {{"", "fore fore", {}}}}},
         .query = "fore",
         .expected = {"p2@0", "p1@0"}},
        {.name = "the page name and the heading are part of the document",
         .pages = {{"Garden", {{"Roses", "text", {}}}}, {"other", {{"", "text", {}}}}},
         .query = "garden roses",
         .expected = {"Garden@0"}},
        {.name = "longer passages are divided by words / 600 + 1",
         .pages = {{"a", {{"", "apple" + repeat(" b", 600), {}}}},
                   {"b", {{"", "apple", {}}}}},
         .query = "APPLE",
         .expected = {"b@0", "a@0"}},
        {.name = "query words count once",
         .pages = {{"a", {{"", "pear pear pear", {}}}}, {"b", {{"", "apple", {}}}}},
         .query = "apple apple apple pear",
         .expected = {"a@0", "b@0"}},
        {.name = "words and a vector together rank a passage in both lists first",
         .pages = {{"a", {{"", "apple", {}}}},
                   {"b", {{"", "nothing", at(0.95f)}}},
                   {"c", {{"", "apple", at(0.94f)}}}},
         .query = "apple",
         .vector = e0,
         .expected = {"c@0", "a@0", "b@0"}},
        {.name = "a query without words and without a vector finds nothing",
         .pages = {{"a", {{"", "apple", at(0.9f)}}}},
         .query = " -- ",
         .expected = {}},
        {.name = "passages of another vector length are no vector hits",
         .pages = {{"a", {{"", "apple", {1.0f, 0.0f}}}}, {"b", {{"", "x", at(0.9f)}}}},
         .vector = e0,
         .expected = {"b@0"}},
        {.name = "a non-finite product is no vector hit",
         .pages = {{"a", {{"", "x", [] {
                               auto v = at(0.9f);
                               // Infinity times the 1 in `e0` makes the product infinite. Taken as
                               // a hit it would rank first and lift the line to infinity less
                               // 0.04, which would shut out "b" as well.
                               v[0] = std::numeric_limits<float>::infinity();
                               return v;
                           }()}}},
                   {"b", {{"", "x", at(0.9f)}}}},
         .vector = e0,
         .expected = {"b@0"}},
        {.name = "related pages: text ignored, 0.85 floor, the page itself never returned",
         .pages = {{"a", {{"", "apple", at(0.84f)}}},
                   {"b", {{"", "x", at(0.85f)}}},
                   {"self", {{"", "x", at(1.0f)}}},
                   {"z", {{"", "apple", at(0.99f)}}}},
         .query = "apple",
         .vector = e0,
         .exclude = "self",
         .expected = {"z@0", "b@0"}},
        {.name = "an excluded page without a vector is still searched by words",
         .pages = {{"self", {{"", "apple", {}}}}, {"x", {{"", "apple", {}}}}},
         .query = "apple",
         .exclude = "self",
         .expected = {"x@0"}},
        {.name = "an empty allowed set searches nothing",
         .pages = {{"a", {{"", "apple", at(0.9f)}}}},
         .query = "apple",
         .vector = e0,
         .allowed = PageNames{},
         .expected = {}},
        {.name = "a page missing from allowed is never returned",
         .pages = {{"a", {{"", "apple", at(0.9f)}}}, {"b", {{"", "apple", {}}}}},
         .query = "apple",
         .vector = e0,
         .allowed = PageNames{"b"},
         .expected = {"b@0"}},
        {.name = "non-ASCII documents are lowercased as a whole",
         .pages = {{"Stra\xC3\x9F" "e", {{"", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 x", {}}}},
                   // The sigma before the apostrophe is no final sigma when
                   // the document is lowercased as a whole.
                   {"apostrophe", {{"", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3'x", {}}}},
                   {"plain", {{"", "odos", {}}}}},
         .query = "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",  // "οδος" with its final sigma
         .expected = {"Stra\xC3\x9F" "e@0"}},
    };
    // Two traces by word: for "apple apple apple pear", "a" has 3 / 4.2 = 0.71 and "b" 1 / 2.2 =
    // 0.45, whereas counting "apple" three times would put "b" first with 1.36. In the case of the
    // long passage, some 600 words make the divisor about 2, so "a" falls to roughly 0.23 against
    // 0.45.
    for (const ScoringCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Index index = make_index(c.pages);
        // The span and the name below are views into the case, which outlives the search.
        std::optional<std::span<const float>> vector;
        if (c.vector) vector = std::span<const float>(*c.vector);
        std::optional<std::string_view> exclude;
        if (c.exclude) exclude = *c.exclude;
        // A null pointer means that all pages may be searched, an empty set that none may; the two
        // must not be mixed up.
        const auto results =
            index.search(c.query, vector, exclude, c.limit, c.allowed ? &*c.allowed : nullptr);
        EXPECT_EQ(answer(results), c.expected);
    }
}

TEST(Scoring, FusedScoresAreReciprocalRanks) {
    // By words "b" leads with 2 / 3.2 = 0.63 over 0.45 for "a". By vector "a" leads with 0.95, and
    // "c" at 0.94 is above the line of 0.91.
    const Index index = make_index({{"a", {{"", "apple", at(0.95f)}}},
                                    {"b", {{"", "apple apple", {}}}},
                                    {"c", {{"", "x", at(0.94f)}}}});
    const auto results = index.search("apple", e0, std::nullopt, 10, nullptr);
    ASSERT_EQ(answer(results), (std::vector<std::string>{"a@0", "b@0", "c@0"}));
    // "a": word rank 1 and vector rank 0; "b": word rank 0; "c": vector rank 1.
    EXPECT_EQ(results[0].score, 1.0f / ((1.0f + 60.0f) + 1.0f) + 1.0f / ((0.0f + 60.0f) + 1.0f));
    // Scores are compared exactly, not within a tolerance, so even a change in the order of the
    // float operations can fail this test.
    EXPECT_EQ(results[1].score, 1.0f / 61.0f);
    EXPECT_EQ(results[2].score, 1.0f / 62.0f);
    EXPECT_EQ(results[0].heading, "");
    EXPECT_EQ(results[0].excerpt, "apple");
}

// Passages are scored many at a time; every product must still be the plain
// sum in index order, including in a partly filled last block.
TEST(Scoring, VectorScoresAreThePlainSumsInIndexOrder) {
    // The fixed seed repeats the same numbers on each run, so a failure can be reproduced.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    std::vector<float> query(kVectorSize);
    for (float& x : query) x = noise(random);
    // Makes the first component dominate the product, with the noise in the others supplying the
    // rounding that the order of summation affects.
    query[0] = 1.0f;
    std::vector<PageSpec> specs;
    std::vector<std::pair<float, std::string>> expected;
    // 37 is prime, so blocks of any size from 2 to 36 leave a last block that is not full.
    for (int p = 0; p < 37; ++p) {
        std::vector<float> v(kVectorSize);
        for (float& x : v) x = noise(random);
        // 17 and 37 share no factor, so the pages get each step from 0 to 36 once, in mixed order:
        // page 0 has 0.81, page 1 has 0.827, page 3 has 0.824. The whole spread of 0.036 is less
        // than the 0.04 window, which keeps most pages above the line.
        v[0] = 0.81f + 0.001f * static_cast<float>((p * 17) % 37);
        // Adding to minus zero returns the other number unchanged, its sign included, which plus
        // zero does not do for a minus zero.
        float dot = -0.0f;
        // Float addition depends on the order of the terms, so this loop must stay a simple run
        // from first to last.
        for (std::size_t i = 0; i < v.size(); ++i) dot += v[i] * query[i];
        const std::string name = "p" + std::to_string(100 + p);
        specs.push_back({name, {{"", "x", v}}});
        expected.emplace_back(dot, name + "@0");
    }
    // Stable, so that equal products keep the order of the pages, as the index does with its
    // candidates.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    const float threshold = std::max(expected.front().first + -0.04f, 0.79f);
    std::vector<std::string> pages;
    for (const auto& [dot, page] : expected) {
        if (dot >= threshold) pages.push_back(page);
    }
    // Guards the test itself: with few pages above the line the comparison below would say little.
    ASSERT_GT(pages.size(), 20u);
    const Index index = make_index(specs);
    // An empty query leaves the vector list alone to decide, and a limit of 100 cuts none of the
    // 37 pages.
    EXPECT_EQ(answer(index.search("", query, std::nullopt, 100, nullptr)), pages);
}

// The word score as first principles give it: the document lowercased as a
// whole, split by `index::terms`, every query word looked up.
float plain_word_score(const std::vector<std::string>& words, std::string_view page,
                       std::string_view heading, std::string_view text) {
    // Joined before lowercasing, because a letter's lower form may depend on what stands next to
    // it, even across the spaces between name, heading and text.
    const std::string doc = common::unicode::to_lower(
        std::string(page) + " " + std::string(heading) + " " + std::string(text));
    const std::vector<std::string> found = index::terms(doc);
    float raw = -0.0f;
    for (const std::string& word : words) {
        const auto tf = static_cast<float>(std::count(found.begin(), found.end(), word));
        // Whole words and matches inside a word exclude each other: for "fore", the text "fore
        // forest" gives 1 / 2.2 and no extra 0.5. The share for whole words grows with their count
        // but stays below 1.
        if (tf > 0.0f)
            raw += tf / (tf + 1.2f);
        else if (doc.find(word) != std::string::npos)
            raw += 0.5f;
    }
    // The number of words in the whole document sets the divisor: 600 words halve the score. Zero
    // means that no query word was found, and the caller leaves such a page out.
    return raw > 0.0f ? raw / (static_cast<float>(found.size()) / 600.0f + 1.0f) : 0.0f;
}

// Word scores are computed character by character where the whole text's
// lowercasing allows it; the ranking must not differ from first principles
// on letters whose case mapping changes their length, needs their context or
// is no letter's simple mapping.
TEST(Scoring, WordRankingMatchesWholeDocumentLowercasing) {
    // Some literals are split before an "e" because a hex escape takes in all hex digits that
    // follow; joined, the "e" would become part of the escape.
    const std::vector<std::string> tokens = {
        "Stra\xC3\x9F"
        "e",
        "STRASSE",
        "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
        "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",
        "\xC4\xB0stanbul",
        "istanbul",
        "i\xCC\x87",
        "\xC7\x84"
        "emal",
        "\xC7\x86"
        "emal",
        "caf\xC3\xA9",
        "CAF\xC3\x89",
        "x_y",
        "\xEF\xAC\x81le",
        "\xE1\xBE\xBC",
        "\xE2\x84\xA6",
        "\xCF\x89",
        "\xC8\xBA",
        "\xE2\xB1\xA5",
        "\xE2\x84\xAA",
        "k",
        "\xD9\xA1\xD9\xA2",
        "\xE2\x85\xAB",
        "x\xC2\xB2",
        "\xF0\x9F\x98\x80",
        "apple",
        "APPLE",
        "pineapple",
        "42"};
    // The empty separator fuses two tokens into one longer word, which produces matches inside
    // words and letters next to unexpected neighbours.
    const std::vector<std::string> separators = {" ", "'", "-", "", "\n", "\xC2\xA0"};
    std::mt19937 random(11);
    auto pick = [&](const std::vector<std::string>& from) {
        // Both bounds of the distribution are included, hence the size less 1.
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    std::vector<PageSpec> specs;
    for (int p = 0; p < 60; ++p) {
        std::string text;
        const int length = 2 + p % 7;
        // Texts have 2 to 8 tokens. The compiler may make the two picks in either order, so the
        // pages can differ between compilers; the comparison holds for whatever pages come out.
        for (int t = 0; t < length; ++t) text += pick(tokens) + pick(separators);
        // Numbering from 100 gives all names three digits, so their order as text is also their
        // order as numbers, and ties fall alike in the index and in the list built here.
        specs.push_back({"p" + std::to_string(100 + p), {{pick(tokens), text, {}}}});
    }
    const Index index = make_index(specs);
    for (int q = 0; q < 200; ++q) {
        std::string query = pick(tokens);
        if (q % 2) query += " " + pick(tokens);
        std::vector<std::string> words;
        // Repeated query words are dropped and the first order is kept, since the scores are float
        // sums and depend on the order of the words.
        for (std::string& word : index::terms(query)) {
            if (std::find(words.begin(), words.end(), word) == words.end())
                words.push_back(std::move(word));
        }
        std::vector<std::pair<float, std::string>> scored;
        // Each page has a single passage, so its score is the page's score and its position is 0.
        for (const PageSpec& spec : specs) {
            const Passage& passage = spec.passages.front();
            const float score = plain_word_score(words, spec.name, passage.heading, passage.text);
            if (score > 0.0f) scored.emplace_back(score, spec.name + "@0");
        }
        std::stable_sort(scored.begin(), scored.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<std::string> expected;
        for (const auto& entry : scored) expected.push_back(entry.second);
        SCOPED_TRACE(query);
        // Without a vector the fused order is the order by words, and 100 is more than the 60
        // pages, so the whole ranking is compared.
        EXPECT_EQ(answer(index.search(query, std::nullopt, std::nullopt, 100, nullptr)), expected);
    }
}

}  // namespace
}  // namespace tw::desktop::semantic_search
