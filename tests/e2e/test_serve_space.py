"""tw-serve-space as a client sees it: the listener guard (bearer token,
origin, no cross-site fetch) stands before every request, the control
endpoints answer, log lines go to standard error, and SIGTERM ends the server with status 0 even
while a client keeps an idle keep-alive connection open."""

import http.client
import json
import os
import socket
import subprocess
import tempfile
import unittest

import serve_space
from http_request import request

TOKEN = "e2e-token-0123456789abcdef0123456789abcdef"


class ServeSpace(serve_space.ServeSpace):
    """Starts tw-serve-space on a free port and stops it on exit."""

    def __init__(self, folder, token=TOKEN):
        super().__init__(folder, *([] if token is None else ["--token", token]))

    def request(self, method, path, token=TOKEN, headers=None):
        return request(self.port, method, path, headers=headers, token=token, timeout=10)


class ServeSpaceTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = self.tmp.name
        with open(os.path.join(self.folder, "index.md"), "w") as f:
            f.write("# Hello\n")
        self.server = ServeSpace(self.folder)

    def tearDown(self):
        self.server.stop()
        self.tmp.cleanup()

    def test_ping_answers_with_the_token_and_401_without(self):
        resp, body = self.server.request("GET", "/.ping")
        self.assertEqual(resp.status, 200)
        self.assertEqual(body, b"OK")
        self.assertEqual(resp.getheader("X-Space-Path"), self.folder)
        self.assertTrue(resp.getheader("X-Server-Version"))
        self.assertEqual(resp.getheader("Cache-Control"), "no-cache")

        for token in (None, "wrong", TOKEN + "x"):
            resp, body = self.server.request("GET", "/.ping", token=token)
            self.assertEqual(resp.status, 401, token)
            self.assertEqual(body, b"")

    def test_standard_output_carries_only_the_listening_line(self):
        self.server.request("GET", "/.ping")
        self.assertEqual(self.server.stop(), 0)
        self.assertEqual(self.server.stdout, "")
        self.assertIn("shutting down", self.server.stderr)

    def test_head_of_ping_has_headers_and_no_body(self):
        resp, body = self.server.request("HEAD", "/.ping")
        self.assertEqual(resp.status, 200)
        self.assertEqual(body, b"")
        self.assertEqual(resp.getheader("Content-Length"), "2")

    def test_config_answers_the_boot_configuration(self):
        resp, body = self.server.request("GET", "/.config")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Content-Type"), "application/json")
        config = json.loads(body)
        self.assertEqual(config["spaceFolderPath"], self.folder)
        self.assertEqual(config["spaceName"], os.path.basename(self.folder))
        self.assertEqual(config["readOnly"], False)
        self.assertEqual(config["syncProtocolVersion"], 2)
        self.assertEqual(len(config["shareOwnerId"]), 64)

        resp, body = self.server.request("GET", "/.config", token=None)
        self.assertEqual(resp.status, 401)

    def test_wrong_method_answers_405_with_allow(self):
        resp, _ = self.server.request("PATCH", "/.config")
        self.assertEqual(resp.status, 405)
        self.assertEqual(resp.getheader("Allow"), "GET, HEAD")

    def test_sigterm_with_an_idle_keep_alive_connection_exits_0(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=10)
        conn.request("GET", "/.ping", headers={"Authorization": "Bearer " + TOKEN})
        resp = conn.getresponse()
        self.assertEqual(resp.read(), b"OK")
        self.assertFalse(resp.will_close)
        # The connection stays open and idle while the server is told to stop.
        self.assertEqual(self.server.stop(), 0)
        # It did so gracefully, not by cutting connections after its grace time.
        self.assertNotIn("still open", self.server.stderr)
        # The server closed the idle connection rather than leaving it open.
        conn.sock.settimeout(5)
        try:
            self.assertEqual(conn.sock.recv(1), b"")
        except ConnectionResetError:
            pass
        conn.close()


class ServeSpaceWithoutTokenTest(unittest.TestCase):
    def test_without_token_every_caller_is_served(self):
        with tempfile.TemporaryDirectory() as folder:
            server = ServeSpace(folder, token=None)
            try:
                resp, body = server.request("GET", "/.config", token=None)
                self.assertEqual(resp.status, 200)
            finally:
                self.assertEqual(server.stop(), 0)

    def test_bad_folder_fails_without_listening(self):
        proc = subprocess.run([serve_space.binary(), "--folder", "/nonexistent/tw-serve-space"], capture_output=True,
                              text=True, timeout=30)
        self.assertNotEqual(proc.returncode, 0)
        self.assertEqual(proc.stdout, "")


if __name__ == "__main__":
    unittest.main()
