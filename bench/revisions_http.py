#!/usr/bin/env python3
"""GET /.revisions/?limit=50 of tw-serve-space on a 10,000-commit repository,
beside the two git commands the space log runs (the log of 51 commits with
their raw changes and line counts, and the working tree's status), spawned
directly with the same environment.

    bench/revisions_http.py BUILD/tools/tw-serve-space [--runs 3] [--repeat 20] [--keep DIR]

The repository is built once with `git fast-import` (500 pages under
"notes/", each commit changing one to three of them, four authors taking
turns). Each run times `repeat` requests on one keep-alive connection and
`repeat` pairs of git commands, the two sides taking turns at going first;
the figures are the medians of the runs' mean times per request. Build the
server in Release (`cmake -S . -B build/bench -G Ninja
-DCMAKE_BUILD_TYPE=Release && cmake --build build/bench --target
tw-serve-space`)."""

import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from serve_space import TOKEN, serve_space

COMMITS = 10000
PAGES = 500
LIMIT = 50
# The environment the git runner gives every git command.
GIT_ENV = dict(os.environ, GIT_TERMINAL_PROMPT="0", GIT_OPTIONAL_LOCKS="0", LC_ALL="C",
               LANG="C")
LOG_FORMAT = "--format=%x1e%H%x1f%ct%x1f%an%x1f%s%x1e"


def history_stream():
    authors = ["Ann", "Bob", "Carol", "Dave"]
    random = 12345
    out = []

    def data(text):
        raw = text.encode()
        out.append(b"data %d\n%s\n" % (len(raw), raw))

    for i in range(COMMITS):
        who = "%s <%s@example.invalid> %d +0000" % (authors[i % 4], authors[i % 4].lower(),
                                                      1600000000 + 60 * i)
        out.append(("commit refs/heads/main\nmark :%d\nauthor %s\ncommitter %s\n"
                    % (i + 1, who, who)).encode())
        data("Start notes" if i == 0 else "Edit notes %d" % i)
        if i == 0:
            for p in range(PAGES):
                out.append(b"M 100644 inline notes/page-%03d.md\n" % p)
                data("# Page %d\n\nfirst version\n" % p)
            continue
        out.append(b"from :%d\n" % i)
        random = (random * 1103515245 + 12345) % 2**32
        for _ in range(1 + (random >> 8) % 3):
            random = (random * 1103515245 + 12345) % 2**32
            page = (random >> 8) % PAGES
            out.append(b"M 100644 inline notes/page-%03d.md\n" % page)
            data("# Page %d\n\nversion %d\nline two\nline three\n" % (page, i))
    return b"".join(out)


def build_repository(repo):
    os.makedirs(repo, exist_ok=True)
    if os.path.exists(os.path.join(repo, ".git")):
        return
    git = lambda *args, **kw: subprocess.run(["git", "-C", repo, *args], check=True, **kw)
    git("init", "-q", "-b", "main")
    git("config", "tarnwick.managed", "true")
    git("fast-import", "--quiet", input=history_stream())
    git("reset", "-q", "--hard", "main")


def git_commands(repo):
    subprocess.run(["git", "-C", repo, "log", "-n%d" % (LIMIT + 1), LOG_FORMAT, "--raw",
                    "--numstat", "-z", "HEAD", "--"], env=GIT_ENV, check=True,
                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    subprocess.run(["git", "-C", repo, "status", "--porcelain", "-z", "--untracked-files=all",
                    "--"], env=GIT_ENV, check=True, stdout=subprocess.PIPE,
                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=20)
    parser.add_argument("--keep", help="build (or reuse) the repository in this folder")
    args = parser.parse_args()

    base = args.keep or tempfile.mkdtemp(prefix="tw-bench-revisions-")
    repo = os.path.join(base, "space") if not args.keep else base
    try:
        started = time.monotonic()
        build_repository(repo)
        print("repository: %d commits (%.1f s to build or reuse)" %
              (COMMITS, time.monotonic() - started))
        with serve_space(args.server, repo, ["--revisions", "managed"]) as (_, port):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            headers = {"Authorization": "Bearer " + TOKEN}

            def ours():
                conn.request("GET", "/.revisions/?limit=%d" % LIMIT, headers=headers)
                resp = conn.getresponse()
                body = resp.read()
                if resp.status != 200:
                    raise SystemExit("GET /.revisions/: %d %r" % (resp.status, body[:200]))
                return body

            log = json.loads(ours())
            print("space log: %d commits, more %s" % (len(log["commits"]), log["more"]))
            git_commands(repo)  # warm the caches once for both sides

            def timed(call):
                begin = time.perf_counter()
                for _ in range(args.repeat):
                    call()
                return (time.perf_counter() - begin) * 1000 / args.repeat

            ours_ms, git_ms = [], []
            for r in range(args.runs):
                if r % 2 == 0:
                    ours_ms.append(timed(ours))
                    git_ms.append(timed(lambda: git_commands(repo)))
                else:
                    git_ms.append(timed(lambda: git_commands(repo)))
                    ours_ms.append(timed(ours))
            conn.close()
        a, b = statistics.median(ours_ms), statistics.median(git_ms)
        print("%d runs of %d requests; median ms per request" % (args.runs, args.repeat))
        print("%-34s %10s %10s %8s" % ("request", "ours", "git", "ratio"))
        print("%-34s %10.2f %10.2f %8.2f" % ("GET /.revisions/?limit=50", a, b, a / b))
    finally:
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
