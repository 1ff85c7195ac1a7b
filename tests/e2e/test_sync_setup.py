"""Setting up sync from the dashboard, driven over the pipe of the real
backend against a real remote (tw-serve-space): connecting, comparing both
sides, and preparing the first sync by merge, push or pull. Choosing the wrong
strategy or mistyping the address must never empty a folder."""

import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from backend_paths import BACKEND, DEMO, tw_shell
from serve_space import ServeSpace

TIMEOUT = 60
PASSWORD = "Pa55-word-of-ann"
BUNDLE = os.path.join(DEMO, "client-bundle", "client")


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write(folder, name, text):
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def read_tree(folder):
    """Every file below the folder that sync would carry, by relative path."""
    files = {}
    for root, dirs, names in os.walk(folder):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        for name in names:
            if name.startswith("."):
                continue
            path = os.path.join(root, name)
            with open(path) as f:
                files[os.path.relpath(path, folder)] = f.read()
    return files


class SyncSetupTest(unittest.TestCase):
    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="tw-e2e-sync-setup-"))
        self.data = os.path.join(self.tmp, "data")
        self.env = tw_shell.backend_env(self.data, DEMO)
        self.env.pop("XDG_CONFIG_HOME", None)
        self.remote_folder = os.path.join(self.tmp, "Remote Notes")
        os.makedirs(self.remote_folder)
        self.local = os.path.join(self.tmp, "local")
        os.makedirs(self.local)
        self.remote = None
        self.backend = None

    def tearDown(self):
        if self.backend is not None and self.backend.process.poll() is None:
            self.backend.process.kill()
            self.backend.process.wait()
        if self.remote is not None:
            self.remote.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- helpers -------------------------------------------------------------

    def start_remote(self, login=False):
        options = []
        if login:
            accounts = os.path.join(self.tmp, "accounts")
            os.makedirs(accounts)
            with open(os.path.join(accounts, "users.json"), "w") as f:
                json.dump({"ann": PASSWORD}, f)
            options = ["--login", accounts, "--bundle", BUNDLE]
        self.remote = ServeSpace(self.remote_folder, *options)
        self.url = "http://127.0.0.1:%d" % self.remote.port

    def start_backend(self):
        self.backend = tw_shell.Backend(BACKEND, self.env, stderr=subprocess.PIPE)

    def ok(self, command, args):
        result, error = self.backend.dashboard(command, args, TIMEOUT)
        self.assertIsNone(error, "%s: %s" % (command, error))
        return result

    def error(self, command, args):
        result, error = self.backend.dashboard(command, args, TIMEOUT)
        self.assertIsNotNone(error, "%s answered %r" % (command, result))
        return error

    def key(self, folder):
        return hashlib.sha256(folder.encode()).hexdigest()

    def safety_copies(self, folder):
        directory = os.path.join(self.data, "sync", self.key(folder) + "_safety")
        copies = []
        for name in os.listdir(directory) if os.path.isdir(directory) else []:
            with open(os.path.join(directory, name)) as f:
                copies.append(f.read())
        return sorted(copies)

    def preparation(self, strategy, url=None, folder=None, sync_ignore=""):
        return {"url": url or self.url, "credential": "", "authMethod": "none",
                "folderPath": folder or self.local, "strategy": strategy,
                "spaceIgnore": "", "syncIgnore": sync_ignore}

    def sync_settings(self, url=None, sync_ignore=""):
        settings = {"enabled": True, "remoteUrl": url or self.url, "authMethod": "none"}
        if sync_ignore:
            settings["ignore"] = sync_ignore
        return settings

    # ---- connecting and comparing ---------------------------------------------

    def test_connect_and_compare_with_a_remote_that_signs_users_in(self):
        write(self.remote_folder, "index.md", "# Remote")
        write(self.remote_folder, "a.md", "remote a")
        write(self.local, "b.md", "local b")
        self.start_remote(login=True)
        self.start_backend()

        wrong = self.error("connect_sync", {"url": self.url + "//", "auth": {
            "method": "password", "username": "ann", "password": "not-" + PASSWORD}})
        self.assertEqual(wrong, "Invalid username and/or password")

        remote = self.ok("connect_sync", {"url": self.url + "//", "auth": {
            "method": "password", "username": "ann", "password": PASSWORD}})
        self.assertEqual(remote["spaceName"], "Remote Notes")
        self.assertEqual(remote["indexPage"], "index")
        self.assertTrue(remote["credential"])

        status_args = {"url": self.url, "credential": remote["credential"], "authMethod": "password",
                       "folderPath": self.local, "spaceIgnore": "", "syncIgnore": ""}
        status = self.ok("check_sync_status", status_args)
        self.assertEqual(status, {"localFileCount": 1, "remoteFileCount": 2, "hasMatchingBaseline": False})

        os.makedirs(os.path.join(self.data, "sync"), exist_ok=True)
        with open(os.path.join(self.data, "sync", self.key(self.local) + "_snapshot.json"), "w") as f:
            json.dump({"files": {"b.md": [1, 1]}, "remoteIdentity": self.url}, f)
        self.assertTrue(self.ok("check_sync_status", status_args)["hasMatchingBaseline"])

        signed_out = self.error("check_sync_status", dict(status_args, credential="forged"))
        self.assertTrue(signed_out.startswith("Remote error: "), signed_out)
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)
        self.assertNotIn(PASSWORD, "\n".join(self.backend.stderr_lines))

    # ---- preparing the first sync ----------------------------------------------

    def test_a_merge_preparation_brings_both_folders_to_their_union(self):
        write(self.remote_folder, "index.md", "# Remote")
        write(self.remote_folder, "remote.md", "from the remote")
        write(self.local, "local.md", "from the desktop")
        self.start_remote(login=True)
        self.start_backend()
        remote = self.ok("connect_sync", {"url": self.url, "auth": {
            "method": "password", "username": "ann", "password": PASSWORD}})
        created = self.ok("create_space", {
            "entry": {"name": remote["spaceName"], "folderPath": self.local,
                      "sync": {"enabled": True, "remoteUrl": self.url, "authMethod": "password",
                               "username": "ann"},
                      "credential": {"method": "password", "username": "ann", "password": PASSWORD}},
            "prepare": {"url": self.url, "credential": remote["credential"], "authMethod": "password",
                        "folderPath": self.local, "strategy": "merge", "spaceIgnore": "", "syncIgnore": ""}})
        self.assertTrue(created["sync"]["enabled"])
        reply, _ = self.backend.open_space(created["id"], timeout=TIMEOUT)
        self.assertNotIn("error", reply, reply)

        union = {"index.md": "# Remote", "remote.md": "from the remote", "local.md": "from the desktop"}
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if read_tree(self.local) == union and read_tree(self.remote_folder) == union:
                break
            time.sleep(0.2)
        self.assertEqual(read_tree(self.local), union)
        self.assertEqual(read_tree(self.remote_folder), union)
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)

    def test_pull_from_an_unreachable_address_keeps_the_folder(self):
        write(self.local, "keep.md", "my only copy")
        self.start_backend()
        url = "http://ann:%s@127.0.0.1:%d" % (PASSWORD, closed_port())
        failed = self.error("create_space", {
            "entry": {"name": "local", "folderPath": self.local, "sync": self.sync_settings(url)},
            "prepare": self.preparation("pull", url)})
        self.assertTrue(failed.startswith("Sync preparation failed; sync remains disabled: Remote error: "),
                        failed)
        self.assertEqual(read_tree(self.local), {"keep.md": "my only copy"})
        [space] = [s for s in self.ok("list_spaces", None) if s.get("folderPath") == self.local]
        self.assertFalse(space["sync"]["enabled"])

        direct = self.error("prepare_sync", self.preparation("pull", url))
        self.assertTrue(direct.startswith("Remote error: "), direct)
        self.assertEqual(read_tree(self.local), {"keep.md": "my only copy"})
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)
        self.assertNotIn(PASSWORD, "\n".join(self.backend.stderr_lines))

    def test_pull_keeps_every_replaced_local_file_as_a_safety_copy(self):
        write(self.remote_folder, "a.md", "remote a")
        write(self.local, "a.md", "local a")
        write(self.local, "notes/b.md", "local b")
        write(self.local, "archive/old.md", "excluded")
        self.start_remote()
        self.start_backend()
        self.assertIsNone(self.ok("prepare_sync", self.preparation("pull", sync_ignore="archive/")))
        self.assertEqual(read_tree(self.local), {"archive/old.md": "excluded"})
        self.assertEqual(self.safety_copies(self.local), ["local a", "local b"])
        self.assertEqual(read_tree(self.remote_folder), {"a.md": "remote a"})

        wrong = self.error("prepare_sync", self.preparation("Pull"))
        self.assertEqual(wrong, "Unknown strategy: Pull")
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)

    def test_a_push_cut_short_by_a_crash_is_finished_by_the_retry(self):
        local_files = {"page-%03d.md" % i: "local %d" % i for i in range(40)}
        for name, text in local_files.items():
            write(self.local, name, text)
        for i in range(400):
            write(self.remote_folder, "remote-%03d.md" % i, "remote %d" % i)
        write(self.remote_folder, "archive/kept.md", "excluded")
        self.start_remote()
        self.start_backend()
        self.backend.send(self.backend.numbered({"type": "dashboard", "command": "create_space", "args": {
            "entry": {"name": "local", "folderPath": self.local,
                      "sync": self.sync_settings(sync_ignore="archive/")},
            "prepare": self.preparation("push", sync_ignore="archive/")}}))
        deadline = time.monotonic() + TIMEOUT
        while len(os.listdir(self.remote_folder)) > 300 and time.monotonic() < deadline:
            time.sleep(0.005)
        os.killpg(self.backend.process.pid, signal.SIGKILL)
        self.backend.close_input()
        self.backend.wait(TIMEOUT)
        self.assertEqual(read_tree(self.local), local_files)

        self.start_backend()
        [space] = [s for s in self.ok("list_spaces", None) if s.get("folderPath") == self.local]
        self.assertFalse(space["sync"]["enabled"], "sync stays off until a preparation succeeds")
        self.assertIsNone(self.ok("update_space", {
            "id": space["id"], "updates": {"sync": self.sync_settings(sync_ignore="archive/")},
            "prepare": self.preparation("push", sync_ignore="archive/")}))
        self.assertEqual(read_tree(self.remote_folder), {"archive/kept.md": "excluded"})
        self.assertEqual(read_tree(self.local), local_files)
        [space] = [s for s in self.ok("list_spaces", None) if s.get("folderPath") == self.local]
        self.assertTrue(space["sync"]["enabled"])
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)


if __name__ == "__main__":
    unittest.main()
