#!/usr/bin/env bash
# Builds the rendering benchmark in Release (build/bench) and runs it three
# times, reporting the median: hostile pages (a run of "[" then one "]",
# "[[a]b" repeated) and ordinary prose with links at 256 KiB to 2 MiB. Linear
# rendering shows as a flat bytes/s figure across the sizes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_TESTS=OFF -DTW_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${TW_BENCH_JOBS:-3}" --target bench_render
"$build/bench/bench_render" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true "$@" |
    grep -E '^(Benchmark|-|.*_median)'
