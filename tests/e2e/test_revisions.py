"""The history endpoints under /.revisions as the browser client uses them,
against tw-serve-space with a history engine: the space log with search,
paging and limits, range summaries, manual snapshots, a file's revisions, old
content and diffs, the statuses of the error texts, compressed answers, and
the merge-conflict workflow on a merge that stopped with conflicts in the
served folder."""

import gzip
import http.client
import json
import os
import subprocess
import tempfile
import unittest

import serve_space
from http_request import request

TOKEN = "revisions-e2e-token-0123456789abcdef01234567"
NO_HANG = 30  # seconds
AUTH = {"Authorization": "Bearer " + TOKEN}
GIT_ENV = {"GIT_CONFIG_GLOBAL": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1"}


def git(folder, *args, stdin=None):
    env = dict(os.environ, **GIT_ENV)
    done = subprocess.run(["git", *args], cwd=folder, input=stdin, env=env,
                          capture_output=True, check=True)
    return done.stdout


class Server(serve_space.ServeSpace):
    def __init__(self, folder, revisions=None, env=None):
        options = ["--token", TOKEN] + (["--revisions", revisions] if revisions else [])
        super().__init__(folder, *options, env=env, text=False)

    def connect(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=NO_HANG)

    def request(self, method, target, body=None, headers=None):
        """(status, headers as a dict of lower-case names, body bytes)."""
        resp, data = request(self.port, method, target, body, dict(AUTH, **(headers or {})),
                             timeout=NO_HANG)
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data

    def json(self, method, target, body=None, status=200):
        headers = {"Content-Type": "application/json"} if body is not None else {}
        got, _, data = self.request(method, target,
                                    None if body is None else json.dumps(body), headers)
        if got != status:
            raise AssertionError("%s %s: %d %r" % (method, target, got, data))
        return json.loads(data)


def fast_import_history(folder, commits):
    """Builds a managed repository in `folder` from (author, message, path,
    content) tuples, oldest first, one minute apart, and checks it out."""
    git(folder, "init", "-q", "-b", "main")
    git(folder, "config", "tarnwick.managed", "true")
    stream = []
    for n, (author, message, path, content) in enumerate(commits, start=1):
        who = "%s <%s@example.invalid> %d +0000" % (author, author.lower(), 1700000000 + 60 * n)
        msg = message.encode()
        data = content.encode()
        stream.append(b"commit refs/heads/main\nmark :%d\nauthor %s\ncommitter %s\n"
                      % (n, who.encode(), who.encode()))
        stream.append(b"data %d\n%s\n" % (len(msg), msg))
        if n > 1:
            stream.append(b"from :%d\n" % (n - 1))
        stream.append(b"M 100644 inline %s\ndata %d\n%s\n" % (path.encode(), len(data), data))
    git(folder, "fast-import", "--quiet", stdin=b"".join(stream))
    git(folder, "reset", "-q", "--hard", "main")


COUNTS = 205
HISTORY = (
    [("Bot", "Count %d" % n, "counter.txt", "%d\n" % n) for n in range(1, COUNTS + 1)]
    + [("Alice", "Write index", "index.md", "v1\n"),
       ("Bob", "Revise index", "index.md", "v2\n"),
       ("Alice", "Add page", "page.html", "<p>old</p><script>alert(1)</script>\n")])


class HistoryTest(unittest.TestCase):
    """Reads of one history; nothing here changes the repository."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.folder = os.path.realpath(cls.tmp.name)
        fast_import_history(cls.folder, HISTORY)
        # A change made before the start would be committed at once; one made
        # after it, with no watcher, stays uncommitted until the hourly sweep.
        cls.server = Server(cls.folder, "managed", env={"TW_FS_WATCH": "off"})
        with open(os.path.join(cls.folder, "index.md"), "w") as f:
            f.write("v3\n")  # uncommitted
        log = cls.server.json("GET", "/.revisions/?limit=3")
        cls.rev = {c["message"]: c["rev"] for c in log["commits"]}

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    def test_space_log_pages_searches_and_ends_with_sync(self):
        log = self.server.json("GET", "/.revisions/")
        self.assertEqual(list(log), ["mode", "commits", "more", "uncommitted", "sync"])
        self.assertEqual(log["mode"], "managed")
        self.assertEqual(log["sync"], {"state": "idle"})
        self.assertEqual(log["uncommitted"], [{"path": "index.md", "status": "modified"}])
        self.assertEqual([c["message"] for c in log["commits"][:3]],
                         ["Add page", "Revise index", "Write index"])
        self.assertTrue(log["more"])

        for query, count in [("", 50), ("?limit=0", 1), ("?limit=1", 1), ("?limit=1000", 200),
                             ("?limit=200", 200)]:
            with self.subTest(query=query):
                log = self.server.json("GET", "/.revisions/" + query)
                self.assertEqual(len(log["commits"]), count)

        newest = self.rev["Add page"]
        log = self.server.json("GET", "/.revisions/?limit=2&before=" + newest)
        self.assertEqual([c["message"] for c in log["commits"]], ["Revise index", "Write index"])

        for q, messages in [("Revise", ["Revise index"]),
                            ("alice", ["Add page", "Write index"]),
                            ("nothing-like-this", [])]:
            with self.subTest(q=q):
                log = self.server.json("GET", "/.revisions/?q=" + q)
                self.assertEqual([c["message"] for c in log["commits"]], messages)

    def test_unreadable_queries_are_refused_before_any_work(self):
        for query in ["limit=-1", "limit=%2B3", "limit=", "limit=ten", "q=a&q=b"]:
            with self.subTest(query=query):
                status, _, body = self.server.request("GET", "/.revisions/?" + query)
                self.assertEqual(status, 400)
                self.assertTrue(body.startswith(b"Failed to deserialize query string"))

    def test_range_summary_and_a_lone_rev_or_to(self):
        start = self.rev["Write index"]
        summary = self.server.json("GET", "/.revisions/?rev=%s&to=HEAD" % start)
        self.assertEqual(list(summary), ["from", "to", "files", "authors"])
        self.assertEqual((summary["from"], summary["to"]), (start, "HEAD"))
        self.assertEqual(sorted((f["path"], f["status"]) for f in summary["files"]),
                         [("index.md", "M"), ("page.html", "A")])
        self.assertEqual(len(summary["authors"]), 2)

        working = self.server.json("GET", "/.revisions/?rev=%s&to=WORKING" % start.upper())
        self.assertEqual(working["authors"], [])
        self.assertIn("index.md", [f["path"] for f in working["files"]])

        for query in ["rev=" + start, "to=HEAD"]:
            with self.subTest(query=query):
                self.assertIn("commits", self.server.json("GET", "/.revisions/?" + query))

        for rev, to in [(start[:39], "HEAD"), (start[:39] + "g", "HEAD"), (start, "head"),
                        (start, start[:12])]:
            with self.subTest(rev=rev, to=to):
                status, _, body = self.server.request("GET",
                                                      "/.revisions/?rev=%s&to=%s" % (rev, to))
                self.assertEqual((status, body), (400, b""))

    def test_file_history_and_diffs(self):
        history = self.server.json("GET", "/.revisions/index.md")
        self.assertEqual(list(history), ["mode", "uncommitted", "revisions", "more"])
        self.assertTrue(history["uncommitted"])
        self.assertEqual([r["message"] for r in history["revisions"]],
                         ["Revise index", "Write index"])
        counter = self.server.json("GET", "/.revisions/counter.txt?limit=5&q=ignored")
        self.assertEqual((len(counter["revisions"]), counter["more"]), (5, True))

        status, headers, body = self.server.request("GET", "/.revisions/index.md?format=diff")
        self.assertEqual((status, headers["content-type"]), (200, "text/plain; charset=utf-8"))
        self.assertIn(b"-v2\n+v3\n", body)
        self.assertIn("revisions", self.server.json("GET", "/.revisions/index.md?format=Diff"))

        revise = self.rev["Revise index"]
        for parent, expected in [("", b"-v1\n+v2\n"), ("&parent=1", b"+v1\n"),
                                 ("&parent=true", b"+v1\n"), ("&parent=yes", b"-v1\n+v2\n"),
                                 ("&parent=TRUE", b"-v1\n+v2\n")]:
            with self.subTest(parent=parent):
                status, _, body = self.server.request(
                    "GET", "/.revisions/index.md?format=diff&rev=" + revise + parent)
                self.assertEqual(status, 200)
                self.assertIn(expected, body)

        status, _, body = self.server.request(
            "GET", "/.revisions/index.md?rev=%s&to=WORKING" % self.rev["Write index"])
        self.assertEqual(status, 200)
        self.assertIn(b"-v1\n+v3\n", body)

    def test_old_content_has_its_type_and_the_file_api_safety_headers(self):
        status, headers, body = self.server.request(
            "GET", "/.revisions/index.md?rev=" + self.rev["Revise index"])
        self.assertEqual((status, body), (200, b"v2\n"))
        self.assertEqual(headers["content-type"], "text/markdown")
        self.assertEqual(headers["content-disposition"], "attachment")
        self.assertEqual(headers["x-content-type-options"], "nosniff")

        status, _, body = self.server.request(
            "GET", "/.revisions/index.md?parent=1&rev=" + self.rev["Revise index"])
        self.assertEqual((status, body), (200, b"v1\n"))

        status, headers, body = self.server.request(
            "GET", "/.revisions/page.html?rev=" + self.rev["Add page"])
        self.assertEqual(status, 200)
        self.assertIn(b"<script>", body)
        self.assertEqual(headers["content-type"], "text/html")
        self.assertEqual(headers["content-security-policy"], "sandbox")
        self.assertNotIn("content-disposition", headers)

    def test_nothing_there_is_an_empty_404(self):
        write = self.rev["Write index"]
        for target in ["/.revisions/page.html?rev=" + write,
                       "/.revisions/page.html?format=diff&rev=" + write,
                       "/.revisions/page.html?format=diff",
                       "/.revisions/index.md?rev=" + write[:39],
                       "/.revisions/index.md?format=diff&rev=nothex"]:
            with self.subTest(target=target):
                status, _, body = self.server.request("GET", target)
                self.assertEqual((status, body), (404, b""))

    def test_error_texts_choose_the_status(self):
        for target, status, text in [
                ("/.revisions/%2Findex.md", 400, b"invalid path: leading slash"),
                ("/.revisions/a/%2E%2E/index.md", 400, b"invalid path: bad segment"),
                ("/.revisions/?before=nothex", 404, b"invalid before revision")]:
            with self.subTest(target=target):
                got, headers, body = self.server.request("GET", target)
                self.assertEqual((got, body), (status, text))
                self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")

    def test_compressed_logs_decode_to_the_same_json(self):
        _, headers, plain = self.server.request("GET", "/.revisions/?limit=50")
        self.assertNotIn("content-encoding", headers)
        decoders = {
            "gzip": gzip.decompress,
            "br": lambda data: subprocess.run(["brotli", "-d", "-c"], input=data,
                                              capture_output=True, check=True).stdout,
            "zstd": lambda data: subprocess.run(["zstd", "-d", "-c", "-q"], input=data,
                                                capture_output=True, check=True).stdout,
        }
        for encoding, decode in decoders.items():
            with self.subTest(encoding=encoding):
                status, headers, body = self.server.request(
                    "GET", "/.revisions/?limit=50", headers={"Accept-Encoding": encoding})
                self.assertEqual((status, headers.get("content-encoding")), (200, encoding))
                self.assertEqual(json.loads(decode(body)), json.loads(plain))
        _, headers, _ = self.server.request("GET", "/.revisions/_sync",
                                            headers={"Accept-Encoding": "gzip"})
        self.assertNotIn("content-encoding", headers)

    def test_head_answers_headers_only(self):
        conn = self.server.connect()
        conn.request("HEAD", "/.revisions/index.md", headers=AUTH)
        resp = conn.getresponse()
        self.assertEqual((resp.status, resp.read()), (200, b""))
        self.assertEqual(resp.getheader("Content-Type"), "application/json")
        conn.close()


class SpacesWithoutManagedHistoryTest(unittest.TestCase):
    """What a space answers by its revisions mode and repository."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()
        self.tmp.cleanup()

    def serve(self, name, revisions, history=None):
        folder = os.path.join(self.tmp.name, name)
        os.mkdir(folder)
        if history:
            fast_import_history(folder, history)
        # No watcher: a file written by a test stays uncommitted until a
        # request commits it.
        server = Server(folder, revisions, env={"TW_FS_WATCH": "off"})
        self.servers.append(server)
        return server

    def test_status_table(self):
        unmanaged = self.serve("unmanaged", "unmanaged", HISTORY[-3:])
        no_repository = self.serve("bare", "unmanaged")
        disabled = self.serve("disabled", None)
        disabled_mode = self.serve("off", "disabled")
        disabled_json = b'{"error":"revisions disabled"}'
        for name, server, method, target, status, body in [
                ("unmanaged snapshot", unmanaged, "POST", "/.revisions/", 409,
                 b"revisions are not managed for this space"),
                ("unmanaged reads", unmanaged, "GET", "/.revisions/index.md?limit=1", 200, None),
                ("no repository", no_repository, "GET", "/.revisions/", 404, b"no repository"),
                ("no repository file", no_repository, "GET", "/.revisions/a.md", 404,
                 b"no repository"),
                ("disabled log", disabled, "GET", "/.revisions/", 404, disabled_json),
                ("disabled file", disabled, "GET", "/.revisions/a.md?rev=x", 404, disabled_json),
                ("disabled sync", disabled, "POST", "/.revisions/_sync", 404, disabled_json),
                ("disabled mode", disabled_mode, "GET", "/.revisions/_conflicts", 404,
                 disabled_json)]:
            with self.subTest(name):
                got, _, data = server.request(method, target)
                self.assertEqual(got, status)
                if body is not None:
                    self.assertEqual(data, body)

    def test_snapshot_commits_once(self):
        server = self.serve("managed", "managed", HISTORY[-3:])
        folder = os.path.join(self.tmp.name, "managed")
        self.assertEqual(server.json("POST", "/.revisions/"), {"committed": False})
        with open(os.path.join(folder, "new.md"), "w") as f:
            f.write("new page\n")
        self.assertEqual(server.json("POST", "/.revisions/"), {"committed": True})
        self.assertEqual(server.json("POST", "/.revisions/"), {"committed": False})
        log = server.json("GET", "/.revisions/?limit=1")
        self.assertEqual(log["commits"][0]["message"], "Manual snapshot")
        self.assertEqual(log["commits"][0]["files"], [{"path": "new.md", "status": "added"}])


class EventStream:
    """One open /.events response, read item by item as it arrives."""

    def __init__(self, server):
        self.conn = server.connect()
        self.conn.request("GET", "/.events", headers=AUTH)
        self.resp = self.conn.getresponse()
        assert self.resp.status == 200

    def event_for(self, name):
        """The next file event naming `name`, skipping other items."""
        lines = []
        while True:
            line = self.resp.readline()
            if not line:
                raise AssertionError("stream ended before an event for %s" % name)
            line = line.decode("utf-8").rstrip("\n")
            if line:
                lines.append(line)
                continue
            if len(lines) == 1 and lines[0].startswith("data: "):
                event = json.loads(lines[0][len("data: "):])
                if event.get("name") == name:
                    return event
            lines = []

    def close(self):
        self.conn.close()


class ConflictsTest(unittest.TestCase):
    """A merge that stopped with conflicts on a page and a binary file."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = os.path.join(os.path.realpath(self.tmp.name), "space")
        script = os.path.join(os.environ["TW_SOURCE_DIR"], "tests", "fixtures",
                              "conflicted_merge.sh")
        subprocess.run(["bash", script, self.folder, "binary"], check=True,
                       capture_output=True)
        self.server = Server(self.folder, "managed")
        self.stream = None

    def tearDown(self):
        if self.stream:
            self.stream.close()
        self.server.stop()
        self.tmp.cleanup()

    def conflict(self, listing, path):
        return next(c for c in listing["conflicts"] if c["path"] == path)

    def test_list_download_and_resolve(self):
        listing = self.server.json("GET", "/.revisions/_conflicts")
        self.assertEqual(sorted(c["path"] for c in listing["conflicts"]), ["nul.bin", "page.md"])
        page = self.conflict(listing, "page.md")
        generation = listing["generation"]

        side = "/.revisions/_conflicts/%s/%%s?generation=%s" % (page["id"], generation)
        for name, middle in [("local", b"middle ours"), ("remote", b"middle theirs")]:
            with self.subTest(side=name):
                status, headers, body = self.server.request("GET", side % name)
                self.assertEqual(status, 200)
                self.assertEqual(body, b"# page.md\n\nfirst line\n%s\nlast line\n" % middle)
                self.assertEqual(headers["content-type"], "application/octet-stream")
                self.assertEqual(headers["content-disposition"],
                                 "attachment; filename=conflict-" + name)
                self.assertEqual(headers["cache-control"], "no-store")
        for target, status, body in [
                ("/.revisions/_conflicts/%s/local" % page["id"], 409, b""),
                (side % "Local", 404, b""),
                ("/.revisions/_conflicts/%s/local?generation=" % page["id"], 409,
                 b'{"error":"StaleConflict"}')]:
            with self.subTest(target=target):
                got, _, data = self.server.request("GET", target)
                self.assertEqual((got, data), (status, body))

        self.stream = EventStream(self.server)
        # Resolving the binary file first makes the listed generation old.
        binary = self.conflict(listing, "nul.bin")
        after_binary = self.server.json(
            "POST", "/.revisions/_conflicts/" + binary["id"],
            {"generation": generation, "action": "local",
             "contentRevision": binary["contentRevision"]})
        self.assertEqual([c["path"] for c in after_binary["conflicts"]], ["page.md"])
        self.assertNotEqual(after_binary["generation"], generation)

        resolve = "/.revisions/_conflicts/" + page["id"]
        stale = {"generation": generation, "action": "local",
                 "contentRevision": page["contentRevision"]}
        self.assertEqual(self.server.json("POST", resolve, stale, status=409),
                         {"error": "StaleConflict"})
        current = dict(stale, generation=after_binary["generation"])
        self.assertEqual(
            self.server.json("POST", resolve, dict(current, contentRevision=None), status=428),
            {"error": "ContentRevisionRequired"})
        self.assertEqual(self.server.request(
            "POST", resolve, "x" * 16385, {"Content-Type": "application/json"})[0], 413)

        resolved = self.server.json("POST", resolve, current)
        self.assertEqual(resolved["conflicts"], [])
        # The last resolution completed the merge.
        self.assertEqual(self.server.json("GET", "/.revisions/_conflicts")["conflicts"], [])
        self.assertFalse(os.path.exists(os.path.join(self.folder, ".git", "MERGE_HEAD")))
        with open(os.path.join(self.folder, "page.md"), "rb") as f:
            self.assertEqual(f.read(), b"# page.md\n\nfirst line\nmiddle ours\nlast line\n")
        stages = git(self.folder, "ls-files", "-s", "--", "page.md").decode()
        self.assertRegex(stages, r"^100644 [0-9a-f]{40} 0\tpage.md\n$")

        event = self.stream.event_for("page.md")
        self.assertEqual(event["action"], "change")
        self.assertEqual(event["origin"], {"kind": "user", "source": "git-conflict-resolution"})

    def test_sync_request_without_remote_settings(self):
        status_record = self.server.json("GET", "/.revisions/_sync")
        self.assertEqual(list(status_record), ["sync", "lastAttempt", "lastSuccess", "version",
                                               "enabled", "paused", "pending", "incoming",
                                               "dirty"])
        requested = self.server.json("POST", "/.revisions/_sync", status=202)
        for record in (status_record, requested):
            self.assertEqual(record["sync"], {"state": "idle"})
            self.assertFalse(record["enabled"])
            self.assertIsNone(record["lastAttempt"])
            self.assertIsNone(record["lastSuccess"])
            self.assertTrue(record["dirty"])


if __name__ == "__main__":
    unittest.main()
