#!/usr/bin/env bash
# Builds the conflict-listing benchmark in Release (build/bench) and runs it:
# the second listing of 100 conflicted pages beside the same git commands
# spawned directly, median of 3 rounds each.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_TESTS=OFF -DTW_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${TW_BENCH_JOBS:-3}" --target bench_conflicts
"$build/bench/bench_conflicts" "$root/tests/fixtures/conflicted_merge.sh"
