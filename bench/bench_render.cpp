// Server-side rendering of hostile pages (wiki-link rewrite, then Markdown to
// HTML) at doubling sizes, and the wiki-link rewrite alone: the time per byte
// stays flat when the work is linear in the page size. Ordinary prose with
// links is the reference.
//
//   bench_render        run the cases (bench/render.sh: median of 3)
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "server/ssr.hpp"

namespace {

// A page of about `size` bytes made of `unit` repeated, then `tail`.
std::string repeated(std::string_view unit, std::size_t size, std::string_view tail = {}) {
    std::string page;
    page.reserve(size + tail.size());
    while (page.size() + unit.size() <= size) page.append(unit);
    page.append(tail);
    return page;
}

void render(benchmark::State& state, const std::string& page) {
    const auto links = tw::server::SpaceLinks::create({"Page.md", "Notes/Today.md"}, "");
    for (auto _ : state) {
        std::string html =
            tw::server::render_markdown(tw::server::convert_wiki_links(page, "index.md", links));
        benchmark::DoNotOptimize(html);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(page.size()));
}

// The wiki-link rewrite alone, without the Markdown renderer.
void scan(benchmark::State& state, const std::string& page) {
    const auto links = tw::server::SpaceLinks::create({"Page.md", "Notes/Today.md"}, "");
    for (auto _ : state) {
        std::string markdown = tw::server::convert_wiki_links(page, "index.md", links);
        benchmark::DoNotOptimize(markdown);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(page.size()));
}

void ScanOpeningBracketsThenOneClose(benchmark::State& state) {
    scan(state, repeated("[", static_cast<std::size_t>(state.range(0)), "]"));
}

void ScanFailedCloses(benchmark::State& state) {
    scan(state, repeated("[[a]b", static_cast<std::size_t>(state.range(0))));
}

void OpeningBracketsThenOneClose(benchmark::State& state) {
    render(state, repeated("[", static_cast<std::size_t>(state.range(0)), "]"));
}

void FailedCloses(benchmark::State& state) {
    render(state, repeated("[[a]b", static_cast<std::size_t>(state.range(0))));
}

void ProseWithLinks(benchmark::State& state) {
    render(state, repeated("Some words about [[Page]] and [[Notes/Today|today]].\n\n",
                           static_cast<std::size_t>(state.range(0))));
}

constexpr std::int64_t kFrom = 256 * 1024;
constexpr std::int64_t kTo = 2 * 1024 * 1024;

BENCHMARK(ScanOpeningBracketsThenOneClose)
    ->RangeMultiplier(2)
    ->Range(kFrom, kTo)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ScanFailedCloses)->RangeMultiplier(2)->Range(kFrom, kTo)->Unit(benchmark::kMillisecond);
BENCHMARK(OpeningBracketsThenOneClose)
    ->RangeMultiplier(2)
    ->Range(kFrom, kTo)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(FailedCloses)->RangeMultiplier(2)->Range(kFrom, kTo)->Unit(benchmark::kMillisecond);
BENCHMARK(ProseWithLinks)->RangeMultiplier(2)->Range(kFrom, kTo)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
