// Three-way merge of a 1 MiB page edited on both sides (a scattered 1% of
// the lines changed on each side).
//
//   bench_merge                      run the Google Benchmark cases
//   bench_merge --write DIR          write DIR/base.md, DIR/a.md, DIR/b.md
//   bench_merge --merge A BASE B     merge the three files once and print the
//                                    result, like `git merge-file -p A BASE B`
//
// bench/merge.sh uses the last two forms to compare time and peak memory with
// `git merge-file` on the same files.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "server-merge/diff3.hpp"

namespace {

constexpr std::size_t kPageBytes = 1048576;

class Words {
  public:
    explicit Words(unsigned seed) : rng_(seed) {}

    std::string line() {
        static constexpr std::string_view words[] = {
            "the",    "note",   "space",  "page",   "link",   "merge", "text",  "sync",
            "server", "client", "file",   "change", "remote", "local", "draft", "review",
            "idea",   "list",   "task",   "done",   "write",  "read",  "open",  "close",
            "branch", "commit", "author", "date",   "tag",    "index"};
        std::string out;
        switch (rng_() % 8) {
            case 0:
                out = "## ";
                break;
            case 1:
                out = "- [ ] ";
                break;
            case 2:
                out = "* ";
                break;
            default:
                break;
        }
        const std::size_t count = 3 + rng_() % 14;
        for (std::size_t i = 0; i < count; ++i) {
            if (i != 0) out += ' ';
            out += words[rng_() % std::size(words)];
        }
        // A number makes most lines distinct, as in real notes.
        out += ' ';
        out += std::to_string(rng_() % 100000);
        out += '\n';
        return out;
    }

    std::size_t below(std::size_t n) { return rng_() % n; }

  private:
    std::mt19937 rng_;
};

std::vector<std::string> base_lines() {
    Words words(1);
    std::vector<std::string> lines;
    std::size_t total = 0;
    for (;;) {
        std::string line = words.line();
        if (total + line.size() > kPageBytes) break;
        total += line.size();
        lines.push_back(std::move(line));
    }
    return lines;
}

// Replaces 1% of the lines, at scattered places chosen by the seed.
std::string edited(std::vector<std::string> lines, unsigned seed) {
    Words words(seed);
    const std::size_t changes = lines.size() / 100;
    for (std::size_t i = 0; i < changes; ++i) lines[words.below(lines.size())] = words.line();
    std::string text;
    for (const auto& line : lines) text += line;
    return text;
}

struct Page {
    std::string base, a, b;
};

const Page& page() {
    static const Page p = [] {
        const auto lines = base_lines();
        std::string base;
        for (const auto& line : lines) base += line;
        return Page{base, edited(lines, 2), edited(lines, 3)};
    }();
    return p;
}

void BM_MergeOneMiBPage(benchmark::State& state) {
    const Page& p = page();
    std::size_t hunks = 0;
    for (auto _ : state) {
        auto outcome = tw::merge::diff3::merge(p.base, p.a, p.b);
        hunks = outcome.hunks;
        benchmark::DoNotOptimize(outcome.text.data());
    }
    state.counters["hunks"] = static_cast<double>(hunks);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.base.size()));
}
BENCHMARK(BM_MergeOneMiBPage)->Unit(benchmark::kMillisecond);

// The same page with both sides making the same edits: the line diffs are
// the same size, and every chunk agrees.
void BM_MergeOneMiBPageSameEdits(benchmark::State& state) {
    const Page& p = page();
    for (auto _ : state) {
        auto outcome = tw::merge::diff3::merge(p.base, p.a, p.a);
        benchmark::DoNotOptimize(outcome.text.data());
    }
}
BENCHMARK(BM_MergeOneMiBPageSameEdits)->Unit(benchmark::kMillisecond);

bool write_file(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

bool read_file(const char* path, std::string& data) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    data = buffer.str();
    return static_cast<bool>(in);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
        const std::string dir = argv[2];
        const Page& p = page();
        if (!write_file(dir + "/base.md", p.base) || !write_file(dir + "/a.md", p.a) ||
            !write_file(dir + "/b.md", p.b)) {
            std::cerr << "could not write the pages to " << dir << "\n";
            return 2;
        }
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "--merge") == 0) {
        std::string a, base, b;
        if (!read_file(argv[2], a) || !read_file(argv[3], base) || !read_file(argv[4], b)) {
            std::cerr << "could not read the three files\n";
            return 2;
        }
        const auto outcome = tw::merge::diff3::merge(base, a, b);
        std::fwrite(outcome.text.data(), 1, outcome.text.size(), stdout);
        // Like git merge-file: the number of conflicts, capped.
        return static_cast<int>(std::min<std::size_t>(outcome.hunks, 127));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
