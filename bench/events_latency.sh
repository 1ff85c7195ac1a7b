#!/usr/bin/env bash
# Builds tw-serve-space in Release (build/bench-tools) and measures the
# latency from an external file write to its event on /.events (median of
# 100). Extra arguments go to events_latency.py (e.g. --mode poll).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench-tools"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_TESTS=ON -DTW_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${TW_BENCH_JOBS:-4}" --target tw-serve-space
/usr/bin/python3 "$root/bench/events_latency.py" "$build/tools/tw-serve-space" "$@"
