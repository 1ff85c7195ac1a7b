#!/usr/bin/env bash
# Builds the history-query benchmark in Release (build/bench) and runs it:
# space_log (limit 50, with and without a query) and file_history on a
# 10,000-commit repository made with `git fast-import`, beside the same git
# commands run directly. Extra arguments go to the benchmark
# (--runs N, --repeat K, --keep DIR to reuse a built repository).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_TESTS=OFF -DTW_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${TW_BENCH_JOBS:-3}" --target bench_read
"$build/bench/bench_read" "$@"
