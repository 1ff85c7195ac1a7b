#!/usr/bin/env bash
# Builds the storage benchmark in Release (build/bench) and runs it: listing
# 10,000 files beside `find -printf`, hashing 64 MiB beside `openssl dgst`.
# Extra arguments go to the benchmark (e.g. --benchmark_filter=List).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_TESTS=OFF -DTW_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${TW_BENCH_JOBS:-4}" --target bench_storage
"$build/bench/bench_storage" --benchmark_min_time=1 "$@"
