#!/usr/bin/env python3
"""File GET latency while 200 slow local commands wait, beside the idle
server, in one run (median of 3 rounds).

    bench/slow_commands.py BUILD/tools/tw-serve-space [--commands 200] [--sleep 10]

Each round measures 200 GETs of a 2 KiB page on one keep-alive connection
(median and 99th percentile), first with the server idle, then while
`--commands` POST /.shell requests each run `sleep SECONDS`. Spaces of one
process share its pools, so the loaded figure is what a page GET of another
space meets. The goal: loaded median within 2x of idle."""

import argparse
import http.client
import json
import os
import socket
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_space  # noqa: E402

HEADERS = {"Authorization": "Bearer " + serve_space.TOKEN}


def get_latencies(port, count=200):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    times = []
    for _ in range(count):
        start = time.perf_counter()
        conn.request("GET", "/.fs/page.md", headers=HEADERS)
        resp = conn.getresponse()
        resp.read()
        times.append(time.perf_counter() - start)
        if resp.status != 200:
            raise SystemExit("GET answered %d" % resp.status)
    conn.close()
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1]


def start_commands(port, count, seconds):
    body = json.dumps({"cmd": "sleep", "args": [str(seconds)]}).encode()
    head = ("POST /.shell HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
            "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
            % (serve_space.TOKEN, len(body))).encode()
    clients = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(head + body)
        clients.append(s)
    return clients


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--commands", type=int, default=200)
    parser.add_argument("--sleep", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "page.md"), "w") as f:
            f.write("x" * 2048)
        with serve_space.serve_space(args.server, folder, ["--shell", "local"]) as (proc, port):
            idle, loaded = [], []
            for _ in range(args.rounds):
                get_latencies(port, 20)  # warm-up
                idle.append(get_latencies(port))
                clients = start_commands(port, args.commands, args.sleep)
                time.sleep(1)  # the commands have started or wait for a slot
                loaded.append(get_latencies(port))
                for s in clients:
                    s.close()
                time.sleep(args.sleep + 1)  # the running ones end
            idle_median = statistics.median(m for m, _ in idle)
            idle_p99 = statistics.median(p for _, p in idle)
            loaded_median = statistics.median(m for m, _ in loaded)
            loaded_p99 = statistics.median(p for _, p in loaded)
    print("GET 2 KiB, idle:                      median %.3f ms, p99 %.3f ms"
          % (idle_median * 1e3, idle_p99 * 1e3))
    print("GET 2 KiB, %d x sleep %ds waiting:   median %.3f ms, p99 %.3f ms"
          % (args.commands, args.sleep, loaded_median * 1e3, loaded_p99 * 1e3))
    print("ratio loaded/idle: median %.2fx, p99 %.2fx (goal: median <= 2x)"
          % (loaded_median / idle_median, loaded_p99 / idle_p99))


if __name__ == "__main__":
    main()
