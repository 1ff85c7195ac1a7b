#!/usr/bin/env bash
# Fuzzes the reader of pipe lines (one line from the desktop shell into a
# Command) with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, for
# a bounded time. Not part of the test command.
#
#   bench/fuzz/run.sh [SECONDS]      (default 120)
#
# Built with clang outside the CMake build, in build/fuzz. The corpus grows in
# build/fuzz/corpus, seeded from bench/fuzz/corpus; a crash leaves its input in
# build/fuzz/ as crash-* and makes the script fail. Prints the number of
# executions at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-120}
"$root/scripts/setup" --fuzz

out="$root/build/fuzz"
mkdir -p "$out/corpus"
cp -n "$root"/bench/fuzz/corpus/* "$out/corpus/" 2>/dev/null || true

# clang 14 cannot compile libstdc++'s <expected>; the polyfill stands in for it.
clang++ -std=c++2b -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -include "$root/bench/fuzz/expected_polyfill.hpp" -I"$root" \
  "$root/bench/fuzz/pipe_fuzz.cpp" "$root/desktop-backend/command.cpp" "$root/server-common/strict_json.cpp" \
  -lfmt -o "$out/pipe_fuzz"

cd "$out"
set +e
./pipe_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -dict="$root/bench/fuzz/pipe.dict" -print_final_stats=1 corpus 2>"$out/fuzz.log"
status=$?
set -e
grep -E "^stat::number_of_executed_units|^Done |ERROR|SUMMARY" "$out/fuzz.log" || true
if [ $status -ne 0 ]; then
  echo "fuzz: FAILED (status $status); see $out/fuzz.log and $out/crash-*" >&2
  exit $status
fi
echo "fuzz: no crash in ${seconds} s"
