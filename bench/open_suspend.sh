#!/usr/bin/env bash
# Builds desktop-backend and tw-serve-space in Release (build/bench-tools) and
# measures the open latency of 50 spaces opened and suspended in sequence,
# beside tw-serve-space's start-up (see open_suspend.py).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench-tools"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_TESTS=ON -DTW_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${TW_BENCH_JOBS:-3}" --target desktop-backend tw-serve-space
/usr/bin/python3 "$root/bench/open_suspend.py" "$build" "$@"
