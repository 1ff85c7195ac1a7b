#!/usr/bin/env bash
# Builds tw-sync-once and tw-serve-space (RelWithDebInfo, build/rel unless
# TW_BENCH_BUILD is set) and runs bench/sync_full.py: a full sync cycle's
# first pull of 10,000 pages of 2 KB and a cycle with nothing to do, beside
# keep-alive curl, curl's listing plus find, and rsync -a when installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${TW_BENCH_BUILD:-$root/build/rel}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${TW_BENCH_BUILD_TYPE:-RelWithDebInfo}" \
  -DTW_BUILD_TESTS=ON -DTW_BUILD_BENCH=ON -DCMAKE_JOB_POOLS=link=1 -DCMAKE_JOB_POOL_LINK=link >/dev/null
nice -n 10 cmake --build "$build" -j "${TW_BENCH_JOBS:-3}" --target tw-sync-once tw-serve-space >/dev/null
exec python3 "$root/bench/sync_full.py" "$build" "$@"
