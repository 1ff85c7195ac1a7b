#!/usr/bin/env bash
# Three-way merge of a 1 MiB page (a scattered 1% of lines changed on each
# side): time and peak memory of the backend's merge beside `git merge-file`
# on the same three files, in the same run.
#
#   bench/merge.sh            (environment: TW_BENCH_BUILD = build folder,
#                              default build/bench; RUNS = runs per tool, 30)
#
# Both tools run as processes on the same files, RUNS times each, alternating;
# the figures are the median wall time per run and the largest peak resident
# set size. The same is measured on three one-line files, which shows what
# starting the process costs each tool. The in-process time of the merge
# alone (Google Benchmark) follows.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TW_BENCH_BUILD:-$root/build/bench}
runs=${RUNS:-30}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_merge >/dev/null
bench="$build/bench/bench_merge"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" --write "$work"
cd "$work"

# One run: prints "<wall seconds> <peak KiB>" of the command (output discarded).
# Exit status 1..127 means conflicts for both tools and is not a failure.
one_run() {
    local status=0
    /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >"$work/out.txt" 2>/dev/null || status=$?
    if [ "$status" -ge 128 ]; then
        echo "$1 failed with status $status" >&2
        exit 1
    fi
    local start end
    start=$(date +%s%N)
    "$@" >"$work/out.txt" 2>/dev/null || true
    end=$(date +%s%N)
    # time(1) puts a "Command exited with non-zero status" line first.
    echo "$(( (end - start) / 1000 )) $(tail -n 1 "$work/time.txt" | cut -d' ' -f2)"
}

printf 'base\n' >tiny-base.md
printf 'a\n' >tiny-a.md
printf 'base\n' >tiny-b.md

declare -A times rss
record() {
    local key=$1
    shift
    local t m
    read -r t m < <(one_run "$@")
    times[$key]+="$t "
    if [ "$m" -gt "${rss[$key]:-0}" ]; then rss[$key]=$m; fi
}
for ((i = 0; i < runs; i++)); do
    record tw "$bench" --merge a.md base.md b.md
    record git git merge-file -p --diff3 a.md base.md b.md
    record tw-tiny "$bench" --merge tiny-a.md tiny-base.md tiny-b.md
    record git-tiny git merge-file -p --diff3 tiny-a.md tiny-base.md tiny-b.md
done

median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

echo "1 MiB page: $(wc -l <base.md) lines, $(wc -c <base.md) bytes; $runs runs per tool"
"$bench" --merge a.md base.md b.md >tw.txt || true
git merge-file -p --diff3 a.md base.md b.md >git.txt || true
echo "conflict blocks: tw $(grep -c '^<<<<<<< TW sha256:' tw.txt || true), git $(grep -c '^<<<<<<< ' git.txt || true)"
printf '%-34s %12s %14s\n' "tool" "median ms" "peak RSS KiB"
declare -A label=([tw]="tw merge, 1 MiB page" [git]="git merge-file, 1 MiB page"
                  [tw-tiny]="tw merge, one-line files" [git-tiny]="git merge-file, one-line files")
for tool in tw git tw-tiny git-tiny; do
    us=$(echo "${times[$tool]}" | median)
    printf '%-34s %12.2f %14s\n' "${label[$tool]}" "$(echo "$us / 1000" | bc -l)" "${rss[$tool]}"
done
echo
"$bench" --benchmark_min_time=1
