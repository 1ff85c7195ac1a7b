#!/usr/bin/env python3
"""PUT latency while the history engine commits 1,000 pages.

Starts tw-serve-space on a fresh managed space (quiet time 1 s), measures
single PUTs of a file the history ignores (no extension), then stores 1,000
pages with 8 clients and keeps PUTting that file one request at a time until
every page is committed (a burst reaches the engine partly as single
events and partly as a rescan, so it may take one commit per author). Prints p50/p99/max of the
PUTs before the burst and of those issued during the commit (from the end of
the quiet time after the last page until the commit was seen).

Usage: bench/history_put.py BUILD/tools/tw-serve-space
"""

import concurrent.futures
import http.client
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

TOKEN = "bench-token-0123456789abcdef0123456789abcdef"
PAGES = 1000
QUIET_S = 1.0


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


class Client:
    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

    def put(self, name, body):
        t0 = time.monotonic()
        self.conn.request("PUT", "/.fs/" + name, body=body,
                          headers={"Authorization": "Bearer " + TOKEN})
        resp = self.conn.getresponse()
        resp.read()
        if resp.status != 200:
            raise RuntimeError("PUT %s answered %d" % (name, resp.status))
        return t0, (time.monotonic() - t0) * 1000.0


def main():
    server = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        home = os.path.join(tmp, "home")
        space = os.path.join(tmp, "space")
        os.makedirs(home)
        os.makedirs(space)
        env = dict(os.environ, HOME=home, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1",
                   TW_FS_WATCH="auto")
        proc = subprocess.Popen(
            [server, "--folder", space, "--port", "0", "--token", TOKEN, "--revisions", "managed",
             "--history-timings", "%d,60000,3600000,60000" % (QUIET_S * 1000),
             "--profile-name", "Bench"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        port = int(proc.stdout.readline().strip().rsplit(":", 1)[1])
        try:
            probe = Client(port)
            before = [probe.put("probe", b"x" * 1000)[1] for _ in range(300)]

            body = b"# page\n" + b"x" * 1000 + b"\n"
            local = threading.local()

            def store(i):
                if not hasattr(local, "client"):
                    local.client = Client(port)
                local.client.put("notes/page-%d.md" % i, body)

            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                list(pool.map(store, range(PAGES)))
            last_page = time.monotonic()

            committed = []

            def watch_log():
                while not committed:
                    out = subprocess.run(["git", "-C", space, "ls-tree", "-r", "--name-only",
                                          "HEAD", "notes"],
                                         capture_output=True, text=True, env=env).stdout
                    if len(out.splitlines()) == PAGES:
                        committed.append(time.monotonic())
                        return
                    if time.monotonic() - last_page > 120:
                        committed.append(None)
                        return
                    time.sleep(0.02)

            watcher = threading.Thread(target=watch_log)
            watcher.start()
            samples = []
            while not committed:
                samples.append(probe.put("probe", b"y" * 1000))
            watcher.join()
            if committed[0] is None:
                raise RuntimeError("the engine never committed the pages")
            start = last_page + QUIET_S
            during = [ms for t0, ms in samples if start <= t0 <= committed[0]]
            print("PUT latency, 1 KB file, one client (machine shared and loaded)")
            print("before the burst    n=%4d p50 %7.1f ms p99 %7.1f ms max %7.1f ms" %
                  (len(before), percentile(before, 50), percentile(before, 99), max(before)))
            if during:
                print("during the commit   n=%4d p50 %7.1f ms p99 %7.1f ms max %7.1f ms" %
                      (len(during), percentile(during, 50), percentile(during, 99), max(during)))
            print("commit seen %.2f s after the quiet time ended" % (committed[0] - start))
            print(subprocess.run(["git", "-C", space, "log", "--format=  %an|%s"],
                                 capture_output=True, text=True, env=env).stdout, end="")
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=60)


if __name__ == "__main__":
    main()
