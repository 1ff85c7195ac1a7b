// The index file of a space at its full size (10,000 pages, 20,000 passages
// of 1,200 characters), written and read the way the search service does.
// Driven by bench/search_index.py, which times the peers; not a Google
// Benchmark program.
//
//   bench_search_index write DIR   saves the index into DIR (write, fsync,
//                                  rename); prints the seconds and the path
//   bench_search_index read FILE   reads the file into an index; prints the
//                                  seconds and the decoded index's bytes
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "desktop-services/semantic_search/index_file.hpp"

namespace {

namespace search = tw::desktop::semantic_search;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// Prose of exactly `chars` characters, mostly ASCII with some accented letters.
std::string prose(std::size_t chars, unsigned seed) {
    static constexpr std::string_view kWords[] = {
        "the",   "notes", "page",  "search",       "index", "passage", "heading", "caf\xC3\xA9",
        "space", "links", "draft", "na\xC3\xAFve", "idea",  "meeting", "todo",    "garden"};
    std::string out;
    std::size_t count = 0;
    while (count < chars) {
        seed = seed * 1103515245u + 12345u;
        const std::string_view word = kWords[(seed >> 16) % std::size(kWords)];
        out += (seed >> 8) % 11 == 0 ? '\n' : ' ';
        out += word;
        count += 1 + char_count(word);
    }
    // Cut at the character boundary after `chars` characters.
    std::size_t at = 0;
    for (std::size_t seen = 0; at < out.size(); ++at) {
        if ((static_cast<unsigned char>(out[at]) & 0xC0) != 0x80 && seen++ == chars) break;
    }
    out.resize(at);
    out[0] = 'A';  // a passage starts with a letter
    return out;
}

std::vector<float> vector_of(unsigned seed) {
    std::vector<float> values(search::kVectorSize);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>((seed * 31 + i * 7) % 1000) / 1000.0f - 0.5f;
    return values;
}

search::Index full_index() {
    search::Index index;
    for (unsigned p = 0; p < search::kMaxIndexPages; ++p) {
        auto& page = index.pages[fmt::format("notes/page {:05}", p)];
        page.vector = vector_of(p);
        page.hash = std::string(64, "0123456789abcdef"[p % 16]);
        page.modified = 1'765'000'000'000 + p;
        page.size = 2400;
        for (unsigned c = 0; c < 2; ++c) {
            page.chunks.push_back({.heading = fmt::format("Section {}", c),
                                   .text = prose(search::kMaxPassageChars, p * 2 + c),
                                   .vector = vector_of(p * 2 + c + 7),
                                   .pos = c * 1200u});
        }
    }
    return index;
}

std::size_t decoded_bytes(const search::Index& index) {
    std::size_t bytes = 0;
    for (const auto& [name, page] : index.pages) {
        bytes += name.size() + page.hash.size() + (page.vector ? page.vector->size() * 4 : 0);
        for (const auto& chunk : page.chunks)
            bytes += chunk.heading.size() + chunk.text.size() + chunk.vector.size() * 4;
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: bench_search_index write DIR | read FILE\n", stderr);
        return 2;
    }
    const std::string_view command = argv[1];
    if (command == "write") {
        const search::Index index = full_index();
        const auto start = std::chrono::steady_clock::now();
        const auto saved = search::index_file::save(
            argv[2], "bench", [&](int fd) { return index.write(fd); }, [] { return true; });
        const double seconds = seconds_since(start);
        if (!saved) {
            fmt::print(stderr, "{}\n", saved.error().text);
            return 1;
        }
        fmt::print("{:.6f} {}\n", seconds, search::index_file::path(argv[2], "bench").string());
        return 0;
    }
    if (command == "read") {
        const auto start = std::chrono::steady_clock::now();
        const auto index = search::index_file::read(argv[2]);
        const double seconds = seconds_since(start);
        if (!index) {
            fmt::print(stderr, "{}\n", index.error().text);
            return 1;
        }
        fmt::print("{:.6f} {}\n", seconds, decoded_bytes(*index));
        return 0;
    }
    std::fputs("usage: bench_search_index write DIR | read FILE\n", stderr);
    return 2;
}
