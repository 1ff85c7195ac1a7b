#!/usr/bin/env python3
"""Open latency of desktop-backend: opens and suspends 50 registered spaces
one after the other through its pipe (as the desktop shell does) and reports
the median time from writing "open" to reading its reply. The peer, measured
in the same run: tw-serve-space started on a folder of the same pages, from
the spawn to its "listening on" line (process start included, which the
backend's open does not pay). Each side is measured in three rounds; the
figures are the medians of the three round medians. Run through
bench/open_suspend.sh, or directly:

    bench/open_suspend.py BUILD_DIR [--spaces 50] [--rounds 3]

BUILD_DIR holds desktop-backend/desktop-backend and tools/tw-serve-space.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "tw-shell"))
import tw_shell  # noqa: E402
from serve_space import stop  # noqa: E402

DEMO = os.path.join(ROOT, "examples", "demo")
NOTES = os.path.join(ROOT, "examples", "notes")


def backend_round(build, spaces, tmp):
    """Median seconds of `open` over the spaces, each suspended before the next."""
    data = os.path.join(tmp, "data")
    ids = []
    for i in range(spaces):
        folder = os.path.join(tmp, "space-%02d" % i)
        shutil.copytree(NOTES, folder)
        ids.append(tw_shell.register_space(data, "Space %d" % i, folder))
    env = dict(tw_shell.backend_env(data, DEMO), TW_FS_WATCH="auto")
    backend = tw_shell.Backend(os.path.join(build, "desktop-backend", "desktop-backend"), env,
                               stderr=subprocess.DEVNULL)
    times = []
    try:
        for space_id in ids:
            started = time.perf_counter()
            reply, _ = backend.open_space(space_id)
            times.append(time.perf_counter() - started)
            if "result" not in reply:
                raise SystemExit("open failed: %s" % reply)
            reply, _ = backend.request({"type": "suspend", "ids": [space_id]})
            if reply.get("result", "missing") is not None:
                raise SystemExit("suspend failed: %s" % reply)
    finally:
        status = backend.shutdown()
    if status != 0:
        raise SystemExit("backend exited with status %d" % status)
    return statistics.median(times)


def peer_round(build, spaces, tmp):
    """Median seconds from spawning tw-serve-space to its listening line."""
    server = os.path.join(build, "tools", "tw-serve-space")
    env = dict(os.environ, TW_FS_WATCH="auto")
    times = []
    for i in range(spaces):
        folder = os.path.join(tmp, "peer-%02d" % i)
        shutil.copytree(NOTES, folder)
        started = time.perf_counter()
        proc = subprocess.Popen([server, "--folder", folder, "--port", "0", "--token", tw_shell.new_token()],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        line = proc.stdout.readline()
        times.append(time.perf_counter() - started)
        stop(proc)
        if not line.startswith("listening on"):
            raise SystemExit("tw-serve-space did not start: %r" % line)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--spaces", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    backend, peer = [], []
    for round_number in range(args.rounds):
        with tempfile.TemporaryDirectory(prefix="tw-bench-open-") as tmp:
            backend.append(backend_round(args.build, args.spaces, tmp))
            peer.append(peer_round(args.build, args.spaces, tmp))
        print("round %d: open %.2f ms, tw-serve-space start %.2f ms"
              % (round_number + 1, backend[-1] * 1000, peer[-1] * 1000), flush=True)
    b, p = statistics.median(backend), statistics.median(peer)
    print("median open latency over %d spaces: %.2f ms; tw-serve-space start to listening: %.2f ms; "
          "ratio %.2fx" % (args.spaces, b * 1000, p * 1000, b / p))


if __name__ == "__main__":
    main()
