#!/usr/bin/env python3
"""The file API of tw-serve-space beside the plain tools that do the same job,
every target in one run, servers pinned to one half of the cores and clients
to the other (taskset), each figure the median of 3 runs taken alternately
from tw-serve-space and its peer.

    bench/fs_get_vs_nginx.py BUILD/tools/tw-serve-space [--duration 5] [--only NAME ...]
        [--server-cpus 0-3] [--client-cpus 4-7]

Peers: nginx in its best configuration for static files (`sendfile on;
tcp_nopush on; listen ... reuseport;`, as many workers as tw-serve-space has
I/O threads: one per server core), the same Authorization header sent to
both; a C loop of write + fsync + rename for small PUTs; `dd conv=fsync` for
the large PUT. Small GETs are driven by wrk; large bodies by bench/http_load.c
(built here), which reads 4 MiB per recv so the client never caps a server.

Targets (ratio = tw / peer, higher is better, except where noted):
  get-2k-c1, -c64, -c256   GET of a 2 KB page                     >= 1.00x nginx
  not-modified             GET answered 304                       >= 1.00x nginx
  get-1m-c1                GET of a 1 MiB file, one connection    >= 0.90x nginx
  get-200m-c1, -c8         GET of a 200 MiB file (MiB/s)          >= 0.90x nginx
  mem-200m-c8              peak memory per download of the 8 (MiB; ratio 1 / tw) <= 1 MiB
  put-4k-c1, -c16          PUT of 4 KiB, stored and fsynced       >= 0.80x, 0.95x the C loop
  put-64m                  PUT of 64 MiB to a new file            >= 0.90x dd conv=fsync
  cpu-2k                   server CPU per 2 KB GET at 10,000/s    <= 1.00x nginx's (ratio peer / tw)
  list-10k                 listing of 10,000 files                >= 0.80x nginx JSON autoindex

tw-serve-space checks the bearer token, authorises the caller and answers with
the content hash as ETag; one GET first fills its hash cache, as a client's
first read does. Needs wrk, nginx (`scripts/setup --bench`), cc and taskset.
Prints a table with the machine's load; exits with status 1 when a target is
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

from serve_space import status_kib, stop

TOKEN = "bench-token-0123456789abcdef0123456789abcdef"
AUTH = "Authorization: Bearer " + TOKEN
HERE = os.path.dirname(os.path.abspath(__file__))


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


def cpu_list(text):
    cpus = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus += range(int(first), int(last or first) + 1)
    return cpus


class Bench:
    def __init__(self, args):
        self.args = args
        self.server_cpus = args.server_cpus
        self.client_cpus = args.client_cpus

    def on_clients(self, cmd):
        return ["taskset", "-c", self.client_cpus] + cmd

    def on_servers(self, cmd):
        return ["taskset", "-c", self.server_cpus] + cmd

    def wrk(self, url, connections, headers=()):
        threads = min(connections, len(cpu_list(self.client_cpus)))
        # A slow answer on a loaded machine is measured, not counted as an error.
        cmd = ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % self.args.duration,
               "--timeout", "30s"]
        for h in headers:
            cmd += ["-H", h]
        out = subprocess.run(self.on_clients(cmd + [url]), check=True, capture_output=True,
                             text=True).stdout
        rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
        errors = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
        socket_errors = re.search(r"Socket errors:.*", out)
        if not rate:
            raise SystemExit("unexpected wrk output:\n" + out)
        if errors or socket_errors:
            raise SystemExit("%s answered with errors:\n%s" % (url, out))
        return float(rate.group(1))

    def load(self, *args):
        """bench/http_load: (requests, bytes, seconds)."""
        out = subprocess.run(self.on_clients([self.http_load, *map(str, args)]), check=True,
                             capture_output=True, text=True).stdout.split()
        return int(out[0]), int(out[1]), float(out[2])


def request(port, method, path, headers=None, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request(method, path, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp, data


def start_tw(bench, server, folder):
    env = dict(os.environ, TW_FS_WATCH="off")
    proc = subprocess.Popen(bench.on_servers([server, "--folder", folder, "--port", "0",
                                              "--token", TOKEN]),
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    port = int(proc.stdout.readline().strip().rsplit(":", 1)[1])
    return proc, port


def write_nginx_conf(work, port, space, listing, workers):
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""
%(user)s
worker_processes %(workers)d;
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
        listen 127.0.0.1:%(port)d reuseport;
        location /.fs/ { alias %(space)s/; }
        location /list/ { alias %(listing)s/; autoindex on; autoindex_format json; }
    }
}
""" % {"user": "user root;" if os.geteuid() == 0 else "", "work": work, "port": port,
       "space": space, "listing": listing, "workers": workers})
    return conf


class Rows(list):
    """The table's rows, each also printed to stderr once measured, so a run
    cut short still shows what it measured."""

    def append(self, row):
        super().append(row)
        name, tw, peer, unit, ratio, goal = row
        print("%-14s %14.1f %14.1f %7s %7.2f" % (name, tw, peer, unit, ratio), file=sys.stderr,
              flush=True)


def median_pair(runs, first, second):
    """Medians of `runs` alternating runs of two measurements."""
    a, b = [], []
    for _ in range(runs):
        a.append(first())
        b.append(second())
    return statistics.median(a), statistics.median(b)


def process_tree(pid):
    """The process and its children (nginx's workers)."""
    pids = [pid]
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as f:
            pids += [int(p) for p in f.read().split()]
    return pids


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / os.sysconf("SC_CLK_TCK")


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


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


def time_dd(bench, source, target):
    start = time.perf_counter()
    subprocess.run(bench.on_servers(["dd", "if=" + source, "of=" + target, "bs=1M",
                                     "conv=fsync", "status=none"]), check=True)
    elapsed = time.perf_counter() - start
    os.unlink(target)
    return elapsed


def main():
    cpus = sorted(os.sched_getaffinity(0))
    half = max(1, len(cpus) // 2)
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--duration", type=int, default=5, help="seconds per run")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", nargs="*", help="target names to run (default: all)")
    parser.add_argument("--server-cpus", default=",".join(map(str, cpus[:half])))
    parser.add_argument("--client-cpus", default=",".join(map(str, cpus[half:] or cpus)))
    args = parser.parse_args()
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not shutil.which("wrk") or not os.path.exists(nginx):
        raise SystemExit("wrk and nginx are needed (scripts/setup --bench)")
    wanted = lambda name: not args.only or name in args.only
    bench = Bench(args)
    workers = len(cpu_list(args.server_cpus))

    rows = Rows()  # (target, tw figure, peer figure, unit, ratio, goal)
    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)
        bench.http_load = os.path.join(work, "http_load")
        subprocess.run(["cc", "-O2", "-o", bench.http_load, os.path.join(HERE, "http_load.c"),
                        "-lpthread"], check=True)
        space = os.path.join(work, "space")
        listing = os.path.join(work, "listing")
        loops = os.path.join(work, "loops")
        for folder in (space, listing, loops):
            os.mkdir(folder)
        line = "Some words of a typical note, with a [[link]] and *emphasis*.\n"
        page = ("# Benchmark page\n\n" + line * 40)[:2048]
        with open(os.path.join(space, "page.md"), "w") as f:
            f.write(page)
        with open(os.path.join(space, "big.bin"), "wb") as f:
            f.write(os.urandom(1024 * 1024))
        with open(os.path.join(space, "large.bin"), "wb") as f:
            for _ in range(200):
                f.write(os.urandom(1024 * 1024))
        for i in range(10000):
            with open(os.path.join(listing, "note-%05d.md" % i), "w") as f:
                f.write("# Note %d\n" % i)
        upload = os.path.join(work, "upload.bin")
        with open(upload, "wb") as f:
            for _ in range(64):
                f.write(os.urandom(1024 * 1024))

        nginx_port = free_port()
        conf = write_nginx_conf(work, nginx_port, space, listing, workers)
        nginx_proc = subprocess.Popen(bench.on_servers([nginx, "-c", conf, "-p", work]),
                                      stderr=subprocess.DEVNULL)
        tw_proc, tw_port = start_tw(bench, args.server, space)
        list_proc, list_port = start_tw(bench, args.server, listing)
        try:
            wait_for_port(nginx_port)
            auth = {"Authorization": "Bearer " + TOKEN}
            for name in ("page.md", "big.bin", "large.bin"):
                resp, _ = request(tw_port, "GET", "/.fs/" + name, auth)
                if resp.status != 200:
                    raise SystemExit("tw-serve-space answered %d" % resp.status)
            resp, _ = request(tw_port, "GET", "/.fs/page.md", auth)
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
                    lambda: bench.wrk(tw_url, connections, [AUTH, *headers]),
                    lambda: bench.wrk(nginx_url, connections, [AUTH, *headers]))

            def load_pair(path, connections, rate=0, per="requests"):
                def one(port):
                    requests, size, seconds = bench.load("get", "127.0.0.1", port, path,
                                                         connections, args.duration, rate, AUTH)
                    return requests / seconds if per == "requests" else size / seconds / 2**20
                return median_pair(args.runs, lambda: one(tw_port), lambda: one(nginx_port))

            tw_page = "http://127.0.0.1:%d/.fs/page.md" % tw_port
            nginx_page = "http://127.0.0.1:%d/.fs/page.md" % nginx_port
            for c in (1, 64, 256):
                if wanted("get-2k-c%d" % c):
                    tw, peer = rate_pair(tw_page, nginx_page, c)
                    rows.append(("get-2k-c%d" % c, tw, peer, "req/s", tw / peer, 1.0))
            if wanted("not-modified"):
                tw, peer = rate_pair(tw_page, nginx_page, 64,
                                     ["If-Modified-Since: " + last_modified])
                rows.append(("not-modified", tw, peer, "req/s", tw / peer, 1.0))
            if wanted("get-1m-c1"):
                tw, peer = load_pair("/.fs/big.bin", 1)
                rows.append(("get-1m-c1", tw, peer, "req/s", tw / peer, 0.90))
            for c in (1, 8):
                if wanted("get-200m-c%d" % c):
                    tw, peer = load_pair("/.fs/large.bin", c, per="bytes")
                    rows.append(("get-200m-c%d" % c, tw, peer, "MiB/s", tw / peer, 0.90))
            if wanted("mem-200m-c8"):
                def peak_per_download(pids):
                    before = sum(status_kib(pid, "VmRSS") for pid in pids)
                    for pid in pids:
                        reset_peak(pid)
                    bench.load("get", "127.0.0.1", tw_port if pids[0] == tw_proc.pid
                               else nginx_port, "/.fs/large.bin", 8, args.duration, 0, AUTH)
                    peak = sum(status_kib(pid, "VmHWM") for pid in pids)
                    return max(0, peak - before) / 1024 / 8
                tw, peer = median_pair(args.runs, lambda: peak_per_download([tw_proc.pid]),
                                       lambda: peak_per_download(process_tree(nginx_proc.pid)))
                rows.append(("mem-200m-c8", tw, peer, "MiB", 1.0 / max(tw, 1e-3), 1.0))
            for c, goal in ((1, 0.80), (16, 0.95)):
                if wanted("put-4k-c%d" % c):
                    def tw_put():
                        requests, _, seconds = bench.load("put", "127.0.0.1", tw_port,
                                                          "/.fs/put/small", 4096, c,
                                                          args.duration, AUTH)
                        return requests / seconds

                    def loop_put():
                        out = subprocess.run(bench.on_servers(
                            [bench.http_load, "fsync", loops, "4096", str(c),
                             str(args.duration)]), check=True, capture_output=True,
                            text=True).stdout.split()
                        return int(out[0]) / float(out[2])
                    tw, peer = median_pair(args.runs, tw_put, loop_put)
                    rows.append(("put-4k-c%d" % c, tw, peer, "req/s", tw / peer, goal))
            if wanted("put-64m"):
                with open(upload, "rb") as f:
                    body = f.read()
                tw_s, dd_s = median_pair(
                    args.runs, lambda: time_put(tw_port, space, "upload.bin", body),
                    lambda: time_dd(bench, upload, os.path.join(space, "dd-copy.bin")))
                rows.append(("put-64m", 64 / tw_s, 64 / dd_s, "MiB/s", dd_s / tw_s, 0.90))
            if wanted("cpu-2k"):
                def cpu_per_request(port, pids):
                    before = cpu_seconds(pids)
                    requests, _, _ = bench.load("get", "127.0.0.1", port, "/.fs/page.md", 16,
                                                args.duration, 10000, AUTH)
                    return (cpu_seconds(pids) - before) / requests * 1e6
                tw, peer = median_pair(args.runs, lambda: cpu_per_request(tw_port, [tw_proc.pid]),
                                       lambda: cpu_per_request(nginx_port,
                                                               process_tree(nginx_proc.pid)))
                rows.append(("cpu-2k", tw, peer, "us/req", peer / tw, 1.0))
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
          "servers on cpus %s, clients on %s; median of %d runs of %ds"
          % (os.cpu_count(), *load, args.server_cpus, args.client_cpus, args.runs,
             args.duration))
    print("%-14s %14s %14s %7s %7s %6s  %s" % ("target", "tw-serve-space", "peer", "unit", "ratio",
                                             "goal", ""))
    missed = 0
    for name, tw, peer, unit, ratio, goal in rows:
        ok = ratio >= goal
        missed += not ok
        print("%-14s %14.1f %14.1f %7s %7.2f %6.2f  %s" % (name, tw, peer, unit, ratio, goal,
                                                         "ok" if ok else "MISSED"))
    print("peer: nginx (sendfile, tcp_nopush, reuseport, %d workers); put-4k: write + fsync + "
          "rename loop in C; put-64m: dd conv=fsync; mem and cpu ratios are peer-relative "
          "inverses (mem: goal / tw)" % workers)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
