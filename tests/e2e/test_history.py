"""The history of a managed space as a user sees it in git: tw-serve-space
with --revisions managed commits a page saved through the file API as the
local user (committer Tarnwick) and a page edited outside the application as
"External", each once the quiet time after the change has passed."""

import os
import subprocess
import tempfile
import time
import unittest

import serve_space
from http_request import request

TOKEN = "e2e-token-0123456789abcdef0123456789abcdef"
LOG_FORMAT = "--format=%an <%ae>|%cn|%s"


def git_env(home):
    env = dict(os.environ)
    env.update({"HOME": home, "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1"})
    return env


class HistoryTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = os.path.join(self.tmp.name, "home")
        self.folder = os.path.join(self.tmp.name, "space")
        os.makedirs(self.home)
        os.makedirs(self.folder)
        env = git_env(self.home)
        env["TW_FS_WATCH"] = "auto"
        # Quiet time 300 ms, maximum age 5 s; no sweep or sync during the test.
        self.server = serve_space.ServeSpace(
            self.folder, "--token", TOKEN, "--revisions", "managed",
            "--history-timings", "300,5000,3600000,60000",
            "--profile-name", "Page Writer", "--profile-email", "writer@example.org", env=env)
        self.port = self.server.port

    def tearDown(self):
        self.server.stop()
        self.tmp.cleanup()

    def put(self, name, body):
        resp, _ = request(self.port, "PUT", "/.fs/" + name, body, token=TOKEN, timeout=10)
        return resp.status

    def log(self):
        out = subprocess.run(["git", "-C", self.folder, "log", LOG_FORMAT, "--name-only"],
                             capture_output=True, text=True, env=git_env(self.home))
        return out.stdout if out.returncode == 0 else ""

    def wait_for_log(self, expected, limit=30):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.log().startswith(expected):
                return
            time.sleep(0.1)
        self.fail("log never began with %r; it is %r" % (expected, self.log()))

    def test_put_is_committed_as_the_user_and_a_shell_edit_as_external(self):
        self.assertEqual(self.put("a.md", b"# A\n"), 200)
        self.wait_for_log("Page Writer <writer@example.org>|Tarnwick|Create a.md\n\na.md\n")

        with open(os.path.join(self.folder, "a.md"), "a") as f:
            f.write("edited in a shell\n")
        self.wait_for_log(
            "External <external@tarnwick.invalid>|Tarnwick|Update a.md\n\na.md\n"
            "Page Writer <writer@example.org>|Tarnwick|Create a.md\n")


if __name__ == "__main__":
    unittest.main()
