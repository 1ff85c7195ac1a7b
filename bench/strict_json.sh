#!/usr/bin/env bash
# Builds the strict JSON benchmark in Release (build/bench) and runs it three
# times, reporting the median: an 8 MiB object of 500,000 keys read and
# refused by the strict reader, beside nlohmann's plain parse of the same bytes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_TESTS=OFF -DTW_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${TW_BENCH_JOBS:-4}" --target bench_strict_json
"$build/bench/bench_strict_json" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true "$@" |
    grep -E '^(Benchmark|-|.*_median)'
