"""The history of a managed space under attack and after a crash, driven
through tw-serve-space --revisions managed as a client would:

- a client cannot reach the repository folder through the file API, and a
  hostile repository configuration written straight to disk runs nothing;
- a server killed (with its git) in the middle of a commit leaves nothing
  that stops the next one: the lock goes, the next commit holds only its own
  page under its own author, and the pages saved before the kill are
  committed at once;
- resolving the last conflict of a merge completes it, and automatic commits
  go on."""

import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

import serve_space
from http_request import request

TOKEN = "e2e-token-0123456789abcdef0123456789abcdef"
LOG_FORMAT = "--format=%an <%ae>|%s"
WRITER = "Page Writer <writer@example.org>"
EXTERNAL = "External <external@tarnwick.invalid>"

# A git that, once armed, takes the index lock of the repository it runs in
# and hangs inside "commit", as a git killed mid-commit would leave things.
HANGING_GIT = """#!/bin/sh
if [ -e "$TW_E2E_ARM" ]; then
  for a; do
    if [ "$a" = commit ]; then
      : > "$2/.git/index.lock"
      echo $$ > "$TW_E2E_INSIDE"
      exec sleep 600
    fi
  done
fi
exec /usr/bin/git "$@"
"""


# The test's own git runs nothing a hostile configuration names either.
SAFE_GIT = ["git", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null",
            "-c", "protocol.allow=never"]


def git_env(home):
    env = dict(os.environ)
    env.update({"HOME": home, "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1",
                "GIT_AUTHOR_NAME": "Builder", "GIT_AUTHOR_EMAIL": "builder@example.invalid",
                "GIT_COMMITTER_NAME": "Builder",
                "GIT_COMMITTER_EMAIL": "builder@example.invalid"})
    return env


class ManagedSpace(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = os.path.join(self.tmp.name, "home")
        self.folder = os.path.join(self.tmp.name, "space")
        os.makedirs(self.home)
        os.makedirs(self.folder)
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.stop()
        self.tmp.cleanup()

    def start(self, extra_env=None):
        env = git_env(self.home)
        env["TW_FS_WATCH"] = "auto"
        env.update(extra_env or {})
        # Quiet time 300 ms, maximum age 5 s; no timed sweep or sync.
        self.server = serve_space.ServeSpace(
            self.folder, "--token", TOKEN, "--revisions", "managed",
            "--history-timings", "300,5000,3600000,60000",
            "--profile-name", "Page Writer", "--profile-email", "writer@example.org", env=env)

    def request(self, method, path, body=None, headers=None):
        resp, data = request(self.server.port, method, path, body, headers, TOKEN, timeout=30)
        return resp.status, data

    def git(self, *args, check=True):
        out = subprocess.run([*SAFE_GIT, "-C", self.folder, *args], capture_output=True,
                             text=True, env=git_env(self.home))
        if check and out.returncode != 0:
            raise AssertionError("git %s: %s" % (args, out.stderr))
        return out.stdout

    def log(self):
        out = subprocess.run([*SAFE_GIT, "-C", self.folder, "log", LOG_FORMAT, "--name-only"],
                             capture_output=True, text=True, env=git_env(self.home))
        return out.stdout if out.returncode == 0 else ""

    def wait_for_log(self, expected, limit=30):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.log().startswith(expected):
                return
            time.sleep(0.1)
        self.fail("log never began with %r; it is %r" % (expected, self.log()))

    def wait_for(self, condition, what, limit=30):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.05)
        self.fail("never happened: " + what)


class AttackerTest(ManagedSpace):
    def test_repository_folder_is_out_of_reach_and_its_programs_never_run(self):
        self.start()
        self.assertEqual(self.request("PUT", "/.fs/a.md", b"# A\n")[0], 200)
        self.wait_for_log(WRITER + "|Create a.md\n")
        os.makedirs(os.path.join(self.folder, "sub", ".git"))
        pwned = os.path.join(self.tmp.name, "PWNED")
        hostile = ('[core]\n\tfsmonitor = "touch %s; false"\n' % pwned).encode()
        for path in (".git/config", ".git/hooks/post-commit", "sub/.git/config", ".GIT/config",
                     "sub/.Git/config"):
            status, _ = self.request("PUT", "/.fs/" + path, hostile)
            self.assertIn(status, (403, 404), path)
            self.assertIn(self.request("GET", "/.fs/" + path)[0], (403, 404), path)
            self.assertIn(self.request("DELETE", "/.fs/" + path)[0], (403, 404), path)
        self.assertNotIn(b"fsmonitor", open(os.path.join(self.folder, ".git", "config"),
                                            "rb").read())
        self.assertFalse(os.path.exists(os.path.join(self.folder, "sub", ".git", "config")))

        # The same configuration written straight to disk, with a hook, a
        # promisor remote reached through a hostile ssh command, and a fetch
        # target that reads as an option, as a client could once write them.
        self.git("config", "core.fsmonitor", "touch %s; false" % pwned)
        self.git("config", "core.hooksPath", os.path.join(self.tmp.name, "hooks"))
        os.makedirs(os.path.join(self.tmp.name, "hooks"))
        hook = os.path.join(self.tmp.name, "hooks", "post-commit")
        with open(hook, "w") as f:
            f.write("#!/bin/sh\ntouch %s\n" % pwned)
        os.chmod(hook, 0o755)
        self.git("config", "core.sshCommand", "touch %s; false" % pwned)
        self.git("config", "remote.origin.url", "ssh://example.invalid/notes.git")
        self.git("config", "remote.origin.promisor", "true")
        self.git("config", "extensions.partialClone", "origin")
        self.git("config", "branch.main.merge", "refs/heads/--upload-pack=touch %s" % pwned)
        self.git("config", "diff.external", "touch %s" % pwned)

        self.assertEqual(self.request("PUT", "/.fs/b.md", b"# B\n")[0], 200)
        self.wait_for_log(WRITER + "|Create b.md\n")
        with open(os.path.join(self.folder, "b.md"), "a") as f:
            f.write("uncommitted\n")
        rev = self.git("rev-parse", "HEAD").strip()
        for path in ("/.revisions/", "/.revisions/b.md", "/.revisions/b.md?rev=" + rev,
                     "/.revisions/b.md?rev=" + rev + "&format=diff",
                     "/.revisions/b.md?rev=" + "1" * 40, "/.revisions/_sync",
                     "/.revisions/_conflicts"):
            self.request("GET", path)
        self.request("POST", "/.revisions/_sync")
        self.assertEqual(self.request("POST", "/.revisions/")[0], 200)
        self.assertFalse(os.path.exists(pwned))


class CrashTest(ManagedSpace):
    def test_kill_during_a_commit_then_restart(self):
        bin_dir = os.path.join(self.tmp.name, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "git"), "w") as f:
            f.write(HANGING_GIT)
        os.chmod(os.path.join(bin_dir, "git"), 0o755)
        arm = os.path.join(self.tmp.name, "arm")
        inside = os.path.join(self.tmp.name, "inside")
        self.start({"PATH": bin_dir + ":" + os.environ["PATH"], "TW_E2E_ARM": arm,
                    "TW_E2E_INSIDE": inside})
        self.assertEqual(self.request("PUT", "/.fs/first.md", b"first\n")[0], 200)
        self.wait_for_log(WRITER + "|Create first.md\n")

        open(arm, "w").close()
        for name in ("staged-1.md", "staged-2.md"):
            self.assertEqual(self.request("PUT", "/.fs/" + name, b"staged\n")[0], 200)
        self.wait_for(lambda: os.path.exists(inside), "the commit started")
        # Edited while the commit hangs (a file-API write would wait for the
        # commit): pending only in the server's memory.
        with open(os.path.join(self.folder, "pending.md"), "w") as f:
            f.write("pending\n")
        time.sleep(0.5)
        with open(inside) as f:
            git_pid = int(f.read())
        self.server.proc.send_signal(signal.SIGKILL)
        os.killpg(git_pid, signal.SIGKILL)
        self.server.stop()
        self.server = None
        os.remove(arm)
        self.assertTrue(os.path.exists(os.path.join(self.folder, ".git", "index.lock")))
        self.assertIn("staged-1.md", self.git("diff", "--cached", "--name-only"))

        self.start()
        self.assertFalse(os.path.exists(os.path.join(self.folder, ".git", "index.lock")))
        # The pages saved before the kill, at once and without the quiet time.
        self.wait_for_log(EXTERNAL + "|Periodic sweep\n\npending.md\nstaged-1.md\nstaged-2.md\n",
                          limit=5)
        self.assertEqual(self.request("PUT", "/.fs/after.md", b"after\n")[0], 200)
        self.wait_for_log(WRITER + "|Create after.md\n\nafter.md\n" + EXTERNAL + "|Periodic sweep\n")


class ConflictTest(ManagedSpace):
    def test_resolving_the_last_conflict_completes_the_merge(self):
        self.git("init", "-q")
        self.git("symbolic-ref", "HEAD", "refs/heads/main")
        for side in ("base", "theirs", "ours"):
            if side == "theirs":
                self.git("checkout", "-q", "-b", "theirs")
            if side == "ours":
                self.git("checkout", "-q", "main")
            for name in ("a.md", "b.md"):
                with open(os.path.join(self.folder, name), "w") as f:
                    f.write("%s\n%s\n" % (name, side))
            self.git("add", "-A")
            self.git("commit", "-q", "-m", side)
        self.git("merge", "-q", "theirs", check=False)
        merge_head = os.path.join(self.folder, ".git", "MERGE_HEAD")
        self.assertTrue(os.path.exists(merge_head))
        self.start()

        status, _ = self.request("POST", "/.revisions/")
        self.assertEqual(status, 409)
        for left in (2, 1):
            status, body = self.request("GET", "/.revisions/_conflicts")
            self.assertEqual(status, 200)
            listing = json.loads(body)
            self.assertEqual(len(listing["conflicts"]), left)
            conflict = listing["conflicts"][0]
            status, body = self.request(
                "POST", "/.revisions/_conflicts/" + conflict["id"],
                json.dumps({"generation": listing["generation"], "action": "local",
                            "contentRevision": conflict["contentRevision"]}).encode(),
                {"Content-Type": "application/json"})
            self.assertEqual(status, 200, body)
        self.assertFalse(os.path.exists(merge_head))
        # A merge commit (two parents) by the resolver.
        parents = self.git("rev-parse", "HEAD^1", "HEAD^2").split()
        self.assertEqual(self.git("log", "-1", "--format=%an|%P"),
                         "Page Writer|" + " ".join(parents) + "\n")

        self.assertEqual(self.request("PUT", "/.fs/c.md", b"after the merge\n")[0], 200)
        self.wait_for_log(WRITER + "|Create c.md\n")


if __name__ == "__main__":
    unittest.main()
