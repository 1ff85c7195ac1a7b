#!/usr/bin/env python3
"""The index file of a space at its full size (10,000 pages, 20,000 passages
of 1,200 characters; bench/bench_search_index.cpp builds it).

Reading: `bench_search_index read` (the file read whole, then Index::read),
against Debian's /usr/bin/python3 reading the same file with json.loads of the
metadata and numpy.frombuffer of the vectors (python3-numpy, installed by
scripts/setup); both timed inside their process, page cache warm, alternating.
Its peak resident size is compared with file size + decoded index + 16 MiB.
Writing: `bench_search_index write` (Index::write through the save steps:
temporary file, fsync, rename) against `dd bs=64K conv=fsync` writing the same
bytes to the same folder. Median of N rounds each.

    bench/search_index.py BUILD [--rounds 3]      (BUILD: a RelWithDebInfo build with benchmarks)
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

PYTHON_PEER = r"""
import json, sys, time, numpy
start = time.perf_counter()
with open(sys.argv[1], "rb") as f:
    data = f.read()
length = int.from_bytes(data[8:16], "little")
metadata = json.loads(data[16:16 + length])
vectors = numpy.frombuffer(data, dtype="<f4", offset=16 + length)
assert len(vectors) % 384 == 0 and len(metadata["pages"]) == 10000
print(time.perf_counter() - start)
"""


def run_measured(argv):
    """Runs argv; answers its stdout and its peak resident size in bytes."""
    with subprocess.Popen(argv, stdout=subprocess.PIPE) as child:
        out = child.stdout.read().decode()
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"{argv[0]} failed with status {child.returncode}")
    return out, usage.ru_maxrss * 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    tool = os.path.join(args.build, "bench", "bench_search_index")

    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/var/tmp")) as tmp:
        ours_write, dd_write = [], []
        index_path = None
        for _ in range(args.rounds):
            out, _ = run_measured([tool, "write", os.path.join(tmp, "search")])
            seconds, index_path = out.split()
            ours_write.append(float(seconds))
            start = time.perf_counter()
            subprocess.run(["dd", f"if={index_path}", f"of={tmp}/dd.bin", "bs=64K", "conv=fsync"],
                           check=True, stderr=subprocess.DEVNULL)
            dd_write.append(time.perf_counter() - start)
        size = os.path.getsize(index_path)

        ours_read, python_read, peaks = [], [], []
        decoded = 0
        for _ in range(args.rounds):
            out, peak = run_measured([tool, "read", index_path])
            seconds, decoded = out.split()
            ours_read.append(float(seconds))
            peaks.append(peak)
            out, _ = run_measured(["/usr/bin/python3", "-c", PYTHON_PEER, index_path])
            python_read.append(float(out))
        decoded = int(decoded)

    mib = 1 << 20
    read_ratio = statistics.median(ours_read) / statistics.median(python_read)
    bound = size + decoded + 16 * mib
    write_ratio = statistics.median(dd_write) / statistics.median(ours_write)
    print(f"file: {size / mib:.1f} MiB, decoded index {decoded / mib:.1f} MiB")
    print(f"read: {statistics.median(ours_read) * 1000:.1f} ms vs python3 json.loads + "
          f"numpy.frombuffer {statistics.median(python_read) * 1000:.1f} ms: {read_ratio:.2f}x (goal <= 1.5x)")
    print(f"peak RSS while reading: {statistics.median(peaks) / mib:.1f} MiB, bound file + decoded + 16 MiB "
          f"= {bound / mib:.1f} MiB: {'within' if max(peaks) <= bound else 'ABOVE'}")
    print(f"write + fsync: {statistics.median(ours_write) * 1000:.1f} ms vs dd conv=fsync "
          f"{statistics.median(dd_write) * 1000:.1f} ms: {write_ratio:.2f}x dd's speed (goal >= 0.8x)")
    print("rounds (ours/peer, ms): read "
          + ", ".join(f"{a * 1000:.0f}/{b * 1000:.0f}" for a, b in zip(ours_read, python_read))
          + "; write " + ", ".join(f"{a * 1000:.0f}/{b * 1000:.0f}" for a, b in zip(ours_write, dd_write)))


if __name__ == "__main__":
    main()
