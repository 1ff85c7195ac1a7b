"""What the benchmark scripts share: tw-serve-space started on a free port
behind a token, and the memory figures of a process."""

import contextlib
import os
import signal
import subprocess

TOKEN = "bench-token-0123456789abcdef0123456789abcdef"


def status_kib(pid, field):
    """A field of /proc/PID/status in KiB (VmRSS, VmHWM)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise SystemExit("no %s in /proc/%d/status" % (field, pid))


def stop(proc):
    """SIGTERM, then SIGKILL after 20 seconds."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


@contextlib.contextmanager
def serve_space(server, folder, extra_args=(), watch="off"):
    """Yields (process, port) of `server` serving `folder` with TOKEN."""
    env = dict(os.environ, TW_FS_WATCH=watch)
    proc = subprocess.Popen([server, "--folder", folder, "--port", "0", "--token", TOKEN, *extra_args],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    try:
        yield proc, int(proc.stdout.readline().strip().rsplit(":", 1)[1])
    finally:
        stop(proc)
