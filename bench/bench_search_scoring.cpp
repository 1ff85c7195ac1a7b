// Ranking one query over a space's passages (`Index::search`), timed inside
// the process on data that bench/search_scoring.py writes, so that its
// Python peers rank exactly the same passages. Not a Google Benchmark program.
//
//   bench_search_scoring vector VECTORS QUERY PER_PAGE
//       VECTORS: rows of 384 little-endian floats, one per passage, PER_PAGE
//       passages per page; QUERY: one row. Searches with the query vector
//       and no words (the vector half), limit 20.
//   bench_search_scoring words PASSAGES QUERY_TEXT
//       PASSAGES: a JSON array of [page, heading, text] in page order.
//       Searches with the words of QUERY_TEXT and no vector, limit 20.
//
// Prints the median seconds of 3 searches after one untimed search, then the
// results, one "page<TAB>pos" line each, best first.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-services/semantic_search/scoring.hpp"
#include "server-common/strict_json.hpp"

namespace {

namespace search = tw::desktop::semantic_search;

std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<float> floats_of(const std::string& bytes) {
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

std::string page_name(std::size_t page) { return fmt::format("notes/page {:06}", page); }

template <typename Search>
int run(const Search& query) {
    query();
    std::vector<double> seconds;
    std::vector<search::SearchResult> results;
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        results = query();
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    fmt::print("{:.6f}\n", seconds[1]);
    for (const auto& result : results) fmt::print("{}\t{}\n", result.page, result.pos);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "vector" && argc == 5) {
        const std::vector<float> rows = floats_of(slurp(argv[2]));
        const std::vector<float> query = floats_of(slurp(argv[3]));
        const std::size_t per_page = std::stoul(argv[4]);
        search::Index index;
        const std::size_t passages = rows.size() / query.size();
        for (std::size_t p = 0; p < passages; ++p) {
            auto& page = index.pages[page_name(p / per_page)];
            const auto* row = rows.data() + p * query.size();
            page.chunks.push_back({.heading = "",
                                   .text = "x",
                                   .vector = std::vector<float>(row, row + query.size()),
                                   .pos = (p % per_page) * 1200});
        }
        return run(
            [&] { return index.search("", std::span<const float>(query), {}, 20, nullptr); });
    }
    if (command == "words" && argc == 4) {
        const auto passages = tw::common::json::parse_strict(slurp(argv[2]));
        if (!passages) {
            fmt::print(stderr, "{}\n", passages.error());
            return 1;
        }
        search::Index index;
        std::uint64_t pos = 0;
        for (const auto& passage : *passages) {
            auto& page = index.pages[passage[0].get<std::string>()];
            if (page.chunks.empty()) pos = 0;
            page.chunks.push_back({.heading = passage[1].get<std::string>(),
                                   .text = passage[2].get<std::string>(),
                                   .vector = {},
                                   .pos = pos});
            pos += 1200;
        }
        const std::string text = argv[3];
        return run([&] { return index.search(text, std::nullopt, {}, 20, nullptr); });
    }
    std::fputs(
        "usage: bench_search_scoring vector VECTORS QUERY PER_PAGE | words PASSAGES QUERY_TEXT\n",
        stderr);
    return 2;
}
