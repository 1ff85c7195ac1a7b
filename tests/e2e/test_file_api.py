"""The file API of tw-serve-space as a real HTTP client uses it: reads with
their headers, byte ranges, conditional writes that race each other, large
streamed uploads and deletes."""

import hashlib
import http.client
import json
import os
import socket
import tempfile
import threading
import time
import unittest

import serve_space
from http_request import request

TOKEN = "e2e-token-0123456789abcdef0123456789abcdef"


def etag(data):
    return '"sha256:%s"' % hashlib.sha256(data).hexdigest()


class ServeSpace(serve_space.ServeSpace):
    """Starts tw-serve-space on a free port and stops it on exit."""

    def __init__(self, folder):
        super().__init__(folder, "--token", TOKEN, env={"TW_FS_WATCH": "off"})

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)

    def request(self, method, path, body=None, headers=None):
        return request(self.port, method, path, body, headers, TOKEN)


class FileApiTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = self.tmp.name
        self.server = ServeSpace(self.folder)

    def tearDown(self):
        self.assertEqual(self.server.stop(), 0)
        self.tmp.cleanup()

    def read_file(self, name):
        with open(os.path.join(self.folder, name), "rb") as f:
            return f.read()

    def hidden_files(self):
        found = []
        for root, _, files in os.walk(self.folder):
            found += [os.path.join(root, f) for f in files if f.startswith(".")]
        return found

    def test_write_read_list_and_delete_a_page(self):
        body = b"# Page\n\nSome text.\n"
        resp, data = self.server.request("PUT", "/.fs/notes/page.md", body,
                                         {"X-Client-Id": "client-1", "Content-Type": "text/markdown"})
        self.assertEqual((resp.status, data), (200, b"OK"))
        self.assertEqual(resp.getheader("ETag"), etag(body))
        self.assertEqual(resp.getheader("Cache-Control"), "no-store")
        self.assertEqual(self.read_file("notes/page.md"), body)

        resp, data = self.server.request("GET", "/.fs/notes/page.md")
        self.assertEqual((resp.status, data), (200, body))
        self.assertEqual(resp.getheader("ETag"), etag(body))
        self.assertEqual(resp.getheader("Content-Type"), "text/markdown")
        self.assertEqual(resp.getheader("Content-Disposition"), "attachment")
        self.assertEqual(resp.getheader("X-Content-Length"), str(len(body)))
        last_modified = resp.getheader("Last-Modified")

        resp, data = self.server.request("GET", "/.fs/notes/page.md", headers={"If-Modified-Since": last_modified})
        self.assertEqual((resp.status, data), (304, b""))

        resp, data = self.server.request("HEAD", "/.fs/notes/page.md")
        self.assertEqual((resp.status, data), (200, b""))
        self.assertEqual(resp.getheader("Content-Length"), str(len(body)))
        self.assertEqual(resp.getheader("ETag"), etag(body))

        resp, data = self.server.request("GET", "/.fs/notes/page.md", headers={"X-Get-Meta": "true"})
        self.assertEqual((resp.status, data), (200, b""))
        self.assertEqual(resp.getheader("ETag"), etag(body))
        self.assertEqual(resp.getheader("Cache-Control"), "no-store")

        resp, data = self.server.request("GET", "/.fs")
        self.assertEqual(resp.status, 200)
        listing = json.loads(data)
        self.assertEqual([entry["name"] for entry in listing], ["notes/page.md"])
        self.assertEqual(list(listing[0].keys()), ["name", "created", "lastModified", "contentType", "size", "perm"])

        resp, data = self.server.request("DELETE", "/.fs/notes/page.md", headers={"If-Match": etag(body)})
        self.assertEqual((resp.status, data), (200, b"OK"))
        self.assertFalse(os.path.exists(os.path.join(self.folder, "notes")))
        resp, data = self.server.request("GET", "/.fs/notes/page.md")
        self.assertEqual((resp.status, data), (404, b"404 page not found\n"))
        self.assertIsNone(resp.getheader("Content-Type"))

    def test_byte_ranges_on_the_wire(self):
        self.server.request("PUT", "/.fs/a.bin", b"0123456789")
        cases = [
            ("bytes=0-3", 206, b"0123", "bytes 0-3/10"),
            ("bytes=-3", 206, b"789", "bytes 7-9/10"),
            ("bytes=10-12", 416, b"", "bytes */10"),
            ("bytes=0-1,3-4", 200, b"0123456789", None),
            # Blanks after the range are bytes the grammar has no place for.
            ("bytes=0-3\t", 200, b"0123456789", None),
            ("bytes=0-3 ", 200, b"0123456789", None),
            ("bytes=0-3 \t ", 200, b"0123456789", None),
            # Blanks before the value belong to the header's syntax.
            (" \tbytes=0-3", 206, b"0123", "bytes 0-3/10"),
        ]
        for value, status, body, content_range in cases:
            with self.subTest(value):
                resp, data = self.server.request("GET", "/.fs/a.bin",
                                                 headers={"Range": value, "Accept-Encoding": "gzip"})
                self.assertEqual((resp.status, data), (status, body))
                self.assertEqual(resp.getheader("Content-Range"), content_range)
                self.assertIsNone(resp.getheader("Content-Encoding"))

    def test_html_is_shown_sandboxed(self):
        self.server.request("PUT", "/.fs/page.html", b"<script>fetch('/.shell')</script>")
        resp, _ = self.server.request("GET", "/.fs/page.html")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Content-Security-Policy"), "sandbox")
        self.assertIsNone(resp.getheader("Content-Disposition"))

    def test_concurrent_writes_with_the_same_if_match_let_exactly_one_win(self):
        for round_number in range(20):
            with self.subTest(round=round_number):
                base = b"base %d\n" % round_number
                resp, _ = self.server.request("PUT", "/.fs/race.md", base)
                self.assertEqual(resp.status, 200)
                tag = resp.getheader("ETag")
                bodies = [b"from client A, round %d\n" % round_number, b"from client B, round %d\n" % round_number]
                barrier = threading.Barrier(2)
                results = [None, None]

                def writer(index):
                    conn = self.server.connection()
                    conn.connect()
                    barrier.wait()
                    conn.request("PUT", "/.fs/race.md", body=bodies[index],
                                 headers={"Authorization": "Bearer " + TOKEN, "If-Match": tag,
                                          "X-Client-Id": "client-%d" % index})
                    resp = conn.getresponse()
                    results[index] = (resp.status, resp.getheader("ETag"), resp.read())
                    conn.close()

                threads = [threading.Thread(target=writer, args=(i,)) for i in range(2)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(60)
                statuses = sorted(r[0] for r in results)
                self.assertEqual(statuses, [200, 412], results)
                winner = 0 if results[0][0] == 200 else 1
                loser = 1 - winner
                self.assertEqual(self.read_file("race.md"), bodies[winner])
                self.assertEqual(results[winner][1], etag(bodies[winner]))
                # The loser learns the winner's version.
                self.assertEqual(results[loser][1], etag(bodies[winner]))
                self.assertEqual(results[loser][2], b"Precondition Failed")

    def test_large_upload_is_stored_whole(self):
        chunk = os.urandom(1024 * 1024)
        total = 24
        conn = self.server.connection()
        conn.putrequest("PUT", "/.fs/media/large.bin")
        conn.putheader("Authorization", "Bearer " + TOKEN)
        conn.putheader("Content-Length", str(len(chunk) * total))
        conn.endheaders()
        digest = hashlib.sha256()
        for _ in range(total):
            conn.send(chunk)
            digest.update(chunk)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        self.assertEqual((resp.status, data), (200, b"OK"))
        self.assertEqual(resp.getheader("ETag"), '"sha256:%s"' % digest.hexdigest())
        self.assertEqual(os.path.getsize(os.path.join(self.folder, "media/large.bin")), len(chunk) * total)
        with open(os.path.join(self.folder, "media/large.bin"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest.hexdigest())
        self.assertEqual(self.hidden_files(), [])

    def slow_get(self, path, before_rest):
        """A GET read by a client that pauses after the first MiB of the body
        (the server's sends are held up meanwhile), runs `before_rest`, then
        reads on until the server ends the body or closes the connection.
        Returns the status, the ETag, the declared length and the bytes."""
        sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=60)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        sock.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
                      "Accept-Encoding: identity\r\n\r\n" % (path, TOKEN)).encode())
        data = b""
        while b"\r\n\r\n" not in data:
            data += sock.recv(65536)
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        headers = {k.lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
        length = int(headers["content-length"])
        while len(body) < min(length, 1024 * 1024):
            body += sock.recv(65536)
        before_rest()
        while len(body) < length:
            piece = sock.recv(1024 * 1024)
            if not piece:
                break
            body += piece
        sock.close()
        return int(lines[0].split()[1]), headers.get("etag"), length, body

    def test_a_file_rewritten_while_its_body_streams_never_yields_two_versions_under_one_tag(self):
        size = 32 * 1024 * 1024
        old, new = b"o" * size, b"n" * size
        path = os.path.join(self.folder, "large.bin")

        def in_place():
            with open(path, "r+b") as f:
                f.write(new)

        def replaced():
            with open(path + ".tmp", "wb") as f:
                f.write(new)
            os.rename(path + ".tmp", path)

        # With a hash cached the body is sent from the file; without, the
        # first GET hashes it first.
        for rewrite, warm in ((in_place, True), (in_place, False), (replaced, True)):
            with self.subTest(rewrite=rewrite.__name__, warm=warm):
                with open(path, "wb") as f:
                    f.write(old)
                time.sleep(0.05)  # the rewrite gets a modification time of its own
                if warm:
                    resp, data = self.server.request("GET", "/.fs/large.bin")
                    self.assertEqual((resp.status, len(data)), (200, size))
                status, tag, length, body = self.slow_get("/.fs/large.bin", rewrite)
                self.assertEqual((status, length), (200, size))
                if len(body) == length:
                    self.assertEqual(tag, etag(body))
                else:
                    self.assertIs(rewrite, in_place)
                if rewrite is replaced:
                    self.assertEqual(body, old)

    def reconcile(self, path, base, proposed, client):
        body = json.dumps({
            "baseHash": hashlib.sha256(base).hexdigest(), "baseText": base.decode(),
            "proposedHash": hashlib.sha256(proposed).hexdigest(), "proposedText": proposed.decode(),
        }).encode()
        return self.server.request("POST", path, body, {"Content-Type": "application/json", "X-Client-Id": client})

    def test_reconcile_merges_changes_of_two_clients_from_the_same_base(self):
        base = b"# Plan\nfirst line\nsecond line\nthird line\nfourth line\n"
        resp, _ = self.server.request("PUT", "/.fs/plan.md", base)
        self.assertEqual(resp.status, 200)
        mine = base.replace(b"second line", b"second line, edited by A")
        theirs = base.replace(b"fourth line", b"fourth line, edited by B")

        resp, data = self.reconcile("/.fs/plan.md", base, mine, "client-a")
        self.assertEqual(resp.status, 200)
        first = json.loads(data)
        self.assertEqual(first["status"], "applied")
        self.assertEqual(self.read_file("plan.md"), mine)

        resp, data = self.reconcile("/.fs/plan.md", base, theirs, "client-b")
        self.assertEqual(resp.status, 200, data)
        second = json.loads(data)
        both = base.replace(b"second line", b"second line, edited by A").replace(
            b"fourth line", b"fourth line, edited by B")
        self.assertEqual(second["status"], "merged")
        self.assertEqual(second["text"].encode(), both)
        self.assertEqual(self.read_file("plan.md"), both)
        self.assertEqual(second["revision"]["hash"], hashlib.sha256(both).hexdigest())
        self.assertEqual(resp.getheader("ETag"), etag(both))
        self.assertEqual(list(second.keys()), ["status", "revision", "text"])

    def test_reconcile_body_over_the_limit_is_refused(self):
        resp, data = self.server.request("POST", "/.fs/plan.md", b"x" * (9 * 1024 * 1024))
        self.assertEqual(resp.status, 413)
        self.assertEqual(data, b"Failed to buffer the request body: length limit exceeded")


if __name__ == "__main__":
    unittest.main()
