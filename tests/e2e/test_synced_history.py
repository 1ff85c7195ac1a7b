"""A synced space shows its remote server's history and accounts: the local
server of a space opened by the real backend (driven over its pipe) forwards
"/.revisions/" and "/.accounts" to the tw-serve-space it syncs with. A remote
without history leaves the space its own git history, and a remote that goes
away mid-run gives a clear 502 for history and the local accounts list,
never a hang or a crash."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from backend_paths import BACKEND, DEMO, SOURCE, tw_shell
from http_request import request
from serve_space import ServeSpace

TIMEOUT = 60
# The remote commits 200 ms after the last change.
FAST_HISTORY = ("--history-timings", "200,1000,3600000,60000")


def git(folder, *args):
    subprocess.run(["git", "-c", "user.name=Tester", "-c", "user.email=tester@example.invalid", *args],
                   cwd=folder, check=True, capture_output=True)


class SyncedHistoryTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tw-e2e-synced-history-")
        self.env = tw_shell.backend_env(os.path.join(self.tmp, "data"), DEMO)
        self.env.pop("XDG_CONFIG_HOME", None)
        # git's own configuration stays the test's.
        self.env["HOME"] = self.tmp
        self.env["GIT_CONFIG_NOSYSTEM"] = "1"
        self.env["GIT_CONFIG_GLOBAL"] = os.devnull
        self.remote_folder = os.path.join(self.tmp, "remote")
        os.makedirs(self.remote_folder)
        self.remote = None
        self.backend = None

    def tearDown(self):
        if self.remote is not None:
            self.remote.stop()
        if self.backend is not None and self.backend.process.poll() is None:
            self.backend.process.kill()
            self.backend.process.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- helpers ---------------------------------------------------------

    def start_remote(self, *options):
        self.remote = ServeSpace(self.remote_folder, *options, env={"HOME": self.tmp})
        return "http://127.0.0.1:%d" % self.remote.port

    def create_remote_page(self, headers=None):
        resp, body = request(self.remote.port, "PUT", "/.fs/remote-page.md", b"# From the remote\n",
                             headers=headers)
        self.assertEqual(resp.status, 200, body)
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            resp, body = request(self.remote.port, "GET", "/.revisions/", headers=headers)
            if resp.status == 200 and "Create remote-page.md" in self.messages(body):
                return
            time.sleep(0.2)
        self.fail("the remote never committed remote-page.md: %s" % body)

    @staticmethod
    def messages(body):
        return [commit["message"] for commit in json.loads(body)["commits"]]

    def open_synced_space(self, remote_url, credential, sync_extra=None):
        self.backend = tw_shell.Backend(BACKEND, self.env, stderr=subprocess.PIPE)
        folder = os.path.join(self.tmp, "local")
        os.makedirs(folder, exist_ok=True)
        sync = {"enabled": True, "remoteUrl": remote_url, "authMethod": credential["method"]}
        sync.update(sync_extra or {})
        created, error = self.backend.dashboard("create_space", {"entry": {
            "name": "Synced", "folderPath": folder, "sync": sync, "credential": credential}}, TIMEOUT)
        self.assertIsNone(error)
        reply, self.token = self.backend.open_space(created["id"], timeout=TIMEOUT)
        self.assertIn("result", reply, reply)
        self.port = reply["result"]["port"]

    def local(self, path, method="GET"):
        started = time.monotonic()
        resp, body = request(self.port, method, path, token=self.token, timeout=TIMEOUT)
        return resp.status, body, time.monotonic() - started

    def shut_down_cleanly(self):
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0, "\n".join(self.backend.stderr_lines))

    # ---- tests -----------------------------------------------------------

    def test_a_remote_without_history_leaves_the_space_its_own(self):
        url = self.start_remote()
        folder = os.path.join(self.tmp, "local")
        os.makedirs(folder)
        git(folder, "init", "-q")
        with open(os.path.join(folder, "notes.md"), "w") as f:
            f.write("first\n")
        git(folder, "add", "-A")
        git(folder, "commit", "-q", "-m", "Written by hand")
        with open(os.path.join(folder, "notes.md"), "a") as f:
            f.write("second\n")
        git(folder, "commit", "-q", "-a", "-m", "Amended by hand")
        self.open_synced_space(url, {"method": "token", "token": "remote-token"})

        status, body, _ = self.local("/.revisions/")
        self.assertEqual(status, 200, body)
        self.assertEqual(self.messages(body), ["Amended by hand", "Written by hand"])
        status, body, _ = self.local("/.revisions/notes.md?limit=1")
        self.assertEqual(status, 200, body)
        self.assertEqual([r["message"] for r in json.loads(body)["revisions"]], ["Amended by hand"])
        self.shut_down_cleanly()

    def test_a_signed_in_remote_gives_its_history_and_users_until_it_stops(self):
        login = os.path.join(self.tmp, "login")
        os.makedirs(login)
        with open(os.path.join(login, "users.json"), "w") as f:
            json.dump({"ann": "pw-of-ann-1", "bob": "pw-of-bob-2"}, f)
        bundle = os.path.join(SOURCE, "examples", "demo", "client-bundle", "client")
        url = self.start_remote("--login", login, "--bundle", bundle, "--revisions", "managed",
                                *FAST_HISTORY)
        resp, body = request(self.remote.port, "POST", "/.auth", b"username=bob&password=pw-of-bob-2",
                             headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(resp.status, 200, body)
        cookie = resp.getheader("Set-Cookie").split(";", 1)[0]
        self.create_remote_page({"Cookie": cookie})
        self.open_synced_space(url, {"method": "password", "username": "ann", "password": "pw-of-ann-1"},
                               {"username": "ann"})

        status, body, _ = self.local("/.revisions/")
        self.assertEqual(status, 200, body)
        self.assertIn("Create remote-page.md", self.messages(body))
        status, body, _ = self.local("/.revisions/remote-page.md")
        self.assertEqual(status, 200, body)
        self.assertEqual([r["message"] for r in json.loads(body)["revisions"]], ["Create remote-page.md"])
        for refused in ("/.revisions/a/../b", "/.revisions/a%2F..%2Fb", "/.revisions/a%5C..%5Cb"):
            status, body, _ = self.local(refused)
            self.assertEqual(status, 400, refused)
        status, body, _ = self.local("/.accounts")
        self.assertEqual(status, 200, body)
        marks = {a["username"]: a.get("me", False) for a in json.loads(body)}
        self.assertEqual(marks, {"ann": True, "bob": False})

        self.assertEqual(self.remote.stop(), 0)
        self.remote = None
        status, body, took = self.local("/.revisions/")
        self.assertEqual(status, 502, body)
        self.assertTrue(body.startswith(b"revisions proxy error: "), body)
        self.assertLess(took, 30)
        status, body, took = self.local("/.accounts")
        self.assertEqual(status, 200, body)
        accounts = json.loads(body)
        self.assertEqual(len(accounts), 1)
        self.assertTrue(accounts[0]["me"])
        self.assertNotEqual(accounts[0].get("username"), "ann")
        self.assertLess(took, 30)
        self.shut_down_cleanly()


if __name__ == "__main__":
    unittest.main()
