#!/usr/bin/env bash
# Fuzzes a reader of outside input with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, for a bounded time. Not part of the test command.
#
#   bench/fuzz/run.sh [SECONDS] [TARGET]      (default 120, pipe)
#
# TARGET "pipe": the reader of pipe lines (one line from the desktop shell into
# a Command); corpus build/fuzz/corpus, seeded from bench/fuzz/corpus.
# TARGET "index": the reader of a semantic search index file; corpus
# build/fuzz/index-corpus, seeded from the index file fixture.
# TARGET "tokenizer": the reader of tokenizer.json; corpus
# build/fuzz/tokenizer-corpus, seeded from the fixture tiny.json.
#
# Built with clang outside the CMake build, in build/fuzz. A crash leaves its
# input in build/fuzz/ as crash-* and makes the script fail. Prints the number
# of executions at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-120}
target=${2:-pipe}
"$root/scripts/setup" --fuzz

out="$root/build/fuzz"
case "$target" in
  pipe)
    corpus=corpus
    sources=(desktop-backend/command.cpp server-common/strict_json.cpp)
    libs=(-lfmt)
    options=(-max_len=4096 -dict="$root/bench/fuzz/pipe.dict")
    mkdir -p "$out/$corpus"
    cp -n "$root"/bench/fuzz/corpus/* "$out/$corpus/" 2>/dev/null || true
    ;;
  index)
    corpus=index-corpus
    sources=(desktop-services/semantic_search/index.cpp desktop-services/semantic_search/index_file.cpp
             desktop-services/file_io.cpp server-common/strict_json.cpp server-common/json_writer.cpp
             server-common/unicode.cpp server-common/revision.cpp server-common/types.cpp)
    libs=(-lfmt -lspdlog -licuuc -lcrypto)
    options=(-max_len=65536)
    mkdir -p "$out/$corpus"
    cp -n "$root/tests/fixtures/semantic_search/index.bin" "$out/$corpus/" 2>/dev/null || true
    ;;
  tokenizer)
    corpus=tokenizer-corpus
    sources=(desktop-services/semantic_search/tokenizer.cpp desktop-services/file_io.cpp
             server-common/strict_json.cpp server-common/crypto.cpp server-common/unicode.cpp
             server-common/types.cpp server-common/json_writer.cpp)
    # shellcheck disable=SC2207
    libs=(-lfmt -lcrypto $(pkg-config --libs icu-uc))
    options=(-max_len=16384)
    mkdir -p "$out/$corpus"
    # Seeds: the fixture definition whole (first byte even) and its character
    # map alone (first byte odd).
    /usr/bin/python3 - "$root/tests/fixtures/tokenizer/tiny.json" "$out/$corpus" <<'EOF'
import base64, json, sys
text = open(sys.argv[1], "rb").read()
charsmap = base64.b64decode(json.loads(text)["normalizer"]["normalizers"][0]["precompiled_charsmap"])
open(sys.argv[2] + "/seed-definition", "wb").write(b"\x00" + text)
open(sys.argv[2] + "/seed-charsmap", "wb").write(b"\x01" + charsmap)
EOF
    ;;
  *)
    echo "fuzz: unknown target $target" >&2
    exit 2
    ;;
esac

# clang 14 cannot compile libstdc++'s <expected>; the polyfill stands in for it.
clang++ -std=c++2b -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DSPDLOG_FMT_EXTERNAL -DSPDLOG_COMPILED_LIB \
  -include "$root/bench/fuzz/expected_polyfill.hpp" -I"$root" \
  -DTW_FIXTURES_DIR="\"$root/tests/fixtures\"" \
  "$root/bench/fuzz/${target}_fuzz.cpp" "${sources[@]/#/$root/}" \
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
