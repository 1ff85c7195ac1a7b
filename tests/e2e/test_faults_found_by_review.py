"""Faults found by probing tw-serve-space as an attacker and as a user would,
each replayed against the real server: request framing that must never be
guessed, a large body of small JSON keys, a write racing the delete of its
folder's last file, temporaries left by a crash, the longest file names, a
merge beyond its work budget, the exact headers of a 304, repeated unknown
keys in a reconcile body and request targets in absolute form."""

import hashlib
import json
import os
import socket
import subprocess
import tempfile
import threading
import unittest

import serve_space
from http_request import request

TOKEN = "e2e-token-0123456789abcdef0123456789abcdef"
AUTH = "Authorization: Bearer " + TOKEN + "\r\n"


class ServeSpace(serve_space.ServeSpace):
    """Starts tw-serve-space on a free port and stops it on exit."""

    def __init__(self, folder):
        super().__init__(folder, "--token", TOKEN, env={"TW_FS_WATCH": "off"})

    def request(self, method, path, body=None, headers=None, timeout=120):
        return request(self.port, method, path, body, headers, TOKEN, timeout)

    def raw(self, data):
        """Sends exact bytes; answers (status, headers, body, closed), where
        headers is a list of (lower-cased name, value) and closed tells
        whether the server closed the connection after the first answer."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as sock:
            sock.sendall(data)
            received = b""
            while b"\r\n\r\n" not in received:
                piece = sock.recv(65536)
                if not piece:
                    raise AssertionError("no answer to %r" % data[:80])
                received += piece
            head, _, rest = received.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            status = int(lines[0].split(" ")[1])
            headers = []
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers.append((name.strip().lower(), value.strip()))
            length = int(dict(headers).get("content-length", "0"))
            if status == 304 or status == 204:
                length = 0
            while len(rest) < length:
                piece = sock.recv(65536)
                if not piece:
                    break
                rest += piece
            body, extra = rest[:length], rest[length:]
            try:
                closed = not extra and sock.recv(65536) == b""
            except (ConnectionResetError, socket.timeout):
                closed = True  # a reset closes too; a timeout means nothing else came
            return status, headers, body, closed


def dead_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


class FaultsFoundByReviewTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = self.tmp.name
        self.server = ServeSpace(self.folder)

    def tearDown(self):
        self.assertEqual(self.server.stop(), 0)
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.folder, name)

    def read_file(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def put(self, name, data):
        resp, body = self.server.request("PUT", "/.fs/" + name, data)
        self.assertEqual(resp.status, 200, body)

    def test_body_framing_is_never_guessed(self):
        self.put("page.md", b"original")
        self.put("keep.md", b"keep me")
        smuggled = ("DELETE /.fs/keep.md HTTP/1.1\r\nHost: t\r\n" + AUTH + "\r\n").encode()
        cases = [
            ("Transfer-Encoding: gzip\r\n", smuggled, (400,)),
            ("Transfer-Encoding: identity\r\n", smuggled, (400,)),
            ("Transfer-Encoding: xchunked\r\n", smuggled, (400,)),
            ("Transfer-Encoding: chunked, identity\r\n", smuggled, (400,)),
            ("Transfer-Encoding: gzip, chunked\r\n", b"5\r\n\x1f\x8b\x08\x00\x00\r\n0\r\n\r\n", (400, 501)),
            ("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", b"3\r\nabc\r\n0\r\n\r\n", (400,)),
            ("Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", b"abc", (400,)),
        ]
        for framing, body, statuses in cases:
            with self.subTest(framing=framing):
                request = ("PUT /.fs/page.md HTTP/1.1\r\nHost: t\r\n" + AUTH + framing + "\r\n").encode() + body
                status, _, _, closed = self.server.raw(request)
                self.assertIn(status, statuses)
                self.assertTrue(closed, "the connection must close: the end of the body is unknown")
                self.assertEqual(self.read_file("page.md"), b"original")
                self.assertEqual(self.read_file("keep.md"), b"keep me")

    def test_large_body_of_small_keys_is_answered(self):
        # About 8 MiB of 500,000 keys: read in linear time, then refused for
        # lacking the fields of a reconcile request.
        body = "{" + ",".join('"key_%07d":1' % i for i in range(500000)) + "}"
        self.assertLess(len(body), 8 * 1024 * 1024)
        resp, data = self.server.request("POST", "/.fs/page.md", body.encode(), {"Content-Type": "application/json"})
        self.assertEqual(resp.status, 400, data)
        self.assertFalse(os.path.exists(self.path("page.md")))

    def test_write_racing_the_delete_of_the_folders_last_file_never_fails(self):
        failures = []
        for round_index in range(200):
            self.put("dir/old.md", b"old")
            results = {}

            def write():
                results["put"] = self.server.request("PUT", "/.fs/dir/new.md", b"new")

            def delete():
                results["delete"] = self.server.request("DELETE", "/.fs/dir/old.md")

            threads = [threading.Thread(target=write), threading.Thread(target=delete)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            resp, body = results["put"]
            if resp.status != 200:
                failures.append((round_index, resp.status, body))
            self.assertEqual(results["delete"][0].status, 200)
            self.server.request("DELETE", "/.fs/dir/new.md")
        self.assertEqual(failures, [])

    def test_temporaries_of_crashed_writes_are_removed_and_never_served(self):
        self.server.stop()
        stale = ".page.md.tw-write-%d-0" % dead_pid()
        live = ".page.md.tw-write-1-0"  # process 1 is always running
        os.makedirs(self.path("notes"))
        for name in (stale, "notes/" + stale, live):
            with open(self.path(name), "wb") as f:
                f.write(b"partial")
        self.server = ServeSpace(self.folder)
        self.assertFalse(os.path.exists(self.path(stale)))
        self.assertFalse(os.path.exists(self.path("notes/" + stale)))
        self.assertTrue(os.path.exists(self.path(live)))
        for method in ("GET", "HEAD"):
            resp, _ = self.server.request(method, "/.fs/" + live)
            self.assertEqual(resp.status, 404, method)
        resp, _ = self.server.request("GET", "/.fs/" + live, headers={"X-Get-Meta": "true"})
        self.assertEqual(resp.status, 404)
        resp, data = self.server.request("GET", "/.fs")
        self.assertEqual(resp.status, 200)
        self.assertNotIn("tw-write", data.decode())
        self.assertEqual(self.read_file(live), b"partial")

    def test_longest_file_names_can_be_written(self):
        for length in (236, 237, 250, 255):
            with self.subTest(length=length):
                name = "n" * (length - 3) + ".md"
                self.put(name, b"long name")
                resp, data = self.server.request("GET", "/.fs/" + name)
                self.assertEqual((resp.status, data), (200, b"long name"))
        names = [n for n in os.listdir(self.folder) if n.startswith(".")]
        self.assertEqual(names, [])

    def test_merge_beyond_its_work_budget_is_refused_and_writes_nothing(self):
        # A 130 KB page reversed on one side costs the line diff more than
        # its work budget; the cut merge would wrap the page in markers.
        lines = ["line %d\n" % i for i in range(12000)]
        base = "".join(lines)
        proposed = "".join(reversed(lines))
        moved = lines[:100] + lines[150:4000] + lines[100:150] + lines[4000:]
        current = "".join(moved).encode()
        self.put("page.md", current)
        body = json.dumps({
            "baseHash": hashlib.sha256(base.encode()).hexdigest(), "baseText": base,
            "proposedHash": hashlib.sha256(proposed.encode()).hexdigest(), "proposedText": proposed,
        }).encode()
        resp, data = self.server.request("POST", "/.fs/page.md", body, {"Content-Type": "application/json"},
                                         timeout=600)
        self.assertEqual((resp.status, data), (409, b"Too many conflicting hunks"))
        self.assertEqual(self.read_file("page.md"), current)

    def test_not_modified_carries_only_its_headers(self):
        self.put("page.md", b"# Page\n")
        resp, _ = self.server.request("GET", "/.fs/page.md")
        date = resp.getheader("Last-Modified")
        self.assertTrue(date)
        status, headers, body, _ = self.server.raw(
            ("GET /.fs/page.md HTTP/1.1\r\nHost: t\r\n" + AUTH + "If-Modified-Since: " + date +
             "\r\nConnection: close\r\n\r\n").encode())
        self.assertEqual(status, 304)
        self.assertEqual(body, b"")
        names = sorted(name for name, _ in headers if name not in ("date", "connection"))
        self.assertEqual(names, ["last-modified", "vary"])

    def test_reconcile_body_ignores_repeated_unknown_keys(self):
        text = "# Page\n"
        digest = hashlib.sha256(text.encode()).hexdigest()
        body = ('{"x":1,"baseHash":"%s","x":{"k":1,"k":2},"baseText":"# Page\\n","proposedHash":"%s",'
                '"proposedText":"# Page\\n","x":[]}' % (digest, digest)).encode()
        resp, data = self.server.request("POST", "/.fs/page.md", body, {"Content-Type": "application/json"})
        self.assertEqual(resp.status, 200, data)
        self.assertEqual(json.loads(data)["status"], "applied")
        repeated = body.replace(b'"x":[]', b'"baseText":"# Page\\n"')
        resp, data = self.server.request("POST", "/.fs/page.md", repeated, {"Content-Type": "application/json"})
        self.assertEqual((resp.status, data), (400, b"Malformed JSON body"))

    def test_request_targets_and_host(self):
        absolute = "GET http://127.0.0.1:%d/.ping HTTP/1.1\r\nHost: t\r\n%s\r\n" % (self.server.port, AUTH)
        status, _, body, _ = self.server.raw(absolute.encode())
        self.assertEqual((status, body), (200, b"OK"))
        status, _, _, closed = self.server.raw(("GET /.ping HTTP/1.1\r\n" + AUTH + "\r\n").encode())
        self.assertEqual(status, 400)
        self.assertTrue(closed)


if __name__ == "__main__":
    unittest.main()
