"""The model download as a user's first search sees it: `tw-search-probe
fetch-model` against Debian's own `python3 -m http.server` serving a fixture
tree in the hub's resolve-path layout. The first run fills the model directory
with the six verified files and NOTICE.txt; a second run only verifies them and
sends no request; an oversized file is refused with its text and leaves no
temporary file."""

import hashlib
import os
import re
import subprocess
import sys
import tempfile
import unittest

from backend_paths import BUILD, SOURCE

sys.path.insert(0, os.path.join(SOURCE, "tests", "fixtures"))
from model_hub import FILES  # noqa: E402

PROBE = os.path.join(BUILD, "tools", "tw-search-probe")


def fixture_bytes(name, size):
    seed = hashlib.sha256(name.encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


class StaticHub:
    """`python3 -m http.server` on a free loopback port, its request log in a file."""

    def __init__(self, root, log_path):
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root],
            stdout=subprocess.PIPE, stderr=self.log)
        line = self.proc.stdout.readline().decode()
        match = re.search(r"port (\d+)", line)
        if not match:
            self.stop()
            raise RuntimeError("http.server did not start: " + line)
        self.url = "http://127.0.0.1:" + match.group(1)

    def gets(self):
        with open(self.log_path, "rb") as f:
            return [line for line in f.read().decode().splitlines() if '"GET ' in line]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.log.close()


class FetchModelTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.tmp.name, "hub")
        self.model = os.path.join(self.tmp.name, "model")
        self.digests = os.path.join(self.tmp.name, "digests.txt")
        self.content = {}
        for local, remote in FILES.items():
            self.put(local, remote, fixture_bytes(local, 5000 + len(local)))
        self.hub = StaticHub(self.root, os.path.join(self.tmp.name, "hub.log"))

    def tearDown(self):
        self.hub.stop()
        self.tmp.cleanup()

    def put(self, local, remote, data, digest_of=None):
        path = os.path.join(self.root, remote)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        self.content[local] = digest_of if digest_of is not None else data
        with open(self.digests, "w") as f:
            for name, expected in self.content.items():
                f.write(f"{hashlib.sha256(expected).hexdigest()}  {name}\n")

    def fetch(self):
        return subprocess.run(
            [PROBE, "fetch-model", "--hub", self.hub.url, "--digests", self.digests, "--dir", self.model],
            capture_output=True, timeout=120)

    def partial_files(self):
        return [os.path.join(d, n) for d, _, names in os.walk(self.model) for n in names if n.endswith(".partial")]

    def test_first_run_fills_the_directory_and_a_second_run_sends_no_request(self):
        first = self.fetch()
        self.assertEqual(first.returncode, 0, first.stderr.decode())
        for local, data in self.content.items():
            with open(os.path.join(self.model, local), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(data).hexdigest(), local)
        with open(os.path.join(self.model, "NOTICE.txt"), "rb") as f, \
                open(os.path.join(SOURCE, "NOTICE.txt"), "rb") as notice:
            self.assertEqual(f.read(), notice.read())
        self.assertEqual(len(self.hub.gets()), 6, self.hub.gets())

        second = self.fetch()
        self.assertEqual(second.returncode, 0, second.stderr.decode())
        self.assertEqual(len(self.hub.gets()), 6, "the second run sent a request")
        self.assertNotIn(b"downloading", second.stderr)

    def test_an_oversized_config_is_refused_and_leaves_no_temporary_file(self):
        data = fixture_bytes("config.json", 65_537)
        self.put("config.json", FILES["config.json"], data)
        result = self.fetch()
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"Model download exceeded expected size for config.json", result.stderr)
        self.assertEqual(self.partial_files(), [])
        self.assertFalse(os.path.exists(os.path.join(self.model, "config.json")))
        self.assertFalse(os.path.exists(os.path.join(self.model, "NOTICE.txt")))


if __name__ == "__main__":
    unittest.main()
