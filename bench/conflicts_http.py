#!/usr/bin/env python3
"""File-API writes while conflicts are resolved, on tw-serve-space
--revisions managed over a repository whose merge stopped with 100
conflicted pages (tests/fixtures/conflicted_merge.sh DIR pages:100):

- GET /.revisions/_conflicts (the listing), median of the round;
- a writer PUTs a small page again and again while a resolver lists and
  resolves 20 conflicts one after the other ("local"); the latency of every
  PUT that overlapped the resolutions is kept;
- beside it, the same writer with nothing else running (the peer).

Three rounds on fresh repositories; prints the medians of the rounds' p50
and p99. Goal: PUT p99 during the resolutions at most 100 ms.

    bench/conflicts_http.py BUILD/tools/tw-serve-space [--resolutions 20]
"""

import argparse
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from serve_space import TOKEN, serve_space

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURE = os.path.join(ROOT, "tests", "fixtures", "conflicted_merge.sh")
HEADERS = {"Authorization": "Bearer " + TOKEN}


def request(conn, method, path, body=None, headers=None):
    all_headers = dict(HEADERS)
    all_headers.update(headers or {})
    conn.request(method, path, body=body, headers=all_headers)
    resp = conn.getresponse()
    data = resp.read()
    return resp.status, data


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def writer(port, stop, latencies):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    n = 0
    while not stop.is_set():
        n += 1
        t0 = time.monotonic()
        status, _ = request(conn, "PUT", "/.fs/writer.md", ("write %d\n" % n).encode())
        latencies.append((time.monotonic() - t0) * 1000.0)
        if status != 200:
            raise SystemExit("PUT answered %d" % status)
        time.sleep(0.005)
    conn.close()


def one_round(server, resolutions):
    with tempfile.TemporaryDirectory() as base:
        folder = os.path.join(base, "space")
        subprocess.run(["bash", FIXTURE, folder, "pages:100"], check=True)
        subprocess.run(["git", "-C", folder, "config", "tarnwick.managed", "true"], check=True)
        with serve_space(server, folder, ("--revisions", "managed"), watch="auto") as (proc, port):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
            # The peer: the writer alone for two seconds.
            idle = []
            stop = threading.Event()
            t = threading.Thread(target=writer, args=(port, stop, idle))
            t.start()
            time.sleep(2)
            stop.set()
            t.join()

            listings = []
            busy = []
            stop = threading.Event()
            t = threading.Thread(target=writer, args=(port, stop, busy))
            t.start()
            for _ in range(resolutions):
                t0 = time.monotonic()
                status, body = request(conn, "GET", "/.revisions/_conflicts")
                listings.append((time.monotonic() - t0) * 1000.0)
                if status != 200:
                    raise SystemExit("listing answered %d" % status)
                listing = json.loads(body)
                first = listing["conflicts"][0]
                status, body = request(
                    conn, "POST", "/.revisions/_conflicts/" + first["id"],
                    json.dumps({"generation": listing["generation"], "action": "local",
                                "contentRevision": first["contentRevision"]}).encode(),
                    {"Content-Type": "application/json"})
                if status != 200:
                    raise SystemExit("resolution answered %d: %r" % (status, body))
            stop.set()
            t.join()
            conn.close()
    return (statistics.median(listings), percentile(idle, 50), percentile(idle, 99),
            percentile(busy, 50), percentile(busy, 99), len(busy))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--resolutions", type=int, default=20)
    args = parser.parse_args()
    rounds = [one_round(args.server, args.resolutions) for _ in range(3)]
    med = [statistics.median(r[i] for r in rounds) for i in range(5)]
    print("100 conflicted pages, %d resolutions per round, median of 3 rounds" % args.resolutions)
    print("GET /.revisions/_conflicts:           %7.1f ms" % med[0])
    print("PUT alone (peer)          p50 %6.1f ms  p99 %6.1f ms" % (med[1], med[2]))
    print("PUT during resolutions    p50 %6.1f ms  p99 %6.1f ms  (%s PUTs per round)" %
          (med[3], med[4], [r[5] for r in rounds]))
    print("goal: PUT p99 during resolutions <= 100 ms")
    return 0 if med[4] <= 100 else 1


if __name__ == "__main__":
    sys.exit(main())
