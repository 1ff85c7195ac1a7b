"""The fallback route, as a browser client meets it.

On the folder server (tw-serve-space) without a bundle folder the bundle
storage is the built-in library pages (switched off here) with no page
template, so every page path answers 404 "Not found". With `--bundle DIR` the
client bundle fixture is served: its files with their caching rules, and every
other path as the rendered page template; `--ssr` also renders the requested
Markdown page into it. Tests that need those options skip while the binary
lacks them.

The desktop backend, driven over its pipe, serves the same fixture as the
client UI of its client bundle, behind the desktop layers: its answers with
Cache-Control "no-cache" carry an entity tag made from their body and are
revalidated by If-None-Match instead of by date."""

import functools
import gzip
import hashlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

import serve_space
from backend_paths import BACKEND, DEMO, tw_shell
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


class DesktopBackend:
    """desktop-backend with the bundle fixture as the client UI of its client
    bundle (an empty base_fs, the demo's Help docs and assets), `folder`
    registered and opened as a space; stopped through its pipe."""

    def __init__(self, folder, scratch):
        resources = os.path.join(scratch, "resources")
        shutil.copytree(FIXTURE_BUNDLE, os.path.join(resources, "client-bundle", "client"))
        os.makedirs(os.path.join(resources, "client-bundle", "base_fs"))
        for name in ("docs", "assets"):
            os.symlink(os.path.join(DEMO, name), os.path.join(resources, name))
        data = os.path.join(scratch, "data")
        space_id = tw_shell.register_space(data, "Space", folder)
        self.backend = tw_shell.Backend(BACKEND, tw_shell.backend_env(data, resources),
                                        stderr=subprocess.PIPE)
        reply, self.token = self.backend.open_space(space_id, timeout=60)
        if "result" not in reply:
            self.stop()
            raise AssertionError("the space did not open: %r" % reply)
        self.port = reply["result"]["port"]

    def request(self, method, target, headers=None):
        return request(self.port, method, target, headers=headers, token=self.token, timeout=10)

    def stop(self):
        """Shuts the backend down and answers its exit status."""
        if self.backend.process.poll() is None:
            return self.backend.shutdown(60)
        return self.backend.wait(60)


def body_tag(body):
    """The entity tag the desktop gives a revalidated answer."""
    return '"%s"' % hashlib.sha256(body).hexdigest()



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


class FolderWithoutBundleTest(SpaceFolder, unittest.TestCase):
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
    """Answers the bundle handler gives on every composition; subclasses
    start the server and say which entity tag an answer carries."""

    def assert_tag(self, resp, body, cache_control, target):
        raise NotImplementedError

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
            self.assert_tag(resp, body, cache_control, target)
            with open(os.path.join(FIXTURE_BUNDLE, target.lstrip("/")), "rb") as f:
                self.assertEqual(body, f.read(), target)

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


class PagesAreTheTemplate:
    """Without rendering, every page path answers the page template."""

    def test_pages_are_the_template(self):
        for target in ("/", "/Projects/Alpha", "/Projects/My%20Plan?x=1"):
            resp, body = self.server.request("GET", target)
            self.assertEqual(resp.status, 200, target)
            self.assertEqual(resp.getheader("Content-Type"), "text/html", target)
            self.assertEqual(resp.getheader("Cache-Control"), "no-cache", target)
            self.assertIn(b"<title>Tarnwick</title>", body, target)
            self.assertIn(b'<main id="page"></main>', body, target)


class FolderBundleFiles(BundleFiles):
    """The bundle served by the folder server: no desktop layers, so no
    entity tags, and a file is revalidated by its date."""

    EXTRA = ("--bundle", FIXTURE_BUNDLE)

    def setUp(self):
        options = [o for o in self.EXTRA if o.startswith("--")]
        missing = [o for o in options if not supports(o)]
        if missing:
            self.skipTest("tw-serve-space has no %s option" % " ".join(missing))
        super().setUp()
        self.server = Server(self.folder, self.EXTRA)

    def assert_tag(self, resp, body, cache_control, target):
        self.assertIsNone(resp.getheader("ETag"), target)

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


class BundleFolderTest(FolderBundleFiles, PagesAreTheTemplate, unittest.TestCase):
    pass


class DesktopBundleTest(BundleFiles, PagesAreTheTemplate, unittest.TestCase):
    """The bundle as the desktop backend serves it, revalidated by tag."""

    def setUp(self):
        super().setUp()
        self.scratch = tempfile.TemporaryDirectory()
        self.server = DesktopBackend(self.folder, self.scratch.name)

    def tearDown(self):
        try:
            self.assertEqual(self.server.stop(), 0)
        finally:
            self.scratch.cleanup()
            self.tmp.cleanup()

    def assert_tag(self, resp, body, cache_control, target):
        if cache_control == "no-cache":
            self.assertEqual(resp.getheader("ETag"), body_tag(body), target)
        else:
            self.assertIsNone(resp.getheader("ETag"), target)

    def test_a_matching_tag_answers_304_and_a_date_is_not_asked(self):
        with open(os.path.join(FIXTURE_BUNDLE, ".client", "main.css"), "rb") as f:
            css = f.read()
        tag = body_tag(css)
        resp, body = self.server.request("GET", "/.client/main.css")
        self.assertEqual((resp.status, resp.getheader("ETag"), body), (200, tag, css))
        date = resp.getheader("Last-Modified")
        self.assertTrue(date)
        cases = [
            ("the tag", {"If-None-Match": tag}, 304),
            ("a weak form of it in a list", {"If-None-Match": '"other", W/' + tag}, 304),
            ("any tag", {"If-None-Match": "*"}, 304),
            ("the tag without its quotes", {"If-None-Match": tag.strip('"')}, 200),
            ("another tag", {"If-None-Match": body_tag(b"other")}, 200),
            ("the same date", {"If-Modified-Since": date}, 200),
            ("the same date and another tag", {"If-Modified-Since": date, "If-None-Match": '"x"'}, 200),
        ]
        for name, headers, status in cases:
            with self.subTest(name):
                resp, body = self.server.request("GET", "/.client/main.css", headers)
                self.assertEqual(resp.status, status)
                self.assertEqual(resp.getheader("ETag"), tag)
                self.assertEqual(resp.getheader("Cache-Control"), "no-cache")
                if status == 304:
                    self.assertIsNone(resp.getheader("Content-Length"))
                    self.assertEqual(body, b"")
                else:
                    self.assertEqual(body, css)

    def test_pages_are_tagged_by_their_body_and_other_routes_are_not(self):
        resp, page = self.server.request("GET", "/Projects/Alpha")
        self.assertEqual(resp.status, 200)
        tag = resp.getheader("ETag")
        self.assertEqual(tag, body_tag(page))
        resp, body = self.server.request("GET", "/Projects/Alpha", {"If-None-Match": tag})
        self.assertEqual((resp.status, body), (304, b""))
        resp, body = self.server.request("HEAD", "/Projects/Alpha", {"If-None-Match": tag})
        self.assertEqual((resp.status, resp.getheader("ETag")), (200, None))
        resp, body = self.server.request("GET", "/.fs/Projects/Alpha.md")
        self.assertEqual((resp.status, body), (200, b"alpha"))
        self.assertEqual(resp.getheader("ETag"), '"sha256:%s"' % hashlib.sha256(b"alpha").hexdigest())


class RenderedPagesTest(FolderBundleFiles, unittest.TestCase):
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
