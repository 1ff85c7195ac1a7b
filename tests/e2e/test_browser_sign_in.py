"""Browser sign-in of the desktop backend to a remote space server, driven
over the pipe of the real backend: "begin_browser_auth" against
`tw-serve-space --login`, with a scripted browser as the URL opener; and the
renewal of a stored browser token when a synced space is opened."""

import http.server
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

import scripted_browser
from backend_paths import BACKEND, DEMO, tw_shell
from http_request import request
from serve_space import ServeSpace

TIMEOUT = 60
USER, PASSWORD = "alice", "correct horse"
BROWSER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripted_browser.py")
DAY = 86400
# The device name the remote is told, from HOSTNAME, and how the address carries it.
DEVICE = "Ann's laptop-1.home_~"
DEVICE_ENCODED = "Ann%27s%20laptop%2D1%2Ehome%5F%7E"


class AnsweringRemote(http.server.ThreadingHTTPServer):
    """Answers GET of a path with the status `statuses` names (404 for the rest)."""

    daemon_threads = True

    def __init__(self, statuses):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(statuses.get(self.path.partition("?")[0], 404))
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server_address[1]


def progress_events(messages):
    return [m for m in messages if m.get("type") == "event" and m.get("event") == "browser-auth-progress"]


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)
    return True


class BrowserSignInTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tw-e2e-browser-sign-in-")
        cls.remote_root = os.path.join(cls.tmp, "remote")
        login = os.path.join(cls.tmp, "login")
        os.makedirs(cls.remote_root)
        os.makedirs(login)
        with open(os.path.join(cls.remote_root, "index.md"), "w") as f:
            f.write("# Remote\n")
        with open(os.path.join(login, "users.json"), "w") as f:
            json.dump({USER: PASSWORD}, f)
        cls.server = ServeSpace(cls.remote_root, "--bundle", os.path.join(DEMO, "client-bundle", "client"),
                                "--login", login)
        cls.remote = "http://127.0.0.1:%d" % cls.server.port

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.data = tempfile.mkdtemp(prefix="data-", dir=self.tmp)
        self.backend = None

    def tearDown(self):
        if self.backend is not None and self.backend.process.poll() is None:
            self.backend.process.kill()
            self.backend.process.wait()

    def start_backend(self, opener=BROWSER):
        env = tw_shell.backend_env(self.data, DEMO)
        env.pop("XDG_CONFIG_HOME", None)
        env.update(TW_URL_OPENER=opener, TW_TEST_USER=USER, TW_TEST_PASSWORD=PASSWORD, HOSTNAME=DEVICE)
        self.backend = tw_shell.Backend(BACKEND, env, stderr=subprocess.PIPE)
        return self.backend

    def begin(self, url):
        """Sends "begin_browser_auth"; answers its request number."""
        message = self.backend.numbered({"type": "dashboard", "command": "begin_browser_auth",
                                         "args": {"url": url}})
        self.backend.send(message)
        return message["request"]

    def until_reply(self, number, timeout=TIMEOUT):
        """The reply to `number` and every message that came before it."""
        before = []
        while True:
            message = self.backend.next_message(timeout)
            self.assertIsNotNone(message, "\n".join(self.backend.stderr_lines[-30:]))
            if message.get("type") == "reply" and message.get("request") == number:
                return message, before
            before.append(message)

    def sign_in(self):
        number = self.begin(self.remote + "//")
        reply, before = self.until_reply(number)
        self.assertIn("result", reply, "\n".join(self.backend.stderr_lines[-30:]))
        return reply["result"], progress_events(before), number

    def test_two_browser_sign_ins_at_once_each_get_their_credential(self):
        self.start_backend()
        numbers = [self.begin(self.remote + "//") for _ in range(2)]
        replies, progress = {}, {}
        while len(replies) < 2:
            message = self.backend.next_message(TIMEOUT)
            self.assertIsNotNone(message, "\n".join(self.backend.stderr_lines[-30:]))
            if message.get("type") == "reply":
                replies[message["request"]] = message
            elif progress_events([message]):
                progress.setdefault(message["payload"]["request"], []).append(message["payload"])
        self.assertEqual(sorted(replies), sorted(numbers))
        self.assertEqual(sorted(progress), sorted(numbers))

        redirects = set()
        for number in numbers:
            self.assertIn("result", replies[number], "\n".join(self.backend.stderr_lines[-30:]))
            result = replies[number]["result"]
            self.assertEqual(list(result), ["token", "refreshToken", "username", "expiresAt"])
            self.assertEqual(result["username"], USER)
            self.assertNotEqual(result["refreshToken"], "")
            self.assertGreater(result["expiresAt"], time.time())
            resp, body = request(self.server.port, "GET", "/.fs/index.md", token=result["token"], timeout=10)
            self.assertEqual((resp.status, body), (200, b"# Remote\n"))

            self.assertEqual(len(progress[number]), 1, progress)
            payload = progress[number][0]
            self.assertEqual(list(payload), ["authorizeUrl", "launchError", "request"])
            self.assertIsNone(payload["launchError"])
            address = payload["authorizeUrl"]
            prefix = self.remote + "/.auth/authorize?client_id=tarnwick-app&response_type=code&redirect_uri="
            self.assertTrue(address.startswith(prefix), address)
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(address).query)
            redirects.add(query["redirect_uri"][0])
            self.assertRegex(query["redirect_uri"][0], r"^http://127\.0\.0\.1:\d+/cb$")
            self.assertRegex(address, "&redirect_uri=http%3A%2F%2F127%2E0%2E0%2E1%3A[0-9]+%2Fcb&")
            self.assertEqual(query["code_challenge_method"], ["S256"])
            self.assertRegex(query["state"][0], "^[0-9a-f]{32}$")
            self.assertTrue(address.endswith("&device_name=" + DEVICE_ENCODED), address)
        self.assertEqual(len(redirects), 2, "each sign-in has a listener of its own")
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)

    def test_a_browser_that_cannot_be_opened_leaves_the_address_to_open_by_hand(self):
        self.start_backend(opener="/nonexistent/browser")
        number = self.begin(self.remote)
        first = self.backend.next_message(TIMEOUT)
        second = self.backend.next_message(TIMEOUT)
        self.assertEqual([m.get("event") for m in (first, second)], ["browser-auth-progress"] * 2)
        address = first["payload"]["authorizeUrl"]
        self.assertIsNone(first["payload"]["launchError"])
        self.assertEqual(second["payload"], {
            "authorizeUrl": address,
            "launchError": "Could not open your browser: /nonexistent/browser: No such file or directory",
            "request": number})

        status, page = scripted_browser.sign_in_and_approve(address, USER, PASSWORD)
        self.assertEqual(status, 200)
        self.assertIn(b"Signed in. You can close this tab and return to Tarnwick.", page)
        reply, _ = self.until_reply(number)
        self.assertEqual(reply["result"]["username"], USER)
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)

    def test_servers_without_browser_sign_in_are_refused(self):
        self.start_backend()
        cases = [
            ({"/.auth/authorize": 200},
             "This server doesn't support browser sign-in. Use a token under Advanced."),
            ({"/.auth/authorize": 302},
             "This server doesn't support browser sign-in. Use a token under Advanced."),
            ({"/.instance": 200}, "MULTI_SPACE_SERVER: This is a multi-space server. "),
            ({}, "No Tarnwick space at this URL. On a multi-space server, point at the space itself"),
        ]
        for statuses, expected in cases:
            with self.subTest(statuses=statuses):
                remote = AnsweringRemote(statuses)
                try:
                    reply, before = self.until_reply(self.begin(remote.url + "/"))
                finally:
                    remote.shutdown()
                    remote.server_close()
                self.assertTrue(reply.get("error", "").startswith(expected), reply)
                self.assertEqual(progress_events(before), [])
                if "/.instance" in statuses:
                    self.assertIn(" \u2014 see %s/.dashboard for the list." % remote.url, reply["error"])
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)

    def test_shutdown_ends_a_waiting_sign_in_at_once_without_a_reply(self):
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        silent.settimeout(TIMEOUT)
        self.addCleanup(silent.close)
        cases = [
            ("the probe is never answered", "http://127.0.0.1:%d" % silent.getsockname()[1], True),
            ("the browser never comes back", self.remote, False),
        ]
        for name, url, silent_remote in cases:
            with self.subTest(name):
                self.start_backend(opener="/bin/true")
                number = self.begin(url)
                if silent_remote:
                    probe, _ = silent.accept()  # the probe is sent and waits for its answer
                    self.addCleanup(probe.close)
                else:
                    self.assertEqual(self.backend.next_message(TIMEOUT).get("event"), "browser-auth-progress")
                started = time.monotonic()
                self.assertEqual(self.backend.shutdown(TIMEOUT), 0)
                # Well inside the 30 seconds a request may take and the 300 the browser has:
                # neither the task nor its request outlives the shutdown.
                self.assertLess(time.monotonic() - started, 15)
                replies = [m for m in iter(self.backend.messages.get_nowait, None)
                           if m.get("type") == "reply" and m.get("request") == number]
                self.assertEqual(replies, [])

    def test_a_stored_browser_token_is_renewed_when_it_expires_within_30_days(self):
        self.start_backend()
        signed_in, _, _ = self.sign_in()
        time.sleep(1.1)  # a token of another second differs from this one
        spaces = {}
        for name, expires_in in (("soon", 29 * DAY), ("later", 31 * DAY)):
            folder = os.path.join(self.data, name)
            os.makedirs(folder)
            with open(os.path.join(folder, name + ".md"), "w") as f:
                f.write("from %s\n" % name)
            credential = dict(signed_in, method="browser", expiresAt=int(time.time()) + expires_in)
            created, error = self.backend.dashboard("create_space", {"entry": {
                "name": name, "folderPath": folder,
                "sync": {"enabled": True, "remoteUrl": self.remote + "/", "authMethod": "browser"},
                "credential": credential}}, TIMEOUT)
            self.assertIsNone(error)
            spaces[name] = (created["id"], credential)

        for name, (space_id, stored) in spaces.items():
            reply, _ = self.backend.open_space(space_id, timeout=TIMEOUT)
            self.assertNotIn("error", reply, reply)
            now, error = self.backend.dashboard("load_sync_credential", {"id": space_id}, TIMEOUT)
            self.assertIsNone(error)
            if name == "later":
                self.assertEqual(now, stored)
            else:
                self.assertNotEqual(now["token"], stored["token"])
                self.assertEqual((now["method"], now["username"], now.get("password")), ("browser", USER, None))
                self.assertNotEqual(now["refreshToken"], "")
                resp, _ = request(self.server.port, "GET", "/.fs/index.md", token=now["token"], timeout=10)
                self.assertEqual(resp.status, 200)
            page = os.path.join(self.remote_root, name + ".md")
            self.assertTrue(wait_until(lambda: os.path.exists(page), TIMEOUT),
                            "%s reaches the remote\n%s" % (name, "\n".join(self.backend.stderr_lines[-30:])))
        log = "\n".join(self.backend.stderr_lines)
        self.assertNotIn(signed_in["token"], log)
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)


if __name__ == "__main__":
    unittest.main()
