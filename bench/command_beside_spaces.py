#!/usr/bin/env python3
"""GET latency of an open space while a dashboard command waits for the
registry lock. desktop-backend opens one space through its pipe; GETs of
/.fs/index.md, each on a new connection (so every one passes the accept loop),
are timed for 10 s with nothing else running (idle), then for the 10 s in
which another process holds config.lock (flock, as the backend takes it) and a
"create_space" waits for it. Reports the p99 of each phase and their ratio,
median of 3 rounds. Goal: the waiting p99 within 2x the idle one. Run through
bench/command_beside_spaces.sh, or directly:

    bench/command_beside_spaces.py BUILD_DIR [--seconds 10] [--rounds 3]

BUILD_DIR holds desktop-backend/desktop-backend.
"""

import argparse
import fcntl
import http.client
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

DEMO = os.path.join(ROOT, "examples", "demo")


def p99(samples):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


def timed_gets(port, token, seconds):
    """Seconds of each GET (new connection each) for `seconds`."""
    times = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        started = time.perf_counter()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        conn.request("GET", "/.fs/index.md", headers={"Authorization": "Bearer " + token})
        resp = conn.getresponse()
        resp.read()
        conn.close()
        if resp.status != 200:
            raise SystemExit("GET answered %d" % resp.status)
        times.append(time.perf_counter() - started)
    return times


def one_round(build, seconds, tmp):
    data = os.path.join(tmp, "data")
    notes = os.path.join(tmp, "notes")
    os.makedirs(notes)
    with open(os.path.join(notes, "index.md"), "w") as f:
        f.write("# Notes\n")
    space_id = tw_shell.register_space(data, "Notes", notes)
    backend = tw_shell.Backend(os.path.join(build, "desktop-backend", "desktop-backend"),
                               tw_shell.backend_env(data, DEMO), stderr=subprocess.DEVNULL)
    try:
        reply, token = backend.open_space(space_id)
        if "result" not in reply:
            raise SystemExit("open failed: %s" % reply)
        port = reply["result"]["port"]
        idle = timed_gets(port, token, seconds)

        lock = open(os.path.join(os.path.dirname(tw_shell.registry_path(data)), "config.lock"), "a")
        fcntl.flock(lock, fcntl.LOCK_EX)
        create = backend.numbered({"type": "dashboard", "command": "create_space",
                                   "args": {"entry": {"name": "New", "folderPath": os.path.join(tmp, "new")}}})
        backend.send(create)
        waiting = timed_gets(port, token, seconds)
        fcntl.flock(lock, fcntl.LOCK_UN)
        lock.close()
        while True:
            message = backend.next_message(60)
            if message and message.get("request") == create["request"]:
                break
    finally:
        status = backend.shutdown(60)
    if status != 0:
        raise SystemExit("backend exited with status %d" % status)
    return p99(idle), p99(waiting)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    idles, waits = [], []
    for _ in range(args.rounds):
        tmp = tempfile.mkdtemp(prefix="tw-bench-command-")
        try:
            idle, waiting = one_round(args.build, args.seconds, tmp)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        idles.append(idle)
        waits.append(waiting)
        print("round: GET p99 idle %.2f ms, while a command waits for the lock %.2f ms"
              % (idle * 1000, waiting * 1000), flush=True)
    idle, waiting = statistics.median(idles), statistics.median(waits)
    print("GET p99 (median of %d): idle %.2f ms, command waiting %.2f ms, ratio %.2fx (goal <= 2x)"
          % (args.rounds, idle * 1000, waiting * 1000, waiting / idle))


if __name__ == "__main__":
    main()
