#!/usr/bin/env bash
# Fuzzes a reader of outside input with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, for a bounded time. Not part of the test command.
#
#   bench/fuzz/run.sh [SECONDS] [TARGET]      (default 120 pipe)
#
# TARGET is `pipe` (one line from the desktop shell into a Command) or
# `index` (the bytes of a semantic search index file into an Index).
# Built with clang outside the CMake build, in build/fuzz. The corpus grows in
# build/fuzz/corpus (pipe) or build/fuzz/index-corpus, seeded from
# bench/fuzz/corpus or the index file fixture; a crash leaves its input in
# build/fuzz/ as crash-* and makes the script fail. Prints the number of
# executions at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-120}
"$root/scripts/setup" --fuzz

out="$root/build/fuzz"
target=${2:-pipe}
case "$target" in
  pipe)
    sources=("$root/desktop-backend/command.cpp" "$root/server-common/strict_json.cpp")
    libs=(-lfmt)
    corpus=corpus
    seeds=("$root"/bench/fuzz/corpus/*)
    options=(-max_len=4096 -dict="$root/bench/fuzz/pipe.dict") ;;
  index)
    sources=("$root"/desktop-services/semantic_search/index{,_file}.cpp "$root/desktop-services/file_io.cpp"
             "$root"/server-common/{strict_json,json_writer,unicode,revision,types}.cpp)
    libs=(-lfmt -lspdlog -licuuc -lcrypto)
    corpus=index-corpus
    seeds=("$root/tests/fixtures/semantic_search/index.bin")
    options=(-max_len=65536) ;;
  *) echo "fuzz: unknown target $target" >&2; exit 2 ;;
esac
mkdir -p "$out/$corpus"
cp -n "${seeds[@]}" "$out/$corpus/" 2>/dev/null || true

# clang 14 cannot compile libstdc++'s <expected>; the polyfill stands in for it.
clang++ -std=c++2b -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DSPDLOG_FMT_EXTERNAL -DSPDLOG_COMPILED_LIB \
  -include "$root/bench/fuzz/expected_polyfill.hpp" -I"$root" \
  "$root/bench/fuzz/${target}_fuzz.cpp" "${sources[@]}" \
  "${libs[@]}" -o "$out/${target}_fuzz"

cd "$out"
set +e
"./${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "${options[@]}" \
  -print_final_stats=1 "$corpus" 2>"$out/${target}_fuzz.log"
status=$?
set -e
grep -E "^stat::number_of_executed_units|^Done |ERROR|SUMMARY" "$out/${target}_fuzz.log" || true
if [ $status -ne 0 ]; then
  echo "fuzz: FAILED (status $status); see $out/${target}_fuzz.log and $out/crash-*" >&2
  exit $status
fi
echo "fuzz: no crash in ${seconds} s"
