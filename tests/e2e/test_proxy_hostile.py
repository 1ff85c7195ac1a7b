"""The URL proxy of tw-serve-space against hostile callers and upstreams:
a caller cannot redraw the message boundaries on a kept-alive upstream
connection that other requests share, a client that leaves ends its
upstream transfer and gives its descriptors back at once, and a NUL in the
target path is refused."""

import os
import socket
import tempfile
import threading
import time
import unittest

import serve_space
from http_request import request


class KeepAliveUpstream:
    """An HTTP/1.1 upstream on 127.0.0.1 that keeps connections open, frames
    every request by its Content-Length and answers "answer for PATH". Each
    request line it parsed is kept in `paths`."""

    def __init__(self):
        self.paths = []
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        data = b""
        with conn:
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                head, data = data.split(b"\r\n\r\n", 1)
                lines = head.split(b"\r\n")
                path = lines[0].split(b" ")[1].decode()
                length = 0
                for line in lines[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value.strip())
                while len(data) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                data = data[length:]
                with self.lock:
                    self.paths.append(path)
                body = ("answer for " + path).encode()
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))

    def close(self):
        self.listener.close()


class SilentUpstream:
    """An upstream that takes connections and reads from them but never
    answers (or, with `head`, sends only a response head and then stalls).
    `accepted` counts connections; `closed` counts those the peer ended."""

    def __init__(self, head=False):
        self.head = head
        self.accepted = 0
        self.closed = 0
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(256)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
            threading.Thread(target=self._hold, args=(conn,), daemon=True).start()

    def _hold(self, conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            if self.head and data:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nfirst")
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass
        with self.lock:
            self.closed += 1

    def counts(self):
        with self.lock:
            return self.accepted, self.closed

    def close(self):
        self.listener.close()


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def wait_until(condition, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class ProxyHostileTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.server = serve_space.ServeSpace(self.tmp.name)

    def tearDown(self):
        self.assertEqual(self.server.stop(), 0)
        self.tmp.cleanup()

    def request(self, method, path, headers=None, body=None):
        return request(self.server.port, method, path, body, headers, timeout=20)

    def test_caller_cannot_smuggle_a_request_onto_a_shared_upstream_connection(self):
        upstream = KeepAliveUpstream()
        self.addCleanup(upstream.close)
        base = "/.proxy/127.0.0.1:%d" % upstream.port
        smuggled = b"GET /SMUGGLED-BY-A HTTP/1.1\r\nHost: x\r\n\r\n"
        hostile_headers = [
            {"x-proxy-header-content-length": "0"},
            {"x-proxy-header-transfer-encoding": "chunked"},
            {"x-proxy-header-connection": "keep-alive", "x-proxy-header-content-length": "0"},
        ]
        for headers in hostile_headers:
            with self.subTest(headers=headers):
                resp, body = self.request("POST", base + "/a", headers=headers, body=smuggled)
                self.assertEqual(resp.status, 200)
                self.assertEqual(resp.getheader("x-proxy-status-code"), "200")
                self.assertEqual(body, b"answer for /a")
                resp, body = self.request("GET", base + "/b-private")
                self.assertEqual(body, b"answer for /b-private")
        with upstream.lock:
            self.assertNotIn("/SMUGGLED-BY-A", upstream.paths)

    def test_ordinary_headers_still_reach_the_upstream(self):
        upstream = KeepAliveUpstream()
        self.addCleanup(upstream.close)
        resp, body = self.request("GET", "/.proxy/127.0.0.1:%d/x?q=1" % upstream.port,
                                  headers={"x-proxy-header-accept": "text/plain"})
        self.assertEqual(resp.status, 200)
        self.assertEqual(body, b"answer for /x?q=1")

    def test_nul_in_the_target_path_is_refused(self):
        upstream = KeepAliveUpstream()
        self.addCleanup(upstream.close)
        resp, body = self.request("GET", "/.proxy/127.0.0.1:%d/a%%00b" % upstream.port)
        self.assertEqual(resp.status, 400)
        with upstream.lock:
            self.assertEqual(upstream.paths, [])

    def test_clients_that_leave_end_their_upstream_transfers(self):
        pid = self.server.proc.pid
        for head in (False, True):
            with self.subTest(upstream_sends_head=head):
                upstream = SilentUpstream(head=head)
                self.addCleanup(upstream.close)
                # Finished proxy requests first (to a port where nobody
                # listens), one connection each so that every worker of the
                # server has served one: the proxy client's and the workers'
                # own descriptors exist before counting.
                probe = socket.socket()
                probe.bind(("127.0.0.1", 0))
                closed_port = probe.getsockname()[1]
                probe.close()
                for _ in range(4 * (os.cpu_count() or 1)):
                    self.request("GET", "/.proxy/127.0.0.1:%d/" % closed_port)
                baseline = descriptors(pid)
                clients = []
                rounds = 100
                for _ in range(rounds):
                    s = socket.create_connection(("127.0.0.1", self.server.port))
                    s.sendall(b"GET /.proxy/127.0.0.1:%d/hang HTTP/1.1\r\nHost: x\r\n\r\n"
                              % upstream.port)
                    clients.append(s)
                self.assertTrue(wait_until(lambda: upstream.counts()[0] >= rounds),
                                upstream.counts())
                if head:
                    for s in clients:
                        s.recv(1)  # the answer has begun streaming
                for s in clients:
                    s.close()
                self.assertTrue(wait_until(lambda: upstream.counts()[1] >= rounds),
                                "upstream connections still open: %r" % (upstream.counts(),))
                self.assertTrue(wait_until(lambda: descriptors(pid) <= baseline + 2),
                                "descriptors: %d, before: %d" % (descriptors(pid), baseline))


if __name__ == "__main__":
    unittest.main()
