#!/usr/bin/env python3
"""Resident memory of tw-serve-space after bursts of work and after a quiet
minute: idle VmRSS, VmRSS after 3 rounds of 10,000 mixed requests (GET of a
2 KB page, of a 64 KiB file and of a missing file, HEAD, metadata GET, PUT of
a small page, 16 keep-alive clients), after 3 rounds of 500 event streams that
connect and leave, and then after 60 s without requests. Several servers may
be given (for example a build before and after a change): each runs the same
load, one after the other, and the figures are printed side by side.

    bench/quiet_memory.py BUILD/tools/tw-serve-space [OTHER/tools/tw-serve-space ...]
        [--requests 10000] [--streams 500] [--rounds 3] [--quiet 60]

Goal: after the quiet minute, resident memory is back near idle (reported).
"""

import argparse
import http.client
import os
import socket
import sys
import tempfile
import threading
import time

from serve_space import TOKEN, serve_space, status_kib

AUTH = {"Authorization": "Bearer " + TOKEN}
CLIENTS = 16


def mixed_requests(port, count):
    """`count` requests spread over CLIENTS keep-alive connections."""
    page = ("# Page\n\n" + "Some words of a typical note, with a [[link]].\n" * 50)[:2048]
    failures = []

    def client(index, share):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        for i in range(share):
            kind = (index + i) % 6
            if kind == 0:
                conn.request("GET", "/.fs/page.md", headers=AUTH)
            elif kind == 1:
                conn.request("GET", "/.fs/blob.bin", headers=AUTH)
            elif kind == 2:
                conn.request("GET", "/.fs/missing-%d.md" % i, headers=AUTH)
            elif kind == 3:
                conn.request("HEAD", "/.fs/page.md", headers=AUTH)
            elif kind == 4:
                conn.request("GET", "/.fs/page.md", headers=dict(AUTH, **{"X-Get-Meta": "true"}))
            else:
                conn.request("PUT", "/.fs/put-%d.md" % (index % 4), body=page.encode(), headers=AUTH)
            resp = conn.getresponse()
            resp.read()
            if resp.status not in (200, 404):
                failures.append(resp.status)
        conn.close()

    threads = [threading.Thread(target=client, args=(i, count // CLIENTS)) for i in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise SystemExit("unexpected answers: %r" % sorted(set(failures)))


def event_streams(port, count):
    """`count` event streams that connect, read the open comment and leave."""
    request = ("GET /.events HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer %s\r\n\r\n" % TOKEN).encode()
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        s.sendall(request)
        socks.append(s)
    for s in socks:
        seen = b""
        while b": open" not in seen:
            piece = s.recv(4096)
            if not piece:
                raise SystemExit("an event stream ended early")
            seen += piece
        s.close()


def measure(server, folder, args):
    figures = {}
    with serve_space(server, folder, watch="auto") as (proc, port):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        conn.request("GET", "/.ping", headers=AUTH)
        conn.getresponse().read()
        conn.close()
        time.sleep(1)
        figures["idle"] = status_kib(proc.pid, "VmRSS")
        for _ in range(args.rounds):
            mixed_requests(port, args.requests)
        figures["after %dx%d requests" % (args.rounds, args.requests)] = status_kib(proc.pid, "VmRSS")
        for _ in range(args.rounds):
            event_streams(port, args.streams)
        time.sleep(1)
        figures["after %dx%d streams" % (args.rounds, args.streams)] = status_kib(proc.pid, "VmRSS")
        figures["descriptors after the streams"] = len(os.listdir("/proc/%d/fd" % proc.pid))
        time.sleep(args.quiet)
        figures["after %d s of quiet" % args.quiet] = status_kib(proc.pid, "VmRSS")
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("servers", nargs="+")
    parser.add_argument("--requests", type=int, default=10000)
    parser.add_argument("--streams", type=int, default=500)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quiet", type=int, default=60)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "page.md"), "w") as f:
            f.write(("# Page\n\n" + "Some words of a typical note.\n" * 80)[:2048])
        with open(os.path.join(folder, "blob.bin"), "wb") as f:
            f.write(os.urandom(64 * 1024))
        results = [measure(server, folder, args) for server in args.servers]

    print("load average %.1f %.1f %.1f" % os.getloadavg())
    print("%-32s" % "" + "".join("%16s" % ("server %d" % (i + 1)) for i in range(len(results))))
    for key in results[0]:
        cells = []
        for r in results:
            value = r[key]
            cells.append("%16d" % value if key.startswith("descriptors") else "%12.1f MiB" % (value / 1024.0))
        print("%-32s" % key + "".join(cells))
    for i, server in enumerate(args.servers):
        print("server %d: %s" % (i + 1, server))
    return 0


if __name__ == "__main__":
    sys.exit(main())
