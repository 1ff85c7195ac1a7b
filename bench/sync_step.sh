#!/usr/bin/env bash
# Builds the sync-step benchmark in Release (build/bench) and runs it: an idle
# step against a file:// remote beside the same fetch and rev-list run
# directly, median of 3 rounds each, and the managed transport's preparation.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_TESTS=OFF -DTW_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${TW_BENCH_JOBS:-3}" --target bench_sync_step
"$build/bench/bench_sync_step"
