// Hybrid ranking of the passages of one space's index for one query
// (`Index::search`): a word score computed on the fly from the query words
// and each passage's page name, heading and text, and a vector score, the dot
// product of the query vector with each passage's embedding, merged by
// reciprocal-rank fusion with the constant 60.
//
// Which passages take part (candidates, numbered from 0 in this order): the
// pages in the index's order (names ascending by bytes), except `exclude` and,
// when `allowed` is given, every page not in it (an empty set searches
// nothing); each page's passages in text order.
//
// Word score: the query words are the distinct `index::terms` of the query
// (none in related-page mode, when both `exclude` and a vector are given).
// The passage document is "{page} {heading} {text}" lowercased as a whole;
// each query word adds tf / (tf + 1.2) when it occurs tf times among the
// document's words, else 0.5 when it occurs inside the document as bytes
// ("fore" in "forest"), else 0; a positive sum is divided by
// (words / 600 + 1) and makes a word hit. Word hits are never cut.
//
// Vector score: the dot product with every passage vector of the query
// vector's length, summed in index order from -0; every finite product is a
// vector hit. The vector hits keep only those at or above a threshold: 0.85 in
// related-page mode, else the larger of (best - 0.04) and 0.79.
//
// Fusion: each list, best first (ties by candidate number), gives the hit of
// rank r (from 0) 1 / (r + 60 + 1); a candidate in both lists adds the vector
// share to the word share. The results are the fused candidates best first
// (ties by candidate number), one per page (its best passage), at most
// `limit` of them.
//
// Every score and every step of arithmetic on it is a 32-bit float, evaluated
// in the order given above, so two machines rank alike. The function reads
// the index only, touches nothing shared and reports no errors; the caller
// holds the space's index lock while it runs.
#pragma once

#include <cstdint>
#include <string>

#include "desktop-services/semantic_search/index.hpp"

namespace tw::desktop::semantic_search {

// One page of a search's answer, represented by its best passage.
struct SearchResult {
    std::string page;     // the page name (its path without ".md")
    std::uint64_t pos;    // the passage's start, in UTF-16 code units
    std::string heading;  // the passage's heading
    std::string excerpt;  // the whole passage text
    float score;          // the fused rank score: a ranking value, not a probability

    bool operator==(const SearchResult&) const = default;
};

}  // namespace tw::desktop::semantic_search
