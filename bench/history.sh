#!/usr/bin/env bash
# Builds the history benchmarks in Release (build/bench) and runs them: the
# engine's debounced commit of 1,000 pages beside "git add" + "git commit" of
# the same files (median of 3), then PUT latency on tw-serve-space while the
# engine commits 1,000 pages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_TESTS=OFF -DTW_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${TW_BENCH_JOBS:-3}" --target bench_history tw-serve-space
"$build/bench/bench_history"
python3 "$root/bench/history_put.py" "$build/tools/tw-serve-space"
