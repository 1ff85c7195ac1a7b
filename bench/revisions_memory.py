#!/usr/bin/env python3
"""Resident memory of tw-serve-space --revisions managed while several
clients download one large file at an old revision at once
(GET /.revisions/big.bin?rev=R), beside the same downloads of the current
file through the file API (GET /.fs/big.bin) as the peer. Each figure is the
peak resident size (VmHWM) of a fresh server during the downloads; the two
kinds alternate, three rounds, and the medians are printed. Every download is
checked against the SHA-256 of the file. Target: the revision downloads peak
under 128 MiB for 8 concurrent GETs of a 100 MiB file.

    bench/revisions_memory.py BUILD/tools/tw-serve-space [--mib 100] [--clients 8] [--limit-mib 128]

Exits with status 1 when the median revision peak is at or above the limit.
"""

import argparse
import hashlib
import http.client
import os
import statistics
import subprocess
import sys
import tempfile
import threading

from serve_space import TOKEN, serve_space, status_kib

PIECE = 1024 * 1024


def download(port, path, results, index):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    conn.request("GET", path, headers={"Authorization": "Bearer " + TOKEN,
                                       "Accept-Encoding": "identity"})
    resp = conn.getresponse()
    digest = hashlib.sha256()
    while True:
        piece = resp.read(PIECE)
        if not piece:
            break
        digest.update(piece)
    conn.close()
    results[index] = (resp.status, digest.hexdigest())


def peak_mib(server, folder, path, clients, expected):
    with serve_space(server, folder, ("--revisions", "managed")) as (proc, port):
        results = [None] * clients
        threads = [threading.Thread(target=download, args=(port, path, results, i))
                   for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        peak = status_kib(proc.pid, "VmHWM") / 1024.0
    for status, digest in results:
        if status != 200 or digest != expected:
            raise SystemExit("GET %s answered %s with another content" % (path, status))
    return peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--mib", type=int, default=100)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--limit-mib", type=int, default=128)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as base:
        folder = os.path.join(base, "space")
        os.makedirs(folder)
        env = dict(os.environ, HOME=base, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1",
                   GIT_AUTHOR_NAME="Bench", GIT_AUTHOR_EMAIL="bench@example.invalid",
                   GIT_COMMITTER_NAME="Bench", GIT_COMMITTER_EMAIL="bench@example.invalid")
        expected = hashlib.sha256()
        with open(os.path.join(folder, "big.bin"), "wb") as f:
            for _ in range(args.mib):
                piece = os.urandom(PIECE)
                f.write(piece)
                expected.update(piece)
        for command in (["init", "-q"], ["config", "tarnwick.managed", "true"],
                        ["add", "big.bin"], ["commit", "-q", "-m", "big"]):
            subprocess.run(["git", "-C", folder, *command], check=True, env=env)
        rev = subprocess.run(["git", "-C", folder, "rev-parse", "HEAD"], check=True, env=env,
                             capture_output=True, text=True).stdout.strip()

        revisions, files = [], []
        for _ in range(3):
            files.append(peak_mib(args.server, folder, "/.fs/big.bin", args.clients,
                                  expected.hexdigest()))
            revisions.append(peak_mib(args.server, folder, "/.revisions/big.bin?rev=" + rev,
                                      args.clients, expected.hexdigest()))

    print("%d concurrent GETs of a %d MiB file, peak VmHWM, median of 3" % (args.clients, args.mib))
    print("GET /.revisions/big.bin?rev=...: %6.1f MiB  %s" % (statistics.median(revisions),
                                                          ["%.1f" % v for v in revisions]))
    print("GET /.fs/big.bin (peer):         %6.1f MiB  %s" % (statistics.median(files),
                                                          ["%.1f" % v for v in files]))
    print("limit: %d MiB" % args.limit_mib)
    return 0 if statistics.median(revisions) < args.limit_mib else 1


if __name__ == "__main__":
    sys.exit(main())
