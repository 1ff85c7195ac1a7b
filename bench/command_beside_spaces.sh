#!/usr/bin/env bash
# Builds desktop-backend in Release (build/bench-tools) and measures GET p99 on
# an open space, idle and while a dashboard command waits 10 s for the
# registry lock (see command_beside_spaces.py).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench-tools"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_TESTS=ON -DTW_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${TW_BENCH_JOBS:-3}" --target desktop-backend
/usr/bin/python3 "$root/bench/command_beside_spaces.py" "$build" "$@"
