"""A synced space's stored sign-in never leaks: the credential file holds no
readable password, and a credential file cut short (by a crash, a full disk or
an older writer) is no credential at all, so nothing of it reaches the remote
server. Driven over the pipe of the real backend against a loopback remote
that records every request."""

import hashlib
import http.server
import os
import shutil
import subprocess
import tempfile
import threading
import unittest
import urllib.parse

from backend_paths import BACKEND, DEMO, tw_shell

TIMEOUT = 60
PASSWORD = "Pa55-word-of-ann"


class RecordingRemote(http.server.ThreadingHTTPServer):
    """Answers 401 to everything and keeps (method, path, headers, body)."""

    daemon_threads = True

    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        remote = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with remote.lock:
                    remote.requests.append((self.command, self.path, list(self.headers.items()), body))
                self.send_response(401)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = answer

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server_address[1]

    def recorded(self):
        with self.lock:
            return list(self.requests)

    def close(self):
        self.shutdown()
        self.server_close()


class SyncCredentialTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tw-e2e-sync-credentials-")
        self.data = os.path.join(self.tmp, "data")
        self.env = tw_shell.backend_env(self.data, DEMO)
        self.env.pop("XDG_CONFIG_HOME", None)
        self.remote = RecordingRemote()
        self.backend = None

    def tearDown(self):
        self.remote.close()
        if self.backend is not None and self.backend.process.poll() is None:
            self.backend.process.kill()
            self.backend.process.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def credential_path(self, folder):
        return os.path.join(self.data, "credentials", hashlib.sha256(folder.encode()).hexdigest() + ".json")

    def sync_config_path(self, folder):
        return os.path.join(self.data, "sync", hashlib.sha256(folder.encode()).hexdigest() + ".json")

    def ok(self, command, args):
        result, error = self.backend.dashboard(command, args, TIMEOUT)
        self.assertIsNone(error, "%s %s" % (command, args))
        return result

    def create_password_space(self, name, remote_url=None):
        folder = os.path.join(self.tmp, name)
        os.makedirs(folder)
        created = self.ok("create_space", {"entry": {
            "name": name, "folderPath": folder,
            "sync": {"enabled": True, "remoteUrl": remote_url or self.remote.url, "authMethod": "password",
                     "username": "ann"},
            "credential": {"method": "password", "username": "ann", "password": PASSWORD}}})
        return created["id"], folder

    def open(self, space_id):
        reply, _ = self.backend.open_space(space_id, timeout=TIMEOUT)
        self.assertNotIn("error", reply, reply)

    def test_a_credential_file_cut_short_sends_nothing_of_the_password(self):
        self.backend = tw_shell.Backend(BACKEND, self.env, stderr=subprocess.PIPE)
        stored_id, stored = self.create_password_space("stored")
        with open(self.credential_path(stored), "rb") as f:
            encrypted = f.read()
        self.assertNotIn(PASSWORD.encode(), encrypted)
        self.assertNotIn(b"ann", encrypted)
        with open(self.credential_path(stored), "wb") as f:
            f.write(encrypted[: len(encrypted) * 2 // 3])

        # A file an earlier version wrote in clear, cut short inside the password.
        legacy_id, legacy = self.create_password_space("legacy")
        record = '{"method":"password","username":"ann","password":"%s"}' % PASSWORD
        with open(self.credential_path(legacy), "w") as f:
            f.write(record[: record.index(PASSWORD) + 6])

        for space_id in (stored_id, legacy_id):
            self.open(space_id)
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0, "\n".join(self.backend.stderr_lines))

        requests = self.remote.recorded()
        self.assertTrue(requests, "the spaces asked the remote for their priority files")
        # The head of the password, which reads the same percent-encoded.
        leaked_part = PASSWORD[:4]
        for method, path, headers, body in requests:
            self.assertNotIn(leaked_part, path)
            for name, value in headers:
                self.assertNotIn(leaked_part, value, "%s %s: %s" % (method, path, name))
            # Without a credential there is no sign-in either.
            self.assertNotEqual(path, "/.auth")
        with open(self.credential_path(stored), "rb") as f:
            self.assertNotIn(PASSWORD.encode(), f.read())
        for line in self.backend.stderr_lines:
            self.assertNotIn(leaked_part, line)

    def test_an_intact_credential_signs_in_with_the_password_in_the_body_only(self):
        self.backend = tw_shell.Backend(BACKEND, self.env, stderr=subprocess.PIPE)
        space_id, folder = self.create_password_space("intact")
        with open(self.sync_config_path(folder)) as f:
            self.assertIn('"enabled": true', f.read())
        self.open(space_id)
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0, "\n".join(self.backend.stderr_lines))
        requests = self.remote.recorded()
        sign_ins = [r for r in requests if r[0] == "POST" and r[1] == "/.auth"]
        self.assertTrue(sign_ins, requests)
        self.assertEqual(urllib.parse.parse_qs(sign_ins[0][3].decode())["password"], [PASSWORD])
        for method, path, headers, body in requests:
            for name, value in headers:
                self.assertNotIn(PASSWORD[:4], value, "%s %s: %s" % (method, path, name))

    def test_a_remote_address_with_user_information_reaches_no_log_line(self):
        self.backend = tw_shell.Backend(BACKEND, self.env, stderr=subprocess.PIPE)
        address = self.remote.url.replace("http://", "http://ann:%s@" % PASSWORD)
        space_id, _ = self.create_password_space("userinfo", remote_url=address)
        self.open(space_id)
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0, "\n".join(self.backend.stderr_lines))
        logged = "\n".join(self.backend.stderr_lines)
        self.assertIn("[redacted]@127.0.0.1", logged, "the address itself is logged")
        self.assertNotIn(PASSWORD[:4], logged)


if __name__ == "__main__":
    unittest.main()
