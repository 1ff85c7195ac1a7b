"""A space on a folder holding a FIFO named like a page and a link to "/",
through the real binaries on loopback: desktop-backend opens it over its pipe
without walking the machine and stays responsive, and tw-serve-space answers
reads of the FIFO as not found without a reader ever waiting, so it still
serves other files and shuts down at once."""

import concurrent.futures
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import http_request
from backend_paths import BACKEND, DEMO, tw_shell
from serve_space import ServeSpace

TIMEOUT = 60


def odd_folder(parent):
    """A folder with a FIFO "pipe.md", a link "root" to "/" and no page."""
    folder = os.path.join(parent, "odd")
    os.makedirs(folder)
    os.mkfifo(os.path.join(folder, "pipe.md"))
    os.symlink("/", os.path.join(folder, "root"))
    return folder


def request(port, method, path, headers=None, timeout=TIMEOUT):
    """(status, body bytes) of one request."""
    resp, body = http_request.request(port, method, path, headers=headers, timeout=timeout)
    return resp.status, body


class OpenThroughTheBackend(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tw-e2e-odd-")
        self.data = os.path.join(self.tmp, "data")
        self.folder = odd_folder(self.tmp)
        self.space_id = tw_shell.register_space(self.data, "Odd", self.folder)
        self.backend = tw_shell.Backend(BACKEND, tw_shell.backend_env(self.data, DEMO),
                                        stderr=subprocess.PIPE)

    def tearDown(self):
        if self.backend.process.poll() is None:
            self.backend.process.kill()
            self.backend.wait(TIMEOUT)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_open_replies_and_later_commands_do_not_wait_behind_it(self):
        started = time.monotonic()
        reply, token = self.backend.open_space(self.space_id, timeout=TIMEOUT)
        self.assertIn("result", reply, reply)
        # The index-page check stops at the space's edge: the open is
        # answered in moments, not after a walk through /proc and /sys.
        self.assertLess(time.monotonic() - started, 30)
        running, _ = self.backend.request({"type": "dashboard", "command": "get_running_spaces"},
                                          timeout=TIMEOUT)
        self.assertEqual(running["result"], [self.folder])

        bearer = {"Authorization": "Bearer " + token}
        port = reply["result"]["port"]
        self.assertEqual(request(port, "GET", "/.fs/pipe.md", bearer)[0], 404)
        self.assertEqual(request(port, "HEAD", "/.fs/pipe.md", bearer)[0], 404)
        self.assertEqual(self.backend.shutdown(TIMEOUT), 0)


class ReadsThroughServeSpace(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tw-e2e-odd-")
        self.folder = odd_folder(self.tmp)
        with open(os.path.join(self.folder, "page.md"), "w") as f:
            f.write("# Page\n")
        self.server = ServeSpace(self.folder)

    def tearDown(self):
        self.server.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_fifo_reads_are_not_found_and_hold_nothing(self):
        port = self.server.port
        cases = [
            ("whole file", "GET", "/.fs/pipe.md", {}),
            ("byte range", "GET", "/.fs/pipe.md", {"Range": "bytes=0-3"}),
            ("metadata", "GET", "/.fs/pipe.md", {"X-Get-Meta": "true"}),
            ("header only", "HEAD", "/.fs/pipe.md", {}),
            ("through the link", "GET", "/.fs/root/dev/null", {}),
        ]
        for name, method, path, headers in cases:
            with self.subTest(name):
                self.assertEqual(request(port, method, path, headers, timeout=10)[0], 404)

        # A hundred readers at once: none of them keeps a thread waiting.
        with concurrent.futures.ThreadPoolExecutor(max_workers=20) as pool:
            statuses = list(pool.map(lambda _: request(port, "GET", "/.fs/pipe.md", timeout=10)[0],
                                     range(100)))
        self.assertEqual(statuses, [404] * 100)
        self.assertEqual(request(port, "GET", "/.fs/page.md", timeout=10), (200, b"# Page\n"))

        started = time.monotonic()
        self.assertEqual(self.server.stop(timeout=30), 0)
        self.assertLess(time.monotonic() - started, 15)


if __name__ == "__main__":
    unittest.main()
