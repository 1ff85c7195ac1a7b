"""An open synced space keeps its folder L and a remote tw-serve-space serving
R in agreement while it runs: a change on either side reaches the other
within seconds, edits made while the backend was suspended are merged (with
conflict markers where they collide), and a backend killed during its first sync
finishes it after a restart. Driven over the pipe of the real backend."""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from backend_paths import BACKEND, DEMO, tw_shell
from http_request import request
from serve_space import ServeSpace

TIMEOUT = 60
# How long a single change may take to reach the other side.
PROPAGATION = 5.0


def write(root, name, text):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def read(root, name):
    try:
        with open(os.path.join(root, name), encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return None


def pages(root):
    """Every file below the folder with its bytes, hidden files aside."""
    found = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        for name in files:
            if name.startswith("."):
                continue
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while True:
        if condition():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)


class LiveSyncTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tw-e2e-sync-live-")
        self.data = os.path.join(self.tmp, "data")
        self.local = os.path.join(self.tmp, "L")
        self.remote_root = os.path.join(self.tmp, "R")
        os.makedirs(self.local)
        os.makedirs(self.remote_root)
        self.env = tw_shell.backend_env(self.data, DEMO)
        self.env.pop("XDG_CONFIG_HOME", None)
        self.server = None
        self.backend = None
        self.states = []
        self.states_lock = threading.Lock()

    def tearDown(self):
        if self.backend is not None and self.backend.process.poll() is None:
            os.killpg(self.backend.process.pid, signal.SIGCONT)
            self.backend.process.kill()
            self.backend.process.wait()
        if self.server is not None:
            self.server.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def serve_remote(self):
        self.server = ServeSpace(self.remote_root)
        return "http://127.0.0.1:%d" % self.server.port

    def register_synced_space(self, remote_url):
        space_id = tw_shell.register_space(self.data, "L", self.local)
        self.space_id = space_id
        settings = {"enabled": True, "remoteUrl": remote_url, "authMethod": "none"}
        # The registry entry and the space's sync file both say so, as the
        # dashboard leaves them.
        registry_file = tw_shell.registry_path(self.data)
        with open(registry_file, encoding="utf-8") as f:
            registry = json.load(f)
        for entry in registry["spaces"]:
            if entry["id"] == space_id:
                entry["sync"] = settings
        with open(registry_file, "w", encoding="utf-8") as f:
            json.dump(registry, f)
        sync_dir = os.path.join(self.data, "sync")
        os.makedirs(sync_dir, exist_ok=True)
        key = hashlib.sha256(self.local.encode()).hexdigest()
        with open(os.path.join(sync_dir, key + ".json"), "w") as f:
            json.dump(settings, f)
        return space_id

    def on_message(self, message):
        if message.get("type") == "event" and message.get("event") == "sync-diagnostics":
            with self.states_lock:
                self.states.append(message)

    def diagnostics(self):
        with self.states_lock:
            return [m.get("payload", {}).get("snapshot", {}) for m in self.states]

    def start_backend(self, space_id):
        self.backend = tw_shell.Backend(BACKEND, self.env, stderr=subprocess.PIPE,
                                        on_message=self.on_message)
        reply, _ = self.backend.open_space(space_id, timeout=TIMEOUT)
        self.assertNotIn("error", reply, reply)

    def remote_put(self, name, text, headers=None):
        response, _ = request(self.server.port, "PUT", "/.fs/" + name, body=text.encode(),
                              headers=headers)
        self.assertIn(response.status, (200, 201, 204))

    def assert_eventually(self, condition, timeout, what):
        self.assertTrue(wait_until(condition, timeout),
                        "%s\n%s" % (what, "\n".join(self.backend.stderr_lines[-40:])))

    def open_after_first_sync(self):
        """Opens the space on L synced to R and waits until the first cycle
        has brought R's seed page over."""
        write(self.remote_root, "seed.md", "from the remote\n")
        space_id = self.register_synced_space(self.serve_remote())
        self.start_backend(space_id)
        self.assert_eventually(lambda: read(self.local, "seed.md") == "from the remote\n",
                               TIMEOUT, "the first cycle copies the remote's pages")
        self.assert_eventually(
            lambda: any(s.get("state") == "synced" for s in self.diagnostics()), TIMEOUT,
            "the first cycle completes")
        return space_id

    def test_changes_reach_the_other_side_within_seconds(self):
        self.open_after_first_sync()
        self.remote_put("from-remote.md", "written on the remote\n")
        self.assert_eventually(lambda: read(self.local, "from-remote.md") == "written on the remote\n",
                               PROPAGATION, "a remote write reaches L")
        write(self.local, "from-local.md", "written in L\n")
        self.assert_eventually(lambda: read(self.remote_root, "from-local.md") == "written in L\n",
                               PROPAGATION, "a local write reaches R")
        # The dashboard's picture went through "syncing" to "synced".
        states = [s.get("state") for s in self.diagnostics()]
        self.assertIn("syncing", states)
        self.assertEqual(states[-1], "synced", states)
        result, error = self.backend.dashboard("get_sync_diagnostics", {"spaceId": self.space_id})
        self.assertIsNone(error)
        self.assertIn('"synced"', json.dumps(result))
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)

    def edit_while_suspended(self, name, base, local_text, remote_text):
        """Opens the space with `name` holding `base` on both sides, then
        edits it on both sides while the backend is stopped."""
        write(self.remote_root, name, base)
        self.open_after_first_sync()
        self.assert_eventually(lambda: read(self.local, name) == base, TIMEOUT, "the page reaches L")
        time.sleep(1.5)  # the watcher's echoes of the first cycle are settled
        os.killpg(self.backend.process.pid, signal.SIGSTOP)
        try:
            write(self.local, name, local_text)
            self.remote_put(name, remote_text)
        finally:
            os.killpg(self.backend.process.pid, signal.SIGCONT)

    def test_separate_line_edits_made_while_suspended_are_merged(self):
        base = "".join("line %d\n" % n for n in range(1, 8))
        self.edit_while_suspended("merged.md", base, base.replace("line 1\n", "line 1 in L\n"),
                                  base.replace("line 7\n", "line 7 in R\n"))
        both = base.replace("line 1\n", "line 1 in L\n").replace("line 7\n", "line 7 in R\n")
        self.assert_eventually(
            lambda: read(self.local, "merged.md") == both and read(self.remote_root, "merged.md") == both,
            TIMEOUT, "separate-line edits are merged on both sides")
        self.assertEqual(pages(self.local), pages(self.remote_root))
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)

    def test_overlapping_edits_made_while_suspended_end_as_one_marked_conflict_on_both_sides(self):
        # With the agreed text stored as the merge base, the remote merges the
        # two edits itself; where they collide it keeps both texts between
        # conflict markers, and that text reaches both sides.
        self.edit_while_suspended("clash.md", "one line\n", "the line as L has it\n",
                                  "the line as R has it\n")

        def marked(root):
            text = read(root, "clash.md") or ""
            return text.startswith("<<<<<<< TW sha256:") and all(
                side in text for side in ("the line as L has it\n", "the line as R has it\n"))

        self.assert_eventually(lambda: marked(self.local) and marked(self.remote_root), TIMEOUT,
                               "an overlapping edit leaves both texts, marked, on both sides")
        self.assert_eventually(lambda: pages(self.local) == pages(self.remote_root), TIMEOUT,
                               "both sides end equal")
        self.assertEqual(sorted(pages(self.local)), ["clash.md", "seed.md"])
        # The conflict is reported once the sync of the path has ended, which
        # may be a moment after both files changed.
        self.assert_eventually(
            lambda: any("clash.md" in (s.get("conflictPaths") or []) for s in self.diagnostics()),
            PROPAGATION, "the dashboard lists the conflict")
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)

    def test_a_first_sync_killed_part_way_is_finished_after_a_restart(self):
        for n in range(1000):
            write(self.remote_root, "remote/page-%04d.md" % n, "remote page %d\n" % n * 20)
            write(self.local, "local/page-%04d.md" % n, "local page %d\n" % n * 20)
        space_id = self.register_synced_space(self.serve_remote())
        self.start_backend(space_id)
        self.assert_eventually(
            lambda: len([n for n in pages(self.local) if n.startswith("remote/")]) >= 100,
            TIMEOUT * 2, "the first sync is under way")
        self.backend.process.kill()
        self.backend.process.wait()

        self.start_backend(space_id)
        self.assert_eventually(lambda: pages(self.local) == pages(self.remote_root), TIMEOUT * 5,
                               "a restart finishes the first sync")
        files = pages(self.local)
        self.assertEqual(len([n for n in files if n.startswith("remote/")]), 1000)
        self.assertEqual(len([n for n in files if n.startswith("local/")]), 1000)
        self.assertFalse([n for n in files if ".conflicted-" in n])
        self.assertEqual(files["local/page-0007.md"], ("local page 7\n" * 20).encode())
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)
        key = hashlib.sha256(self.local.encode()).hexdigest()
        with open(os.path.join(self.data, "sync", key + "_snapshot.json")) as f:
            baseline = json.load(f)
        self.assertLessEqual(set(files), set(baseline["files"]))

    def test_an_expired_remote_session_signs_in_again_and_sync_goes_on(self):
        password = "Pa55-word-of-ann"
        login = os.path.join(self.tmp, "login")
        os.makedirs(login)
        with open(os.path.join(login, "users.json"), "w") as f:
            json.dump({"ann": password}, f)
        write(self.remote_root, "seed.md", "from the remote\n")
        self.server = ServeSpace(self.remote_root, "--login", login)
        port = self.server.port
        self.backend = tw_shell.Backend(BACKEND, self.env, stderr=subprocess.PIPE,
                                        on_message=self.on_message)
        created, error = self.backend.dashboard("create_space", {"entry": {
            "name": "L", "folderPath": self.local,
            "sync": {"enabled": True, "remoteUrl": "http://127.0.0.1:%d" % port,
                     "authMethod": "password", "username": "ann"},
            "credential": {"method": "password", "username": "ann", "password": password}}},
            TIMEOUT)
        self.assertIsNone(error)
        reply, _ = self.backend.open_space(created["id"], timeout=TIMEOUT)
        self.assertNotIn("error", reply, reply)
        self.assert_eventually(lambda: read(self.local, "seed.md") == "from the remote\n", TIMEOUT,
                               "the first cycle signs in and copies the remote's pages")

        # The remote restarts without its sessions: every cookie it issued is void.
        self.server.stop()
        os.remove(os.path.join(login, "sessions.json"))
        self.server = ServeSpace(self.remote_root, "--login", login, "--port", str(port))
        response, _ = request(port, "POST", "/.auth",
                              body=urllib.parse.urlencode({"username": "ann", "password": password}),
                              headers={"Content-Type": "application/x-www-form-urlencoded"})
        cookie = response.getheader("Set-Cookie").split(";", 1)[0]
        self.remote_put("after-expiry.md", "written after the restart\n", headers={"Cookie": cookie})
        self.assert_eventually(
            lambda: read(self.local, "after-expiry.md") == "written after the restart\n", TIMEOUT,
            "a remote write reaches L after a new sign-in")
        write(self.local, "local-after.md", "written in L\n")
        self.assert_eventually(lambda: read(self.remote_root, "local-after.md") == "written in L\n",
                               PROPAGATION * 2, "a local write reaches R after a new sign-in")

        def sessions():
            with open(os.path.join(login, "sessions.json")) as f:
                return len(json.load(f))

        # The test's own sign-in, and one each for the event stream and the
        # file client; no client signs in over and over.
        self.assertLessEqual(sessions(), 3)
        time.sleep(3)
        self.assertLessEqual(sessions(), 3)
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)


if __name__ == "__main__":
    unittest.main()
