"""Passages and the index file as a user's search sees them, through
`tw-search-probe`: `chunk` cuts a page at its headings with positions in
UTF-16 units, and `index-check` accepts an index file written by the backend
(tests/fixtures/semantic_search/index.bin, which a unit test keeps equal to
the writer's output) but refuses a damaged copy with the backend's text."""

import json
import os
import subprocess
import tempfile
import unittest

from backend_paths import BUILD, SOURCE

PROBE = os.path.join(BUILD, "tools", "tw-search-probe")
INDEX_FIXTURE = os.path.join(SOURCE, "tests", "fixtures", "semantic_search", "index.bin")


def probe(*args):
    return subprocess.run([PROBE, *args], capture_output=True, timeout=60)


class SearchIndexProbe(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def file(self, name, data):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def chunk(self, text):
        run = probe("chunk", self.file("page.md", text.encode()))
        self.assertEqual(run.returncode, 0, run.stderr)
        return json.loads(run.stdout)

    def test_chunk_cuts_at_headings(self):
        self.assertEqual(
            self.chunk("# A\n# B\ntext"),
            [{"pos": 0, "heading": "A", "text": "# A"}, {"pos": 4, "heading": "B", "text": "# B\ntext"}],
        )

    def test_chunk_positions_count_utf16_units(self):
        # The browser client slices the page at `pos` as a JavaScript string.
        page = "😀 intro\n## Été\r\nbody"
        passages = self.chunk(page)
        self.assertEqual([p["heading"] for p in passages], ["", "Été"])
        utf16 = page.encode("utf-16-le")
        second = passages[1]
        self.assertEqual(utf16[2 * second["pos"]:].decode("utf-16-le"), second["text"])

    def test_chunk_refuses_invalid_utf8(self):
        run = probe("chunk", self.file("page.md", b"# A\n\xff"))
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.decode().strip(), "The file is not valid UTF-8")

    def test_index_check_accepts_the_writers_file_and_refuses_a_shorter_copy(self):
        run = probe("index-check", INDEX_FIXTURE)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(json.loads(run.stdout), {"pages": 2, "passages": 2, "vectors": 3})

        with open(INDEX_FIXTURE, "rb") as f:
            data = f.read()
        for name, damaged in [("shorter", data[:-1]), ("longer", data + b"\0"), ("empty", b"")]:
            with self.subTest(name):
                run = probe("index-check", self.file(name + ".bin", damaged))
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stdout, b"")
                self.assertEqual(run.stderr.decode().strip(), "Invalid semantic search cache")

    def test_index_check_reports_the_json_readers_text(self):
        with open(INDEX_FIXTURE, "rb") as f:
            data = f.read()
        length = int.from_bytes(data[8:16], "little")
        metadata = data[16 : 16 + length].replace(b'"size":12', b'"size":1.5')
        damaged = data[:8] + len(metadata).to_bytes(8, "little") + metadata + data[16 + length :]
        run = probe("index-check", self.file("float.bin", damaged))
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.decode().strip(), "invalid type: floating point `1.5`, expected i64")

    def test_missing_file_gives_the_system_error(self):
        run = probe("index-check", os.path.join(self.tmp.name, "absent.bin"))
        self.assertEqual(run.returncode, 1)
        self.assertIn("No such file or directory", run.stderr.decode())


if __name__ == "__main__":
    unittest.main()
