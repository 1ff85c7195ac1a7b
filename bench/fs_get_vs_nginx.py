#!/usr/bin/env python3
"""The file API of tw-serve-space beside a static file server, every target in
one run: wrk against tw-serve-space and against nginx (sendfile on, 8 workers
as tw has 8 I/O threads, the same Authorization header sent to both), each
figure the median of 3 runs, taken alternately from both servers.

    bench/fs_get_vs_nginx.py BUILD/tools/tw-serve-space [--duration 5] [--only NAME ...]

Targets (ratio = tw / peer, higher is better):
  get-2k-c1, -c16, -c64, -c256   GET of a 2 KB page             >= 0.85x nginx
  not-modified                   GET answered 304                >= 0.85x nginx
  get-1m                         GET of a 1 MiB file             >= 0.90x nginx
  put-64m                        PUT of 64 MiB to a new file (stored, fsynced) >= 0.60x dd conv=fsync
  list-10k                       listing of 10,000 files        >= 0.80x nginx JSON autoindex

tw-serve-space checks the bearer token, authorises the caller and answers with
the content hash as ETag; one GET first fills its hash cache, as a client's
first read does. Needs wrk and nginx (`scripts/setup --bench`). Prints a table
with the machine's core count and load; exits with status 1 when a target is
missed.
"""

import argparse
import http.client
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from serve_space import stop

TOKEN = "bench-token-0123456789abcdef0123456789abcdef"
AUTH = "Authorization: Bearer " + TOKEN


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=20.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("nothing listens on port %d" % port)


def wrk(url, connections, duration, headers=()):
    threads = min(connections, 4)
    cmd = ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % duration]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [url], check=True, capture_output=True, text=True).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    errors = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    socket_errors = re.search(r"Socket errors:.*", out)
    if not rate:
        raise SystemExit("unexpected wrk output:\n" + out)
    if errors or socket_errors:
        raise SystemExit("%s answered with errors:\n%s" % (url, out))
    return float(rate.group(1))


def request(port, method, path, headers=None, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request(method, path, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp, data


def start_tw(server, folder):
    env = dict(os.environ, TW_FS_WATCH="off")
    proc = subprocess.Popen([server, "--folder", folder, "--port", "0", "--token", TOKEN],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    port = int(proc.stdout.readline().strip().rsplit(":", 1)[1])
    return proc, port


def write_nginx_conf(work, port, space, listing):
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""
%(user)s
worker_processes 8;
daemon off;
pid %(work)s/nginx.pid;
error_log %(work)s/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    default_type application/octet-stream;
    client_body_temp_path %(work)s/body;
    proxy_temp_path %(work)s/proxy;
    fastcgi_temp_path %(work)s/fastcgi;
    uwsgi_temp_path %(work)s/uwsgi;
    scgi_temp_path %(work)s/scgi;
    server {
        listen 127.0.0.1:%(port)d;
        location /.fs/ { alias %(space)s/; }
        location /list/ { alias %(listing)s/; autoindex on; autoindex_format json; }
    }
}
""" % {"user": "user root;" if os.geteuid() == 0 else "", "work": work, "port": port,
       "space": space, "listing": listing})
    return conf


def median_pair(runs, first, second):
    """Medians of `runs` alternating runs of two measurements."""
    a, b = [], []
    for _ in range(runs):
        a.append(first())
        b.append(second())
    return statistics.median(a), statistics.median(b)


def time_put(port, space, name, body):
    """A PUT that creates `name`, as dd creates its copy; the file is removed
    afterwards, untimed, as dd's is."""
    start = time.perf_counter()
    resp, _ = request(port, "PUT", "/.fs/" + name, {"Authorization": "Bearer " + TOKEN}, body)
    elapsed = time.perf_counter() - start
    if resp.status != 200:
        raise SystemExit("PUT answered %d" % resp.status)
    os.unlink(os.path.join(space, name))
    return elapsed


def time_dd(source, target):
    start = time.perf_counter()
    subprocess.run(["dd", "if=" + source, "of=" + target, "bs=1M", "conv=fsync", "status=none"],
                   check=True)
    elapsed = time.perf_counter() - start
    os.unlink(target)
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--duration", type=int, default=5, help="seconds per wrk run")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", nargs="*", help="target names to run (default: all)")
    args = parser.parse_args()
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not shutil.which("wrk") or not os.path.exists(nginx):
        raise SystemExit("wrk and nginx are needed (scripts/setup --bench)")
    wanted = lambda name: not args.only or name in args.only

    rows = []  # (target, tw figure, peer figure, unit, ratio, goal)
    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)
        space = os.path.join(work, "space")
        listing = os.path.join(work, "listing")
        os.mkdir(space)
        os.mkdir(listing)
        line = "Some words of a typical note, with a [[link]] and *emphasis*.\n"
        page = ("# Benchmark page\n\n" + line * 40)[:2048]
        with open(os.path.join(space, "page.md"), "w") as f:
            f.write(page)
        with open(os.path.join(space, "big.bin"), "wb") as f:
            f.write(os.urandom(1024 * 1024))
        for i in range(10000):
            with open(os.path.join(listing, "note-%05d.md" % i), "w") as f:
                f.write("# Note %d\n" % i)
        upload = os.path.join(work, "upload.bin")
        with open(upload, "wb") as f:
            for _ in range(64):
                f.write(os.urandom(1024 * 1024))

        nginx_port = free_port()
        conf = write_nginx_conf(work, nginx_port, space, listing)
        nginx_proc = subprocess.Popen([nginx, "-c", conf, "-p", work], stderr=subprocess.DEVNULL)
        tw_proc, tw_port = start_tw(args.server, space)
        list_proc, list_port = start_tw(args.server, listing)
        try:
            wait_for_port(nginx_port)
            auth = {"Authorization": "Bearer " + TOKEN}
            for name in ("page.md", "big.bin"):
                resp, _ = request(tw_port, "GET", "/.fs/" + name, auth)
                if resp.status != 200:
                    raise SystemExit("tw-serve-space answered %d" % resp.status)
            last_modified = resp.getheader("Last-Modified")
            resp, _ = request(tw_port, "GET", "/.fs/page.md",
                              dict(auth, **{"If-Modified-Since": last_modified}))
            resp_n, _ = request(nginx_port, "GET", "/.fs/page.md",
                                {"If-Modified-Since": last_modified})
            if resp.status != 304 or resp_n.status != 304:
                raise SystemExit("no 304 (tw %d, nginx %d)" % (resp.status, resp_n.status))
            resp, body = request(list_port, "GET", "/.fs/", auth)
            if resp.status != 200 or body.count(b'"name"') != 10000:
                raise SystemExit("tw-serve-space listing: %d" % resp.status)

            def rate_pair(tw_url, nginx_url, connections, headers=()):
                return median_pair(
                    args.runs,
                    lambda: wrk(tw_url, connections, args.duration, [AUTH, *headers]),
                    lambda: wrk(nginx_url, connections, args.duration, [AUTH, *headers]))

            tw_page = "http://127.0.0.1:%d/.fs/page.md" % tw_port
            nginx_page = "http://127.0.0.1:%d/.fs/page.md" % nginx_port
            for c in (1, 16, 64, 256):
                if wanted("get-2k-c%d" % c):
                    tw, peer = rate_pair(tw_page, nginx_page, c)
                    rows.append(("get-2k-c%d" % c, tw, peer, "req/s", tw / peer, 0.85))
            if wanted("not-modified"):
                tw, peer = rate_pair(tw_page, nginx_page, 64,
                                     ["If-Modified-Since: " + last_modified])
                rows.append(("not-modified", tw, peer, "req/s", tw / peer, 0.85))
            if wanted("get-1m"):
                tw, peer = rate_pair("http://127.0.0.1:%d/.fs/big.bin" % tw_port,
                                     "http://127.0.0.1:%d/.fs/big.bin" % nginx_port, 16)
                rows.append(("get-1m", tw, peer, "req/s", tw / peer, 0.90))
            if wanted("put-64m"):
                with open(upload, "rb") as f:
                    body = f.read()
                tw_s, dd_s = median_pair(
                    args.runs, lambda: time_put(tw_port, space, "upload.bin", body),
                    lambda: time_dd(upload, os.path.join(space, "dd-copy.bin")))
                rows.append(("put-64m", 64 / tw_s, 64 / dd_s, "MiB/s", dd_s / tw_s, 0.60))
            if wanted("list-10k"):
                tw, peer = rate_pair("http://127.0.0.1:%d/.fs/" % list_port,
                                     "http://127.0.0.1:%d/list/" % nginx_port, 16)
                rows.append(("list-10k", tw, peer, "req/s", tw / peer, 0.80))
        finally:
            stop(tw_proc)
            stop(list_proc)
            stop(nginx_proc)

    load = os.getloadavg()
    print("%d cores, load average %.1f %.1f %.1f (other builds share the machine); "
          "median of %d runs, wrk %ds each" % (os.cpu_count(), *load, args.runs, args.duration))
    print("%-14s %14s %14s %7s %7s %6s  %s" % ("target", "tw-serve-space", "peer", "unit", "ratio",
                                             "goal", ""))
    missed = 0
    for name, tw, peer, unit, ratio, goal in rows:
        ok = ratio >= goal
        missed += not ok
        print("%-14s %14.0f %14.0f %7s %7.2f %6.2f  %s" % (name, tw, peer, unit, ratio, goal,
                                                         "ok" if ok else "MISSED"))
    print("peer: nginx (sendfile, 8 workers); put-64m: dd conv=fsync of the same bytes")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
