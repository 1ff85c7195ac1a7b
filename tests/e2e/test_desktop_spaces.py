"""Spaces opened, served and stopped by the real desktop-backend, driven over
its pipe through tw-shell as the desktop shell drives it: the open command and
its refusals, the listener guard in front of the file API, script evaluations
answered (or not) by the shell, and suspend and shutdown that free the ports."""

import fcntl
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from backend_paths import BACKEND, DEMO, SOURCE, tw_shell
from http_request import request
import serve_space

TIMEOUT = 60


def port_is_free(port):
    """Whether a listener could bind the port now. Connections the server
    closed may linger in TIME_WAIT; a listener (the backend's included) binds
    over them, so the probe does too."""
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


class SpacesTest(unittest.TestCase):
    """A data folder with one registered notes space, and a backend on it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tw-e2e-spaces-")
        self.data = os.path.join(self.tmp, "data")
        self.notes = os.path.join(self.tmp, "notes")
        os.makedirs(self.notes)
        with open(os.path.join(self.notes, "index.md"), "w") as f:
            f.write("# Notes\n")
        self.notes_id = tw_shell.register_space(self.data, "Notes", self.notes)
        self.evals = []
        self.answer = tw_shell.no_window
        self.backend = None

    def start(self):
        def on_eval(message):
            self.evals.append(message)
            return self.answer(message)
        self.backend = tw_shell.Backend(BACKEND, tw_shell.backend_env(self.data, DEMO),
                                        stderr=subprocess.PIPE, on_eval=on_eval)
        return self.backend

    def tearDown(self):
        if self.backend is not None and self.backend.process.poll() is None:
            self.backend.process.kill()
            self.backend.wait(TIMEOUT)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def open(self, space_id, token=None, port=0):
        reply, token = self.backend.open_space(space_id, token=token, port=port, timeout=TIMEOUT)
        return reply, token

    def open_ok(self, space_id):
        reply, token = self.open(space_id)
        self.assertIn("result", reply, reply)
        return reply["result"]["port"], token

    def request(self, port, method, path, body=None, headers=None, timeout=TIMEOUT):
        resp, data = request(port, method, path, body, headers, timeout=timeout)
        return resp.status, data

    def command(self, message):
        reply, _ = self.backend.request(message, timeout=TIMEOUT)
        return reply


class OpenAndServe(SpacesTest):
    def test_registered_and_help_spaces_are_served_behind_the_guard(self):
        self.start()
        reply, token = self.open(self.notes_id)
        self.assertEqual(list(reply["result"]), ["id", "port", "folder", "single_file"])
        self.assertEqual(reply["result"]["id"], self.notes_id)
        self.assertEqual(reply["result"]["folder"], self.notes)
        self.assertIs(reply["result"]["single_file"], False)
        port = reply["result"]["port"]
        self.assertGreater(port, 0, "port 0 binds a free port and the reply carries it")
        help_port, help_token = self.open_ok(tw_shell.HELP_SPACE_ID)

        bearer = {"Authorization": "Bearer " + token}
        self.assertEqual(self.request(port, "GET", "/.fs/index.md", headers=bearer), (200, b"# Notes\n"))
        self.assertEqual(self.request(port, "PUT", "/.fs/Ideas.md", b"# Ideas\n", bearer), (200, b"OK"))
        with open(os.path.join(self.notes, "Ideas.md"), "rb") as f:
            self.assertEqual(f.read(), b"# Ideas\n")
        status, body = self.request(help_port, "GET", "/.fs/index.md",
                                    headers={"Authorization": "Bearer " + help_token})
        self.assertEqual(status, 200)
        self.assertIn(b"Tarnwick Help", body)

        own_origin = "http://127.0.0.1:%d" % port
        cases = [
            ("no token", {}, 401),
            ("no token, foreign origin", {"Origin": "http://evil.example"}, 401),
            ("the other space's token", {"Authorization": "Bearer " + help_token}, 401),
            ("scheme in lower case", {"Authorization": "bearer " + token}, 401),
            ("two blanks after the scheme", {"Authorization": "Bearer  " + token}, 401),
            ("a blank after the token", {"Authorization": "Bearer " + token + " "}, 401),
            ("a tab after the token", {"Authorization": "Bearer " + token + "\t"}, 401),
            ("foreign origin", dict(bearer, Origin="http://evil.example"), 403),
            ("loopback by name", dict(bearer, Origin="http://localhost:%d" % port), 403),
            ("cross-site fetch", dict(bearer, **{"Sec-Fetch-Site": "cross-site"}), 403),
            ("own origin, same-origin fetch", dict(bearer, Origin=own_origin, **{"Sec-Fetch-Site": "same-origin"}), 200),
            ("token with a byte more", {"Authorization": "Bearer " + token + "x"}, 401),
            ("own origin with a slash", dict(bearer, Origin=own_origin + "/"), 403),
            ("own origin, cross-site fetch", dict(bearer, Origin=own_origin, **{"Sec-Fetch-Site": "cross-site"}), 403),
            ("same-origin fetch without an origin", dict(bearer, **{"Sec-Fetch-Site": "same-origin"}), 200),
        ]
        for name, headers, status in cases:
            with self.subTest(name):
                got, body = self.request(port, "GET", "/.fs/index.md", headers=headers)
                self.assertEqual(got, status)
                if status != 200:
                    self.assertEqual(body, b"")

        running = self.command({"type": "dashboard", "command": "get_running_spaces"})
        self.assertEqual(sorted(running["result"]), sorted([self.notes, os.path.join(DEMO, "docs")]))
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)

    def test_open_refusals_come_in_order_with_their_texts(self):
        self.start()
        port, token = self.open_ok(self.notes_id)
        link = os.path.join(self.tmp, "notes-link")
        os.symlink(self.notes, link)
        same_by_link = tw_shell.register_space(self.data, "Link", link)
        same_with_slash = tw_shell.register_space(self.data, "Slash", self.notes + "/")
        other = os.path.join(self.tmp, "other")
        os.makedirs(other)
        other_id = tw_shell.register_space(self.data, "Other", other)
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        busy_port = busy.getsockname()[1]
        self.addCleanup(busy.close)

        cases = [
            ("duplicate id, other token and port", self.notes_id, "y" * 40, 0, "Space already open"),
            ("duplicate id wins over a short token", self.notes_id, "short", 0, "Space already open"),
            ("31-byte token", other_id, "t" * 31, 0, "A private token of at least 32 bytes is required"),
            ("short token checked before the registry", "no-such-id", "t" * 31, 0,
             "A private token of at least 32 bytes is required"),
            ("32-byte token passes, unknown id", "no-such-id", "t" * 32, 0, "Space not found"),
            ("same folder through a symbolic link", same_by_link, "t" * 32, 0, "Space folder already open"),
            ("same folder with a trailing slash", same_with_slash, "t" * 32, 0, "Space folder already open"),
        ]
        for name, space_id, token_text, want_port, error in cases:
            with self.subTest(name):
                reply, _ = self.open(space_id, token=token_text, port=want_port)
                self.assertEqual(reply.get("error"), error, reply)

        reply, _ = self.open(other_id, token="t" * 32, port=busy_port)
        self.assertIn("error", reply, "a port in use cannot be bound")
        self.assertNotIn(reply["error"], ("Space not found", "Space already open"))
        # Nothing of the refused opens runs; the first space still serves.
        running = self.command({"type": "dashboard", "command": "get_running_spaces"})
        self.assertEqual(running["result"], [self.notes])
        self.assertEqual(self.request(port, "GET", "/.fs/index.md",
                                      headers={"Authorization": "Bearer " + token})[0], 200)
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)


class ScriptEvaluation(SpacesTest):
    def eval_lua(self, port, token, script, timeout_seconds=None):
        headers = {"Authorization": "Bearer " + token}
        if timeout_seconds is not None:
            headers["X-Timeout"] = str(timeout_seconds)
        status, body = self.request(port, "POST", "/.runtime/lua", script.encode(), headers)
        return status, json.loads(body)

    def test_evaluations_are_answered_with_a_value_an_error_or_not_at_all(self):
        def answer(message):
            if "value-case" in message["js"]:
                return {"result": {"sum": 3}}
            if "error-case" in message["js"]:
                return {"error": "attempt to call a nil value"}
            return None  # the window never answers
        self.answer = answer
        self.start()
        port, token = self.open_ok(self.notes_id)

        before_ms = int(time.time() * 1000)
        self.assertEqual(self.eval_lua(port, token, "value-case"), (200, {"result": {"sum": 3}}))
        status, body = self.eval_lua(port, token, "error-case")
        self.assertEqual((status, body["error"]), (503, "runtime transport error: attempt to call a nil value"))
        status, body = self.eval_lua(port, token, "silent-case", timeout_seconds=1)
        self.assertEqual((status, body["error"]), (504, "runtime request timed out"))

        self.assertEqual([m["request"] for m in self.evals], [0, 1, 2], "numbers count from 0")
        first = self.evals[0]
        self.assertEqual(list(first), ["type", "request", "space", "js", "deadline_ms"])
        self.assertEqual(first["space"], self.notes_id)
        self.assertGreaterEqual(first["deadline_ms"], before_ms + 30000, "default limit of 30 s")
        self.assertLess(self.evals[2]["deadline_ms"], before_ms + 30000, "X-Timeout of 1 s")

        # The late answer to the timed-out evaluation is ignored; the next
        # evaluation gets its own answer.
        self.backend.send({"type": "result", "request": 2, "result": "late"})
        self.assertEqual(self.eval_lua(port, token, "value-case"), (200, {"result": {"sum": 3}}))
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)

    def test_waiting_evaluation_fails_as_disconnected_at_shutdown(self):
        self.answer = lambda message: None
        self.start()
        port, token = self.open_ok(self.notes_id)
        outcome = {}

        def evaluate():
            outcome["answer"] = self.eval_lua(port, token, "never", timeout_seconds=300)
        waiter = threading.Thread(target=evaluate)
        waiter.start()
        deadline = time.monotonic() + TIMEOUT
        while not self.evals and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(self.evals), 1, "the eval line reached the shell")
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)
        waiter.join(TIMEOUT)
        status, body = outcome["answer"]
        self.assertEqual((status, body["error"]), (503, "runtime transport error: Electron disconnected"))


class DesktopRoutes(SpacesTest):
    def test_new_window_readiness_and_sync_status_through_the_backend(self):
        def answer(message):
            # The readiness probe of a window that has loaded its runtime.
            return {"result": True}
        self.answer = answer
        self.start()
        port, token = self.open_ok(self.notes_id)
        bearer = {"Authorization": "Bearer " + token}

        self.assertEqual(self.request(port, "POST", "/.new-window", b"Ideas.md", bearer), (200, b""))
        deadline = time.monotonic() + TIMEOUT
        line = None
        while line is None and time.monotonic() < deadline:
            message = self.backend.next_message(TIMEOUT)
            if message and message.get("type") == "new_window":
                line = message
        self.assertEqual(line, {"type": "new_window", "space": self.notes_id, "path": "Ideas.md"})
        self.assertEqual(self.request(port, "GET", "/.new-window", headers=bearer)[0], 405)
        self.assertEqual(self.request(port, "POST", "/.new-window", b"x")[0], 401)

        # A HEAD probe sends nothing to the window.
        self.assertEqual(self.request(port, "HEAD", "/.runtime/ready", headers=bearer)[0], 405)
        self.assertEqual(self.evals, [])
        self.assertEqual(self.request(port, "GET", "/.runtime/ready", headers=bearer), (200, b""))
        self.assertTrue(self.evals, "an unready runtime is probed through the window")

        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
        try:
            conn.request("GET", "/.sync-status", headers=bearer)
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.getheader("Content-Type"), "text/event-stream")
            self.assertEqual(resp.getheader("Connection"), "keep-alive")
            # A space without sync: the default snapshot comes first.
            self.assertEqual(resp.readline(), b"event: sync-snapshot\n")
            self.assertTrue(resp.readline().startswith(b"data: {"))
        finally:
            conn.close()
        reply = self.command({"type": "suspend"})
        self.assertIsNone(reply.get("result"), reply)
        self.assertNotIn("error", reply)


class SameAssembly(SpacesTest):
    def test_both_servers_report_the_same_version(self):
        self.start()
        port, token = self.open_ok(self.notes_id)
        resp, _ = request(port, "GET", "/.ping", token=token)
        folder_server = serve_space.ServeSpace(self.notes)
        try:
            peer, _ = request(folder_server.port, "GET", "/.ping")
        finally:
            folder_server.stop()
        self.assertEqual(resp.status, 200)
        self.assertTrue(resp.getheader("X-Server-Version"))
        self.assertEqual(peer.getheader("X-Server-Version"), resp.getheader("X-Server-Version"))
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)


class CommandsBesideOpenSpaces(SpacesTest):
    def test_a_command_waiting_for_the_registry_lock_leaves_open_spaces_answering(self):
        """The registry lock is held by another process as the backend takes
        it (flock on config.lock); a create_space waits for it, and a new
        connection to an open space is still accepted and answered while the
        lock is held."""
        self.start()
        port, token = self.open_ok(self.notes_id)
        lock = open(os.path.join(os.path.dirname(tw_shell.registry_path(self.data)), "config.lock"), "a")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX)
        create = self.backend.numbered({"type": "dashboard", "command": "create_space",
                                        "args": {"entry": {"name": "New", "folderPath": os.path.join(self.tmp, "new")}}})
        self.backend.send(create)
        time.sleep(0.5)  # let the command reach the lock wait

        got = self.request(port, "GET", "/.fs/index.md", headers={"Authorization": "Bearer " + token})
        self.assertEqual(got, (200, b"# Notes\n"))
        self.assertFalse([m for m in list(self.backend.messages.queue) if m and m.get("request") == create["request"]],
                         "the GET was answered while create_space still waited for the lock")

        fcntl.flock(lock, fcntl.LOCK_UN)
        while True:
            message = self.backend.next_message(TIMEOUT)
            if message.get("type") == "reply" and message.get("request") == create["request"]:
                break
        self.assertIn("result", message, message)
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)


class SuspendAndShutdown(SpacesTest):
    def open_event_stream(self, port, token):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
        conn.request("GET", "/.events", headers={"Authorization": "Bearer " + token})
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        self.assertTrue(resp.getheader("Content-Type", "").startswith("text/event-stream"))
        return conn, resp

    def test_suspend_ends_open_event_streams_without_waiting_out_the_grace(self):
        self.start()
        port, token = self.open_ok(self.notes_id)
        conn, stream = self.open_event_stream(port, token)
        self.addCleanup(conn.close)

        started = time.monotonic()
        reply = self.command({"type": "suspend", "ids": [self.notes_id, "not-running"]})
        elapsed = time.monotonic() - started
        self.assertEqual(reply.get("result", "missing"), None, reply)
        # The server's own grace period is 5 s; a stream that ended on the
        # shutdown signal lets the suspend finish long before it.
        self.assertLess(elapsed, 4.0)
        stream.read()  # the stream has ended: reading to its end returns
        self.assertEqual(self.command({"type": "dashboard", "command": "get_running_spaces"})["result"], [])

        # The port was released: the same space opens again on the same port.
        reply, _ = self.open(self.notes_id, port=port)
        self.assertEqual(reply.get("result", {}).get("port"), port, reply)
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)

    def test_suspend_cuts_unanswered_evaluations_of_all_spaces_after_one_grace(self):
        # Evaluations the window never answers hold their requests for 20 s.
        # A suspend gives every space the same 5 s grace, then cuts what is
        # left in all of them at once and waits for nothing more.
        self.answer = lambda message: None
        other = os.path.join(self.tmp, "other")
        os.makedirs(other)
        other_id = tw_shell.register_space(self.data, "Other", other)
        self.start()
        spaces = [self.open_ok(self.notes_id), self.open_ok(other_id)]
        outcomes = []

        def evaluate(port, token):
            try:
                self.request(port, "POST", "/.runtime/lua", b"never",
                             {"Authorization": "Bearer " + token, "X-Timeout": "20"})
                outcomes.append("answered")
            except (http.client.HTTPException, OSError):
                outcomes.append("cut")
        waiters = [threading.Thread(target=evaluate, args=space) for space in spaces for _ in range(2)]
        for waiter in waiters:
            waiter.start()
        deadline = time.monotonic() + TIMEOUT
        while len(self.evals) < len(waiters) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(self.evals), len(waiters), "every eval line reached the shell")

        started = time.monotonic()
        reply = self.command({"type": "suspend"})
        elapsed = time.monotonic() - started
        self.assertEqual(reply.get("result", "missing"), None, reply)
        # One grace of 5 s and the cuts; the 20 s of the evaluations, or a
        # grace per space, would take far longer.
        self.assertLess(elapsed, 9.0)
        for waiter in waiters:
            waiter.join(TIMEOUT)
        self.assertEqual(outcomes, ["cut"] * len(waiters))
        for port, _ in spaces:
            self.assertTrue(port_is_free(port))
        self.assertEqual(self.command({"type": "dashboard", "command": "get_running_spaces"})["result"], [])
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)

    def test_suspend_of_nothing_answers_null(self):
        self.start()
        for name, ids in (("no space running", None), ("empty list", []), ("unknown id", ["nope"])):
            with self.subTest(name):
                message = {"type": "suspend"} if ids is None else {"type": "suspend", "ids": ids}
                self.assertEqual(self.command(message)["result"], None)
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)

    def test_shutdown_with_two_open_spaces_exits_0_and_frees_both_ports(self):
        self.start()
        port, token = self.open_ok(self.notes_id)
        help_port, _ = self.open_ok(tw_shell.HELP_SPACE_ID)
        conn, _ = self.open_event_stream(port, token)
        self.addCleanup(conn.close)
        self.assertFalse(port_is_free(port))
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)
        self.assertTrue(port_is_free(port))
        self.assertTrue(port_is_free(help_port))
        self.assertNotIn("Space listener failed", "\n".join(self.backend.stderr_lines))


class RunScript(unittest.TestCase):
    def test_run_opens_the_demo_notes_and_help_and_ends_cleanly(self):
        tmp = tempfile.mkdtemp(prefix="tw-e2e-run-")
        self.addCleanup(shutil.rmtree, tmp, True)
        data = os.path.join(tmp, "data")
        os.makedirs(data)
        shutil.copytree(os.path.join(SOURCE, "examples", "notes"), os.path.join(data, "notes"))
        shell = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE, "tools", "tw-shell", "tw_shell.py"),
             "--backend", BACKEND, "--resources", DEMO, "--data", data,
             "--open", os.path.join(data, "notes"), "--open-help", "--serve"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        curl_lines = []
        try:
            for line in shell.stdout:
                if line.startswith("  curl "):
                    curl_lines.append(line.split())
                if line.startswith("tw-shell: serving"):
                    break
            self.assertEqual(len(curl_lines), 2, "one curl line per space")
            # The printed line works as it stands: token and URL.
            for words in curl_lines:
                token = words[4].rstrip("'")
                url = words[5]
                port = int(url.split(":")[2].split("/")[0])
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
                conn.request("GET", url.split(str(port), 1)[1], headers={"Authorization": "Bearer " + token})
                self.assertEqual(conn.getresponse().status, 200)
                conn.close()
            shell.terminate()  # stands in for Ctrl-C
            out, err = shell.communicate(timeout=TIMEOUT)
        finally:
            if shell.poll() is None:
                shell.kill()
                shell.wait()
        self.assertEqual(shell.returncode, 0, err)
        self.assertIn('"type":"suspend"', out)
        self.assertIn("backend exited with status 0", err)
        with open(os.path.join(SOURCE, "examples", "notes", "index.md")) as f:
            self.assertIn("My notes", f.read())


if __name__ == "__main__":
    unittest.main()
