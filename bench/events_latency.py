#!/usr/bin/env python3
"""Latency from a file written by another program to its "change" event on
the /.events stream of tw-serve-space, with the watcher's default 75 ms quiet
window: median (and spread) over N writes, each to its own file, one after
the other. Run through bench/events_latency.sh, or directly with the path of
a built tw-serve-space:

    bench/events_latency.py BUILD/tools/tw-serve-space [--count 100] [--mode auto|poll]
"""

import argparse
import http.client
import json
import os
import signal
import statistics
import subprocess
import tempfile
import time

TOKEN = "bench-token-0123456789abcdef0123456789abcdef"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--mode", default="auto", choices=["auto", "poll"])
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, TW_FS_WATCH=args.mode, TW_FS_POLL_INTERVAL="1")
        proc = subprocess.Popen([args.server, "--folder", folder, "--port", "0", "--token", TOKEN],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        try:
            port = int(proc.stdout.readline().strip().rsplit(":", 1)[1])
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            conn.request("GET", "/.events", headers={"Authorization": "Bearer " + TOKEN})
            resp = conn.getresponse()
            assert resp.readline() == b": open\n"

            def wait_for(name):
                while True:
                    line = resp.readline()
                    if not line:
                        raise SystemExit("stream ended")
                    if line.startswith(b"data: "):
                        event = json.loads(line[6:])
                        if event["name"] == name and event["action"] == "change":
                            return

            samples = []
            for i in range(args.count):
                name = "page-%03d.md" % i
                start = time.monotonic()
                with open(os.path.join(folder, name), "w") as f:
                    f.write("sample %d\n" % i)
                wait_for(name)
                samples.append((time.monotonic() - start) * 1000.0)
            conn.close()
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=30)

    samples.sort()
    print("external write -> /.events change, %d writes, watcher %s, quiet window 75 ms" % (len(samples), args.mode))
    print("  median %.1f ms   min %.1f ms   p90 %.1f ms   max %.1f ms" % (
        statistics.median(samples), samples[0], samples[int(len(samples) * 0.9) - 1], samples[-1]))


if __name__ == "__main__":
    main()
