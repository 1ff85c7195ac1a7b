#!/usr/bin/env bash
# Builds the git runner benchmark in Release (build/bench) and runs it three
# times: 500 runs of `git rev-parse HEAD` through the runner beside plain
# posix_spawn, median added time per run (goal: at most 1 ms).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_TESTS=OFF -DTW_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${TW_BENCH_JOBS:-3}" --target bench_git_runner
for run in 1 2 3; do
  echo "run $run"
  "$build/bench/bench_git_runner"
done
