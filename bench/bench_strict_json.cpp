// Strict JSON reading of a large object: an 8 MiB reconcile-sized body of
// 500,000 small keys, read whole and refused for a key repeated at its end,
// beside nlohmann's plain parse of the same bytes (which neither checks
// duplicates nor keeps key order).
//
//   bench_strict_json        run the cases (bench/strict_json.sh: median of 3)
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "server-common/strict_json.hpp"

namespace {

constexpr int kKeys = 500000;

// {"key_0000000":1,...}: 500,000 keys, 16 bytes each, about 8 MiB.
std::string object_text(bool repeat_first_key_at_end) {
    std::string text = "{";
    text.reserve(static_cast<std::size_t>(kKeys) * 17 + 32);
    char item[32];
    for (int i = 0; i < kKeys; ++i) {
        const int n = std::snprintf(item, sizeof item, "%s\"key_%07d\":1", i == 0 ? "" : ",", i);
        text.append(item, static_cast<std::size_t>(n));
    }
    if (repeat_first_key_at_end) text += ",\"key_0000000\":2";
    text += "}";
    return text;
}

void StrictRead(benchmark::State& state) {
    const std::string text = object_text(false);
    for (auto _ : state) {
        auto value = tw::common::json::parse_strict(text);
        if (!value || value->size() != kKeys) state.SkipWithError("not read");
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void StrictRefuseRepeatAtEnd(benchmark::State& state) {
    const std::string text = object_text(true);
    for (auto _ : state) {
        auto value = tw::common::json::parse_strict(text);
        if (value) state.SkipWithError("not refused");
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void NlohmannPlainParse(benchmark::State& state) {
    const std::string text = object_text(false);
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(StrictRead)->Unit(benchmark::kMillisecond);
BENCHMARK(StrictRefuseRepeatAtEnd)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannPlainParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
