#!/usr/bin/env bash
# Requests per second of the space server beside nginx on the same machine in
# the same run: wrk against tw-serve-space's "/.ping" (with its bearer token)
# and against an nginx of our own serving a small static file on another
# loopback port. Prints both figures and their ratio.
#
# Environment: WRK_THREADS (4), WRK_CONNECTIONS (64), WRK_DURATION (10s).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench-wrk"
threads=${WRK_THREADS:-4}
connections=${WRK_CONNECTIONS:-64}
duration=${WRK_DURATION:-10s}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_TESTS=ON -DTW_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${TW_BENCH_JOBS:-4}" --target tw-serve-space >/dev/null

work=$(mktemp -d)
chmod 755 "$work"
serve_pid=""
nginx_pid=""
cleanup() {
    [ -n "$serve_pid" ] && kill -TERM "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null || true
    [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The space server.
mkdir -p "$work/space"
token=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
"$build/tools/tw-serve-space" --folder "$work/space" --token "$token" >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
for _ in $(seq 1 100); do
    grep -q '^listening on' "$work/serve.out" 2>/dev/null && break
    sleep 0.05
done
serve_port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/serve.out")
[ -n "$serve_port" ] || { echo "tw-serve-space did not start" >&2; cat "$work/serve.err" >&2; exit 1; }

# nginx with a configuration of its own, serving a 2-byte file like "/.ping".
nginx_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/www" "$work/nginx/logs"
printf 'OK' >"$work/www/ping"
chmod -R a+rX "$work/www"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        root $work/www;
        location / { }
    }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$nginx_port/ping" && break
    sleep 0.05
done

run_wrk() {
    wrk -t"$threads" -c"$connections" -d"$duration" "$@" | tee /dev/stderr | awk '/^Requests\/sec:/ {print $2}'
}

echo "== tw-serve-space /.ping (port $serve_port)" >&2
tw_rps=$(run_wrk -H "Authorization: Bearer $token" "http://127.0.0.1:$serve_port/.ping")
echo "== nginx static file (port $nginx_port)" >&2
nginx_rps=$(run_wrk "http://127.0.0.1:$nginx_port/ping")

echo "tw-serve-space: $tw_rps requests/s"
echo "nginx:          $nginx_rps requests/s"
/usr/bin/python3 -c "import sys; print('ratio tw-serve-space/nginx: %.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$tw_rps" "$nginx_rps"
