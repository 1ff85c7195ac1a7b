#!/usr/bin/env python3
"""Resident memory of tw-serve-space while it stores one large PUT body: the
peak resident size (VmHWM) during the upload minus the resident size (VmRSS)
of the idle server, read from /proc/PID/status. The upload is sent in 1 MiB
pieces with a Content-Length; the stored file is checked against the SHA-256
of what was sent. Target: under 64 MiB above idle for a 256 MiB body. With
--layered the folder is served over a meta space (the desktop's stack: the
folder over the path-remapped meta folder), so the body passes both layers.

    bench/put_memory.py BUILD/tools/tw-serve-space [--mib 256] [--limit-mib 64] [--layered]

Exits with status 1 when the growth is at or above the limit.
"""

import argparse
import hashlib
import http.client
import os
import sys
import tempfile

from serve_space import TOKEN, serve_space, status_kib

PIECE = 1024 * 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--limit-mib", type=int, default=64)
    parser.add_argument("--layered", action="store_true")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder, tempfile.TemporaryDirectory() as meta:
        with open(os.path.join(meta, "CONFIG.md"), "w") as f:
            f.write("meta\n")
        extra = ["--meta-folder", meta] if args.layered else []
        with serve_space(args.server, folder, extra) as (proc, port):
            headers = {"Authorization": "Bearer " + TOKEN}

            # Warm the server up with a small write and read so that idle
            # already includes its worker threads and first allocations.
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
            conn.request("PUT", "/.fs/warm.md", body=b"warm", headers=headers)
            conn.getresponse().read()
            conn.request("GET", "/.fs/warm.md", headers=headers)
            conn.getresponse().read()
            conn.close()
            idle_rss = status_kib(proc.pid, "VmRSS")
            idle_hwm = status_kib(proc.pid, "VmHWM")

            piece = os.urandom(PIECE)
            digest = hashlib.sha256()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
            conn.putrequest("PUT", "/.fs/large/upload.bin")
            conn.putheader("Authorization", "Bearer " + TOKEN)
            conn.putheader("Content-Length", str(PIECE * args.mib))
            conn.endheaders()
            for _ in range(args.mib):
                conn.send(piece)
                digest.update(piece)
            resp = conn.getresponse()
            body = resp.read()
            conn.close()
            if resp.status != 200:
                raise SystemExit("PUT answered %d %r" % (resp.status, body[:200]))
            expected_tag = '"sha256:%s"' % digest.hexdigest()
            if resp.getheader("ETag") != expected_tag:
                raise SystemExit("ETag %s, expected %s" % (resp.getheader("ETag"), expected_tag))

            peak_hwm = status_kib(proc.pid, "VmHWM")
            after_rss = status_kib(proc.pid, "VmRSS")

        stored = os.path.getsize(os.path.join(folder, "large/upload.bin"))
        if stored != PIECE * args.mib:
            raise SystemExit("stored %d bytes, sent %d" % (stored, PIECE * args.mib))

    growth_mib = (peak_hwm - idle_rss) / 1024.0
    print("body: %d MiB%s" % (args.mib, " through the layered stack" if args.layered else ""))
    print("idle VmRSS: %.1f MiB (VmHWM %.1f MiB)" % (idle_rss / 1024.0, idle_hwm / 1024.0))
    print("peak VmHWM during upload: %.1f MiB; VmRSS after: %.1f MiB" % (peak_hwm / 1024.0, after_rss / 1024.0))
    print("peak above idle: %.1f MiB (limit %d MiB)" % (growth_mib, args.limit_mib))
    print("peak resident: %.1f MiB" % (peak_hwm / 1024.0))
    return 0 if growth_mib < args.limit_mib else 1


if __name__ == "__main__":
    sys.exit(main())
