#!/usr/bin/env python3
"""Resident memory of tw-serve-space while several clients download one large
file at once: the peak resident size (VmHWM, from /proc/PID/status) of the
server during the downloads, beside its idle resident size. The file is
written while the server runs, so the first round of downloads is cold (the
server has no hash of it yet and reads it through once to hash it before it
answers); a second round downloads it again with the hash known. Every
download is checked against the SHA-256 of the file. Target: peak under 128
MiB in both rounds for 8 concurrent GETs of a 200 MiB file, with and without
gzip accepted.

    bench/get_memory.py BUILD/tools/tw-serve-space [--mib 200] [--clients 8] [--limit-mib 128] [--gzip]

Exits with status 1 when the peak is at or above the limit.
"""

import argparse
import hashlib
import http.client
import os
import sys
import tempfile
import threading
import zlib

from serve_space import TOKEN, serve_space, status_kib

PIECE = 1024 * 1024


def download(port, gzip, results, index):
    headers = {"Authorization": "Bearer " + TOKEN, "Accept-Encoding": "gzip" if gzip else "identity"}
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    conn.request("GET", "/.fs/large.bin", headers=headers)
    resp = conn.getresponse()
    digest = hashlib.sha256()
    inflate = zlib.decompressobj(16 + zlib.MAX_WBITS) if resp.getheader("Content-Encoding") == "gzip" else None
    while True:
        piece = resp.read(PIECE)
        if not piece:
            break
        digest.update(inflate.decompress(piece) if inflate else piece)
    if inflate:
        digest.update(inflate.flush())
    conn.close()
    results[index] = (resp.status, resp.getheader("Content-Encoding"), digest.hexdigest())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--mib", type=int, default=200)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--limit-mib", type=int, default=128)
    parser.add_argument("--gzip", action="store_true")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        with serve_space(args.server, folder) as (proc, port):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            conn.request("GET", "/.ping", headers={"Authorization": "Bearer " + TOKEN})
            conn.getresponse().read()
            conn.close()
            idle_rss = status_kib(proc.pid, "VmRSS")

            expected = hashlib.sha256()
            with open(os.path.join(folder, "large.bin"), "wb") as f:
                # Compressible but not trivially so: random pieces repeated.
                pieces = [os.urandom(4096) * (PIECE // 4096 // 4) + bytes(PIECE - PIECE // 4) for _ in range(4)]
                for i in range(args.mib):
                    f.write(pieces[i % 4])
                    expected.update(pieces[i % 4])

            peaks = []
            for _ in ("cold", "warm"):
                with open("/proc/%d/clear_refs" % proc.pid, "w") as f:
                    f.write("5")  # VmHWM starts again from the present size
                results = [None] * args.clients
                threads = [threading.Thread(target=download, args=(port, args.gzip, results, i))
                           for i in range(args.clients)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                peaks.append(status_kib(proc.pid, "VmHWM"))
                for status, encoding, digest in results:
                    if status != 200 or digest != expected.hexdigest():
                        raise SystemExit("a download answered %s (%s) with another content" % (status, encoding))

    print("%d concurrent GETs of a %d MiB file written while the server runs, encodings %s" %
          (args.clients, args.mib, sorted({str(r[1]) for r in results})))
    print("idle VmRSS: %.1f MiB" % (idle_rss / 1024.0))
    for name, peak in zip(("cold (hash computed)", "warm (hash known)"), peaks):
        print("peak VmHWM, %s: %.1f MiB (limit %d MiB; %.2f MiB per download above idle)" %
              (name, peak / 1024.0, args.limit_mib, (peak - idle_rss) / 1024.0 / args.clients))
    return 0 if max(peaks) / 1024.0 < args.limit_mib else 1


if __name__ == "__main__":
    sys.exit(main())
