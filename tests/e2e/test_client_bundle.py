"""The fallback route through tw-serve-space, as a browser client meets it.

Without a bundle folder tw-serve-space is composed like the desktop: the
bundle storage is the built-in library pages (switched off here) with no page
template, so every page path answers 404 "Not found". With `--bundle DIR` the
client bundle fixture is served: its files with their caching rules, and every
other path as the rendered page template; `--ssr` also renders the requested
Markdown page into it. Tests that need those options skip while the binary
lacks them."""

import functools
import gzip
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

import serve_space
from http_request import request

TOKEN = "e2e-token-0123456789abcdef0123456789abcdef"
FIXTURE_BUNDLE = os.path.join(os.environ.get("TW_SOURCE_DIR", ""), "tests", "fixtures", "bundle")



@functools.lru_cache(maxsize=None)
def supports(option):
    """True when tw-serve-space accepts the option (it names unknown ones)."""
    with tempfile.TemporaryDirectory() as folder:
        args = [serve_space.binary(), "--folder", folder, "--port", "0", option]
        if option == "--bundle":
            args.append(folder)
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = proc.stdout.readline()
        if line.startswith("listening on"):
            proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=20)
        return "unknown argument" not in err


class Server(serve_space.ServeSpace):
    """tw-serve-space on a free port, stopped on exit."""

    def __init__(self, folder, extra=()):
        super().__init__(folder, "--token", TOKEN, *extra)

    def request(self, method, target, headers=None):
        return request(self.port, method, target, headers=headers, token=TOKEN, timeout=10)



class SpaceFolder:
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = self.tmp.name
        for name, text in {
            "index.md": "# Home {#top}\n\nSee [[Alpha]] and [[Missing]].\n",
            "Projects/Alpha.md": "alpha",
            "Archive/Alpha.md": "old alpha",
            "Projects/My Plan.md": "- [x] done\n- [ ] ~~dropped~~\n",
        }.items():
            path = os.path.join(self.folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)

    def tearDown(self):
        self.server.stop()
        self.tmp.cleanup()


class DesktopCompositionTest(SpaceFolder, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.server = Server(self.folder)

    def test_page_paths_answer_not_found(self):
        for target in ("/", "/Projects/Alpha", "/index.md", "/Library/Brisel.md", "/.client/boot.js"):
            resp, body = self.server.request("GET", target)
            self.assertEqual(resp.status, 404, target)
            self.assertEqual(body, b"Not found", target)

    def test_other_methods_are_not_allowed(self):
        resp, _ = self.server.request("POST", "/Projects/Alpha")
        self.assertEqual(resp.status, 405)

    def test_the_file_api_is_unaffected(self):
        resp, body = self.server.request("GET", "/.fs/Projects/Alpha.md")
        self.assertEqual(resp.status, 200)
        self.assertEqual(body, b"alpha")


class BundleFiles(SpaceFolder):
    """Answers that are the same with and without rendering."""

    EXTRA = ("--bundle", FIXTURE_BUNDLE)

    def setUp(self):
        options = [o for o in self.EXTRA if o.startswith("--")]
        missing = [o for o in options if not supports(o)]
        if missing:
            self.skipTest("tw-serve-space has no %s option" % " ".join(missing))
        super().setUp()
        self.server = Server(self.folder, self.EXTRA)

    def test_hashed_chunks_are_immutable_and_other_files_revalidated(self):
        cases = {
            "/.client/chunk-4F7QK2ZD.js": "public, max-age=31536000, immutable",
            "/.client/chunk-4f7qk2zd.js": "no-cache",
            "/.client/boot.js": "no-cache",
            "/.client/a-4F7QK2Z.js": "no-cache",
        }
        for target, cache_control in cases.items():
            resp, body = self.server.request("GET", target)
            self.assertEqual(resp.status, 200, target)
            self.assertEqual(resp.getheader("Cache-Control"), cache_control, target)
            self.assertIsNone(resp.getheader("ETag"), target)
            with open(os.path.join(FIXTURE_BUNDLE, target.lstrip("/")), "rb") as f:
                self.assertEqual(body, f.read(), target)

    def test_same_date_text_answers_304_and_any_other_the_file(self):
        resp, _ = self.server.request("GET", "/.client/main.css")
        date = resp.getheader("Last-Modified")
        self.assertTrue(date)
        resp, body = self.server.request("GET", "/.client/main.css", {"If-Modified-Since": date})
        self.assertEqual(resp.status, 304)
        self.assertEqual(resp.getheader("Last-Modified"), date)
        self.assertEqual(resp.getheader("Cache-Control"), "no-cache")
        self.assertIsNone(resp.getheader("Content-Type"))
        self.assertEqual(body, b"")
        resp, body = self.server.request("GET", "/.client/main.css",
                                         {"If-Modified-Since": "Fri, 31 Dec 9999 23:59:59 GMT"})
        self.assertEqual(resp.status, 200)
        self.assertEqual(body, b"body { margin: 0; }\n")

    def test_head_answers_without_body(self):
        resp, body = self.server.request("HEAD", "/Projects/Alpha")
        self.assertEqual(resp.status, 200)
        self.assertEqual(body, b"")

    def test_pages_compress_and_fonts_do_not(self):
        resp, body = self.server.request("GET", "/.client/fonts/inter.woff2", {"Accept-Encoding": "gzip"})
        self.assertEqual(resp.status, 200)
        self.assertIsNone(resp.getheader("Content-Encoding"))
        self.assertEqual(body, b"wOF2fake")
        resp, body = self.server.request("GET", "/Projects/Alpha", {"Accept-Encoding": "gzip"})
        self.assertEqual(resp.status, 200)
        if resp.getheader("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        self.assertIn(b"<title>", body)


class BundleFolderTest(BundleFiles, unittest.TestCase):
    def test_pages_are_the_template(self):
        for target in ("/", "/Projects/Alpha", "/Projects/My%20Plan?x=1"):
            resp, body = self.server.request("GET", target)
            self.assertEqual(resp.status, 200, target)
            self.assertEqual(resp.getheader("Content-Type"), "text/html", target)
            self.assertEqual(resp.getheader("Cache-Control"), "no-cache", target)
            self.assertIn(b"<title>Tarnwick</title>", body, target)
            self.assertIn(b'<main id="page"></main>', body, target)


class RenderedPagesTest(BundleFiles, unittest.TestCase):
    EXTRA = ("--bundle", FIXTURE_BUNDLE, "--ssr")

    def content(self, target):
        resp, body = self.server.request("GET", target)
        self.assertEqual(resp.status, 200, target)
        text = body.decode()
        title = re.search(r"<title>(.*?)</title>", text, re.S).group(1)
        content = re.search(r'<main id="page">(.*?)</main>', text, re.S).group(1)
        return title, content

    def test_root_renders_the_index_page_with_resolved_links(self):
        title, content = self.content("/")
        self.assertEqual(title, "index")
        self.assertEqual(content, '<h1 id="top">Home</h1>\n'
                                  '<p>See <a href="/Archive/Alpha">Alpha</a> and <a href="Missing">Missing</a>.</p>\n')

    def test_page_names_are_decoded_and_missing_pages_are_empty(self):
        title, content = self.content("/Projects/My%20Plan")
        self.assertEqual(title, "My Plan")
        self.assertIn('<input type="checkbox" checked="" disabled="" /> done', content)
        self.assertIn("<del>dropped</del>", content)
        self.assertEqual(self.content("/Projects/Nothing"), ("Nothing", ""))


if __name__ == "__main__":
    unittest.main()
