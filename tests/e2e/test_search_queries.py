"""Search queries as a space window sends them, with the real binaries:
desktop-backend refuses unreadable queries and answers 503 while search is
off, and tw-shell's dashboard commands reach its search service;
tw-serve-space indexes a fixture folder with the small model of a loopback
hub and answers text, words and related-page queries with the expected pages,
positions and headings, a related page edited since it was indexed with
"waitingForIndex", and a third query while two run with 429. Every result's
position, heading and excerpt are a passage that `tw-search-probe chunk`
cuts the served page into."""

import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from backend_paths import BACKEND, BUILD, SOURCE, tw_shell
from http_request import request
import serve_space
from search_hub import FixtureHub, NotesWithUnreachableHub, poll_status

TIMEOUT = 60
JSON = {"Content-Type": "application/json"}
PROBE = os.path.join(BUILD, "tools", "tw-search-probe")

# Two sections; "twin" holds the same text under another name.
FOX = ("# Fox\n" + "the quick brown fox jumps while the lazy dog sleeps. " * 4
       + "\n\n# Cat\nthis cat finds the machine.\n")
CAT_POS = FOX.index("# Cat")
PAGES = {
    "fox.md": FOX,
    "twin.md": FOX,
    "machine.md": "# Machine\nsearch numbers with a machine.\n",
    "notes/emoji.md": "# Gr\u00f6\u00dfe\nStra\u00dfe \U0001F600 und die Br\u00fccke \u00fcber the cat.\n",
    "draft.md": "# Draft\nthe quick brown fox\n",
}
# Files that are no pages: every query lists them, so a query takes a while.
FILLERS = 4000


def query(port, token, body):
    """POSTs a query; answers (status, parsed JSON or text, response)."""
    resp, data = request(port, "POST", "/.app-search/query", body=json.dumps(body), headers=JSON,
                         token=token, timeout=TIMEOUT)
    try:
        return resp.status, json.loads(data), resp
    except ValueError:
        return resp.status, data.decode(), resp


def hits(answer):
    return [(r["page"], r["pos"], r["heading"]) for r in answer["results"]]


def passages(path):
    """(pos, heading, text) of each passage `tw-search-probe chunk` cuts the
    page at `path` into."""
    run = subprocess.run([PROBE, "chunk", path], capture_output=True, timeout=TIMEOUT, check=True)
    return [(p["pos"], p["heading"], p["text"]) for p in json.loads(run.stdout)]


class ServeSpaceQueries(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tw-e2e-queries-")
        cls.hub = FixtureHub(cls.tmp, TIMEOUT)
        cls.folder = os.path.join(cls.tmp, "notes")
        for name, text in PAGES.items():
            path = os.path.join(cls.folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        fillers = os.path.join(cls.folder, "attachments")
        os.makedirs(fillers)
        for i in range(FILLERS):
            with open(os.path.join(fillers, "file%d.txt" % i), "w") as f:
                f.write("x")
        cls.token = tw_shell.new_token()
        cls.server = serve_space.ServeSpace(
            cls.folder, "--token", cls.token, "--search-data", os.path.join(cls.tmp, "search"),
            "--model-hub", cls.hub.url, "--model-digests", cls.hub.digests)
        cls.port = cls.server.port
        cls.ready = poll_status(cls.port, cls.token, lambda s: s["phase"] in ("ready", "error"))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.hub.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_queries_answer_the_expected_pages_positions_and_headings(self):
        self.assertEqual(self.ready["phase"], "ready", self.ready)
        self.assertEqual(self.ready["totalPages"], len(PAGES))
        cases = [
            ("words", {"query": "cat", "mode": "words"},
             [("fox", CAT_POS, "Cat"), ("twin", CAT_POS, "Cat"), ("notes/emoji", 0, "Gr\u00f6\u00dfe")]),
            ("words, accented", {"query": "BR\u00dcCKE", "mode": "words"},
             [("notes/emoji", 0, "Gr\u00f6\u00dfe")]),
            ("words, limit", {"query": "cat", "mode": "words", "limit": 1}, [("fox", CAT_POS, "Cat")]),
            ("hybrid", {"query": " machine "},
             [("machine", 0, "Machine"), ("fox", CAT_POS, "Cat"), ("twin", CAT_POS, "Cat")]),
            # "a" is one of its words, and a word inside a longer one counts.
            ("related by words", {"page": "machine", "mode": "words"},
             [("fox", CAT_POS, "Cat"), ("twin", CAT_POS, "Cat"), ("draft", 0, "Draft"),
              ("notes/emoji", 0, "Gr\u00f6\u00dfe")]),
            ("related by meaning", {"query": "ignored", "page": "fox"}, [("twin", 0, "Fox")]),
        ]
        for name, body, expected in cases:
            with self.subTest(name):
                status, answer, resp = query(self.port, self.token, body)
                self.assertEqual(status, 200, answer)
                self.assertEqual(resp.getheader("Cache-Control"), "no-store")
                self.assertEqual(list(answer), ["waitingForIndex", "results", "status"])
                self.assertFalse(answer["waitingForIndex"])
                self.assertEqual(hits(answer), expected)
                self.assertEqual(answer["status"]["phase"], "ready")
                first = answer["results"][0]
                self.assertEqual(list(first), ["page", "pos", "heading", "excerpt", "score"])
                self.assertGreater(first["score"], 0)
                self.assertLessEqual(first["score"], 2 / 61)
                for r in answer["results"]:
                    page = os.path.join(self.folder, r["page"] + ".md")
                    self.assertIn((r["pos"], r["heading"], r["excerpt"]), passages(page), r["page"])

    def test_a_related_page_edited_since_indexed_waits_for_the_index(self):
        with open(os.path.join(self.folder, "draft.md"), "a") as f:
            f.write("and the lazy dog\n")
        status, answer, _ = query(self.port, self.token, {"page": "draft"})
        self.assertEqual(status, 200, answer)
        self.assertTrue(answer["waitingForIndex"])
        self.assertEqual(answer["results"], [])
        # The worker was woken and indexes the new version.
        deadline = time.monotonic() + TIMEOUT
        while answer["waitingForIndex"] and time.monotonic() < deadline:
            time.sleep(0.1)
            status, answer, _ = query(self.port, self.token, {"page": "draft"})
        self.assertFalse(answer["waitingForIndex"], answer)
        self.assertNotIn("draft", [r["page"] for r in answer["results"]])

    def test_a_third_query_while_two_run_is_busy(self):
        count = 12
        start = threading.Barrier(count)
        answers = [None] * count

        def ask(i):
            start.wait()
            answers[i] = query(self.port, self.token, {"query": "cat", "mode": "words"})[:2]

        threads = [threading.Thread(target=ask, args=(i,)) for i in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        statuses = sorted(status for status, _ in answers)
        self.assertIn(429, statuses)
        self.assertIn(200, statuses)
        self.assertEqual(set(statuses), {200, 429})
        for status, answer in answers:
            if status == 429:
                self.assertEqual(answer, {"error": "Search is busy; try again"})
        # Nothing stays busy once the searches have ended.
        self.assertEqual(query(self.port, self.token, {"query": "cat", "mode": "words"})[0], 200)


class BackendQueryRoute(NotesWithUnreachableHub, unittest.TestCase):
    def test_unreadable_queries_are_refused_and_search_off_answers_503(self):
        backend = tw_shell.Backend(BACKEND, self.env, stderr=subprocess.PIPE)
        try:
            reply, token = backend.open_space(self.notes_id)
            port = reply["result"]["port"]
            status, answer, resp = query(port, token, {})
            self.assertEqual((status, answer), (400, {"error": "Enter search text or select a related page"}))
            self.assertIsNone(resp.getheader("Cache-Control"))
            resp, body = request(port, "POST", "/.app-search/query", body='{"query":"a","query":"b"}',
                                 headers=JSON, token=token)
            self.assertEqual(resp.status, 422)
            self.assertEqual(body.decode(), "Failed to deserialize the JSON body into the target type: "
                                            "duplicate field `query`")
            status, answer, _ = query(port, token, {"query": "something"})
            self.assertEqual((status, answer), (503, {"error": "Semantic search is disabled"}))
        finally:
            self.assertEqual(backend.shutdown(), 0)
        self.assertFalse([l for l in backend.stderr_lines if "Sanitizer" in l], backend.stderr_lines)

    def test_tw_shell_search_commands_answer_through_the_backend(self):
        shell = os.path.join(SOURCE, "tools", "tw-shell", "tw-shell")
        commands = [
            "dashboard get_semantic_search_status",
            'dashboard set_semantic_search_enabled {"enabled":true}',
            "dashboard rebuild_semantic_search_indexes",
            "dashboard get_semantic_search_status",
        ]
        run = subprocess.run([shell, "--backend", BACKEND, "--data", self.data, *commands],
                             env=self.env, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stderr)
        replies = [json.loads(line[2:]) for line in run.stdout.splitlines()
                   if line.startswith("< ") and '"reply"' in line]
        self.assertEqual(len(replies), len(commands), run.stdout)
        results = [reply.get("result") for reply in replies]
        self.assertEqual(results[0], {"revision": 0, "enabled": False, "phase": "disabled",
                                      "completedPages": 0, "totalPages": 0, "error": None})
        for result in results[1:]:
            self.assertTrue(result["enabled"], replies)
            self.assertIn(result["phase"], ("indexing", "ready"), replies)
            self.assertIsNone(result["error"])


if __name__ == "__main__":
    unittest.main()
