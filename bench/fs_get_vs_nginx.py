#!/usr/bin/env python3
"""Requests per second of GET /.fs/<2 KB page> on tw-serve-space against nginx
serving the same file from the same folder, both measured by wrk in the same
run with the same connections and threads. tw-serve-space also checks the
bearer token, authorises the caller and answers with the content hash as
ETag (from its hash cache), so the target is at least 0.8 of nginx's rate.

    bench/fs_get_vs_nginx.py BUILD/tools/tw-serve-space [--duration 10] [--connections 64] [--threads 4]

Needs wrk and nginx on the PATH (or in /usr/sbin). Prints both rates and the
ratio; exits with status 1 when the ratio is below 0.8.
"""

import argparse
import http.client
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from serve_space import stop

TOKEN = "bench-token-0123456789abcdef0123456789abcdef"
PAGE = "page.md"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("nothing listens on port %d" % port)


def wrk(url, args, headers=()):
    cmd = ["wrk", "-t%d" % args.threads, "-c%d" % args.connections, "-d%ds" % args.duration, "--latency"]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [url], check=True, capture_output=True, text=True).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    errors = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    if not rate:
        raise SystemExit("unexpected wrk output:\n" + out)
    if errors:
        raise SystemExit("%s answered %s non-2xx responses:\n%s" % (url, errors.group(1), out))
    return float(rate.group(1)), out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not shutil.which("wrk") or not os.path.exists(nginx):
        raise SystemExit("wrk and nginx are needed")

    with tempfile.TemporaryDirectory() as work:
        folder = os.path.join(work, "space")
        os.mkdir(folder)
        line = "Some words of a typical note, with a [[link]] and *emphasis*.\n"
        page = ("# Benchmark page\n\n" + line * 40)[:2048]
        with open(os.path.join(folder, PAGE), "w") as f:
            f.write(page)

        # nginx: the folder as its root, no access log, a worker per core.
        nginx_port = free_port()
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
%(user)s
worker_processes auto;
daemon off;
pid %(work)s/nginx.pid;
error_log %(work)s/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path %(work)s/body;
    proxy_temp_path %(work)s/proxy;
    fastcgi_temp_path %(work)s/fastcgi;
    uwsgi_temp_path %(work)s/uwsgi;
    scgi_temp_path %(work)s/scgi;
    server {
        listen 127.0.0.1:%(port)d;
        location /.fs/ { alias %(folder)s/; }
    }
}
""" % {"user": "user root;" if os.geteuid() == 0 else "", "work": work, "port": nginx_port, "folder": folder})
        nginx_proc = subprocess.Popen([nginx, "-c", conf, "-p", work], stderr=subprocess.DEVNULL)

        env = dict(os.environ, TW_FS_WATCH="off")
        tw_proc = subprocess.Popen([args.server, "--folder", folder, "--port", "0", "--token", TOKEN],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        try:
            tw_port = int(tw_proc.stdout.readline().strip().rsplit(":", 1)[1])
            wait_for_port(nginx_port)
            # One GET fills the hash cache, as a client's first read does.
            conn = http.client.HTTPConnection("127.0.0.1", tw_port, timeout=10)
            conn.request("GET", "/.fs/" + PAGE, headers={"Authorization": "Bearer " + TOKEN})
            resp = conn.getresponse()
            body = resp.read()
            if resp.status != 200 or body != page.encode():
                raise SystemExit("tw-serve-space answered %d" % resp.status)
            conn.close()

            tw_rate, tw_out = wrk("http://127.0.0.1:%d/.fs/%s" % (tw_port, PAGE), args,
                                  ["Authorization: Bearer " + TOKEN])
            nginx_rate, nginx_out = wrk("http://127.0.0.1:%d/.fs/%s" % (nginx_port, PAGE), args)
        finally:
            stop(tw_proc)
            stop(nginx_proc)

    ratio = tw_rate / nginx_rate
    print("wrk -t%d -c%d -d%ds, %d-byte page" % (args.threads, args.connections, args.duration, len(page)))
    print("tw-serve-space: %.0f requests/s" % tw_rate)
    print("nginx:          %.0f requests/s" % nginx_rate)
    print("ratio:          %.2f (target 0.80)" % ratio)
    return 0 if ratio >= 0.8 else 1


if __name__ == "__main__":
    sys.exit(main())
