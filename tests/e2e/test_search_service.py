"""Semantic search indexing as a user's spaces see it, with the real binaries:
desktop-backend with search switched on and a model hub it cannot reach shows
the failure in the space's and the dashboard's status and keeps serving files;
tw-serve-space indexes a folder with a small model from a loopback hub into a
private index file, a restart embeds nothing again, and SIGTERM in the middle
of indexing ends the process cleanly."""

import hashlib
import json
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from backend_paths import BACKEND, BUILD, tw_shell
from http_request import request
import serve_space
from search_hub import FixtureHub, NotesWithUnreachableHub, poll_status

PROBE = os.path.join(BUILD, "tools", "tw-search-probe")
TIMEOUT = 60


class BackendWithUnreachableHub(NotesWithUnreachableHub, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.backend = tw_shell.Backend(BACKEND, self.env, stderr=subprocess.PIPE)

    def tearDown(self):
        if self.backend.process.poll() is None:
            self.backend.shutdown()

    def test_the_model_error_shows_in_both_statuses_and_files_are_still_served(self):
        result, error = self.backend.dashboard("set_semantic_search_enabled", {"enabled": True})
        self.assertIsNone(error)
        reply, token = self.backend.open_space(self.notes_id)
        self.assertNotIn("error", reply, reply)
        port = reply["result"]["port"]

        status = poll_status(port, token, lambda s: s["phase"] == "error")
        self.assertTrue(status["enabled"])
        self.assertIsInstance(status["error"], str)
        self.assertNotEqual(status["error"], "")
        dashboard, error = self.backend.dashboard("get_semantic_search_status")
        self.assertIsNone(error)
        self.assertEqual(dashboard["phase"], "error")
        resp, body = request(port, "GET", "/.fs/index.md", token=token)
        self.assertEqual(resp.status, 200)
        self.assertIn(b"Something to find", body)
        self.assertEqual(self.backend.shutdown(), 0)
        self.assertFalse([l for l in self.backend.stderr_lines if "Sanitizer" in l], self.backend.stderr_lines)


class ServeSpaceIndexes(unittest.TestCase):
    """A loopback hub serving the small gather model and the fixture tokenizer."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tw-e2e-search-hub-")
        cls.hub = FixtureHub(cls.tmp, TIMEOUT)
        cls.digests = cls.hub.digests

    @classmethod
    def tearDownClass(cls):
        cls.hub.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tw-e2e-search-", dir=self.tmp)
        self.folder = os.path.join(self.work, "notes")
        self.data = os.path.join(self.work, "search")
        os.makedirs(self.folder)
        self.token = tw_shell.new_token()

    def write_pages(self, count):
        for i in range(count):
            with open(os.path.join(self.folder, "page%d.md" % i), "w") as f:
                f.write("# Page %d\n\nA note about topic %d and its details.\n" % (i, i))

    def serve(self):
        return serve_space.ServeSpace(
            self.folder, "--token", self.token, "--search-data", self.data,
            "--model-hub", self.hub.url, "--model-digests", self.digests)

    def index_file(self):
        name = hashlib.sha256(self.folder.encode()).hexdigest() + ".bin"
        return os.path.join(self.data, name)

    def test_indexes_into_a_private_file_and_a_restart_embeds_nothing(self):
        self.write_pages(5)
        server = self.serve()
        try:
            status = poll_status(server.port, self.token, lambda s: s["phase"] in ("ready", "error"))
        finally:
            self.assertEqual(server.stop(), 0, server.stderr)
        self.assertEqual(status["phase"], "ready", status)
        self.assertEqual((status["completedPages"], status["totalPages"]), (5, 5))
        self.assertEqual(stat.S_IMODE(os.stat(self.data).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(self.index_file()).st_mode), 0o600)
        check = subprocess.run([PROBE, "index-check", self.index_file()], capture_output=True, timeout=TIMEOUT)
        self.assertEqual(check.returncode, 0, check.stderr)
        self.assertEqual(json.loads(check.stdout), {"pages": 5, "passages": 5, "vectors": 10})
        self.assertIn("5 pages indexed, 5 read, 10 embeddings", server.stderr)
        gets = len(self.hub.gets())

        again = self.serve()
        try:
            poll_status(again.port, self.token, lambda s: s["phase"] in ("ready", "error"))
        finally:
            self.assertEqual(again.stop(), 0, again.stderr)
        self.assertIn("5 pages indexed, 0 read, 0 embeddings", again.stderr)
        self.assertEqual(len(self.hub.gets()), gets, "the verified model was fetched again")
        self.assertNotIn("Sanitizer", server.stderr + again.stderr)

    def test_sigterm_while_indexing_exits_cleanly(self):
        self.write_pages(3000)
        server = self.serve()
        try:
            status = poll_status(server.port, self.token,
                                 lambda s: s["phase"] in ("ready", "error") or s["completedPages"] > 0,
                                 timeout=120)
        finally:
            code = server.stop()
        self.assertEqual(status["phase"], "indexing", status)
        self.assertLess(status["completedPages"], 3000)
        self.assertEqual(code, 0, server.stderr)
        self.assertNotIn("Sanitizer", server.stderr)
        self.assertNotIn("runtime error", server.stderr)


if __name__ == "__main__":
    unittest.main()
