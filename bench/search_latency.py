#!/usr/bin/env python3
"""Latency of POST /.app-search/query on tw-serve-space with 2 clients.

A folder of 1,000 pages (2,000 passages of prose) is indexed with the small
fixture model from a loopback hub (tests/e2e/search_hub.py); then 2 clients,
each on its own keep-alive connection, send queries back to back (words and
hybrid text queries and related-page queries in turn) and time each answer.
The peer is GET /.app-search/status of the same server, measured the same way
in the same round (the route's fixed cost without a search). Reports p50 and
p99 of both, median of N rounds.

    bench/search_latency.py BUILD [--rounds 3] [--requests 500]
        (BUILD: a RelWithDebInfo build with the tests, for tools/tw-serve-space)
"""

import argparse
import http.client
import json
import os
import random
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

WORDS = ("the notes page search index passage heading cafe space links draft idea meeting "
         "todo garden plan review budget travel recipe forest notebook weekly summary").split()
PAGES = 1000


def write_folder(folder):
    rng = random.Random(5)
    for p in range(PAGES):
        sections = []
        for s in range(2):
            text = " ".join(rng.choice(WORDS) for _ in range(120))
            sections.append("# Section %d %s\n%s\n" % (s, rng.choice(WORDS), text))
        with open(os.path.join(folder, "page%04d.md" % p), "w") as f:
            f.write("\n".join(sections))


def bodies():
    rng = random.Random(9)
    while True:
        yield {"query": "%s %s" % (rng.choice(WORDS), rng.choice(WORDS)), "mode": "words"}
        yield {"query": rng.choice(WORDS)}
        yield {"page": "page%04d" % rng.randrange(PAGES), "mode": "words"}
        yield {"page": "page%04d" % rng.randrange(PAGES)}


def client(port, token, count, method, out):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
    source = bodies()
    for _ in range(count):
        body = json.dumps(next(source)) if method == "POST" else None
        path = "/.app-search/query" if method == "POST" else "/.app-search/status"
        start = time.perf_counter()
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        resp.read()
        out.append(time.perf_counter() - start)
        if resp.status != 200:
            raise SystemExit("%s %s answered %d" % (method, path, resp.status))
    conn.close()


def two_clients(port, token, count, method):
    times = []
    threads = [threading.Thread(target=client, args=(port, token, count, method, times))
               for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    times.sort()
    return times[len(times) // 2], times[min(len(times) - 1, int(len(times) * 0.99))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--requests", type=int, default=500, help="per client and round")
    args = parser.parse_args()
    os.environ["TW_BUILD_DIR"] = os.path.abspath(args.build)
    import serve_space
    from search_hub import FixtureHub
    from test_search_service import poll_status

    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/var/tmp")) as tmp:
        hub = FixtureHub(tmp)
        folder = os.path.join(tmp, "notes")
        os.makedirs(folder)
        write_folder(folder)
        token = "b" * 32
        server = serve_space.ServeSpace(folder, "--token", token, "--search-data",
                                        os.path.join(tmp, "search"), "--model-hub", hub.url,
                                        "--model-digests", hub.digests)
        try:
            status = poll_status(server.port, token, lambda s: s["phase"] in ("ready", "error"),
                                 timeout=600)
            if status["phase"] != "ready":
                raise SystemExit("indexing failed: %r" % status)
            queries, peers = [], []
            for _ in range(args.rounds):
                queries.append(two_clients(server.port, token, args.requests, "POST"))
                peers.append(two_clients(server.port, token, args.requests, "GET"))
        finally:
            server.stop()
            hub.stop()
    q50 = statistics.median(p50 for p50, _ in queries)
    q99 = statistics.median(p99 for _, p99 in queries)
    s50 = statistics.median(p50 for p50, _ in peers)
    s99 = statistics.median(p99 for _, p99 in peers)
    print("query:  p50 %.2f ms, p99 %.2f ms (2 clients, %d pages)" % (q50 * 1e3, q99 * 1e3, PAGES))
    print("status: p50 %.2f ms, p99 %.2f ms (peer)" % (s50 * 1e3, s99 * 1e3))
    print("ratio:  p50 %.1fx, p99 %.1fx" % (q50 / s50, q99 / s99))


if __name__ == "__main__":
    main()
