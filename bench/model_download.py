#!/usr/bin/env python3
"""Downloading the largest model file: `tw-search-probe fetch-model` fetching,
verifying and renaming a synthetic 118,054,593-byte model file (plus the five
small files) from Debian's `python3 -m http.server` on loopback, beside
`curl -s -o f URL && sha256sum f` on the same file from the same server.
Alternating runs, median of 3. Also the peak resident size (VmHWM) of the
downloading probe beside the same probe run on the already present files
(start-up and verification only, no download).

    bench/model_download.py BUILD/tools/tw-search-probe [--rounds 3]

Goals: speed >= 0.9x the reference; peak <= baseline + 16 MiB. Exits with
status 1 when a goal is missed.
"""

import argparse
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
from model_hub import FILES  # noqa: E402

SIZE = 118_054_593


def write_tree(root, digests_path):
    lines = []
    for local, remote in FILES.items():
        path = os.path.join(root, remote)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        digest = hashlib.sha256()
        with open(path, "wb") as f:
            left = SIZE if local == "onnx/model_int8.onnx" else 600
            while left > 0:
                piece = os.urandom(min(left, 4 << 20))
                f.write(piece)
                digest.update(piece)
                left -= len(piece)
        lines.append(f"{digest.hexdigest()}  {local}\n")
    with open(digests_path, "w") as f:
        f.writelines(lines)


def run_measured(argv):
    """Wall time and peak resident KiB (VmHWM, sampled until the process ends)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak = 0
    while proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/status") as f:
                match = re.search(r"VmHWM:\s+(\d+)", f.read())
                if match:
                    peak = max(peak, int(match.group(1)))
        except OSError:
            pass
        time.sleep(0.002)
    elapsed = time.monotonic() - start
    err = proc.stderr.read().decode()
    proc.stderr.close()
    if proc.returncode != 0:
        sys.exit(f"{argv[0]} failed: {err}")
    return elapsed, peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("probe")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(dir=os.environ.get("TW_BENCH_TMP")) as tmp:
        root = os.path.join(tmp, "hub")
        digests = os.path.join(tmp, "digests.txt")
        model = os.path.join(tmp, "model")
        write_tree(root, digests)
        server = subprocess.Popen(
            ["/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            port = re.search(r"port (\d+)", server.stdout.readline().decode()).group(1)
            hub = f"http://127.0.0.1:{port}"
            url = f"{hub}/{FILES['onnx/model_int8.onnx']}"
            probe = [args.probe, "fetch-model", "--hub", hub, "--digests", digests, "--dir", model]
            reference = ["sh", "-c", f"curl -s -o '{tmp}/f' '{url}' && sha256sum '{tmp}/f' >/dev/null"]

            ours, theirs, peaks = [], [], []
            for _ in range(args.rounds):
                shutil.rmtree(model, ignore_errors=True)
                elapsed, peak = run_measured(probe)
                ours.append(elapsed)
                peaks.append(peak)
                if os.path.exists(f"{tmp}/f"):
                    os.remove(f"{tmp}/f")
                theirs.append(run_measured(reference)[0])
            _, baseline = run_measured(probe)  # files present: verification only
        finally:
            server.terminate()
            server.wait()

    ours_s, theirs_s, peak = statistics.median(ours), statistics.median(theirs), statistics.median(peaks)
    speed = theirs_s / ours_s
    growth_mib = (peak - baseline) / 1024
    print(f"fetch-model      {ours_s:.3f} s  ({SIZE / ours_s / 1e6:.0f} MB/s)  runs {[round(t, 3) for t in ours]}")
    print(f"curl + sha256sum {theirs_s:.3f} s  ({SIZE / theirs_s / 1e6:.0f} MB/s)  runs {[round(t, 3) for t in theirs]}")
    print(f"speed: {speed:.2f}x the reference (goal >= 0.9x)")
    print(f"peak resident: {peak / 1024:.1f} MiB downloading, {baseline / 1024:.1f} MiB verifying only, "
          f"+{growth_mib:.1f} MiB (goal <= +16 MiB)")
    return 0 if speed >= 0.9 and growth_mib <= 16 else 1


if __name__ == "__main__":
    sys.exit(main())
