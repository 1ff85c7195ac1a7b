"""A loopback model hub for the search end-to-end tests and benchmarks: the
small gather embedding model (tests/fixtures/semantic_search) and the fixture
tokenizer in the hub's layout, every other model file a short text, served by
`python3 -m http.server`, with the digests file that tw-serve-space's
--model-digests reads. Also a backend set-up whose hub is out of reach, and
the wait for a space's search status."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from backend_paths import DEMO, SOURCE, tw_shell
from http_request import request
from test_model_files import StaticHub

sys.path.insert(0, os.path.join(SOURCE, "tests", "fixtures"))
from model_hub import FILES  # noqa: E402

MODELS = os.path.join(SOURCE, "tests", "fixtures", "semantic_search", "embedding_models.py")
TOKENIZER = os.path.join(SOURCE, "tests", "fixtures", "tokenizer", "tiny.json")


class FixtureHub:
    """Writes the hub below `folder` and serves it; `url` is its base and
    `digests` the path of its digests file."""

    def __init__(self, folder, timeout=60):
        models = os.path.join(folder, "models")
        subprocess.run(["/usr/bin/python3", MODELS, "models", models], check=True, timeout=timeout)
        sources = {
            "onnx/model_int8.onnx": os.path.join(models, "gather", "onnx", "model_int8.onnx"),
            "tokenizer.json": TOKENIZER,
        }
        root = os.path.join(folder, "hub")
        self.digests = os.path.join(folder, "digests.txt")
        with open(self.digests, "w") as digests:
            for local, remote in FILES.items():
                if local in sources:
                    with open(sources[local], "rb") as f:
                        data = f.read()
                else:
                    data = ("fixture %s\n" % local).encode()
                path = os.path.join(root, remote)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(data)
                digests.write("%s  %s\n" % (hashlib.sha256(data).hexdigest(), local))
        self.server = StaticHub(root, os.path.join(folder, "hub.log"))
        self.url = self.server.url

    def gets(self):
        """The GET lines of the hub's request log."""
        return self.server.gets()

    def stop(self):
        self.server.stop()


def poll_status(port, token, done, timeout=60):
    """Polls the search status of a space until `done(status)`; answers it."""
    deadline = time.monotonic() + timeout
    status = None
    while time.monotonic() < deadline:
        resp, body = request(port, "GET", "/.app-search/status", token=token)
        if resp.status != 200:
            raise AssertionError("status answered %d %r" % (resp.status, body))
        status = json.loads(body)
        if done(status):
            return status
        time.sleep(0.1)
    raise AssertionError("search status never arrived; last %r" % (status,))


def unreachable_hub_env(env):
    """Every HTTPS request of the backend goes to a proxy port that refuses."""
    env = dict(env)
    for name in ("no_proxy", "NO_PROXY"):
        env.pop(name, None)
    env["https_proxy"] = env["HTTPS_PROXY"] = "http://127.0.0.1:9"
    return env


class NotesWithUnreachableHub:
    """A unittest.TestCase mixin: a backend data folder `data` with a
    registered "Notes" space (`notes_id`) holding one page, and `env`, the
    backend's environment with a model hub it cannot reach; the files go
    after the test."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tw-e2e-search-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.data = os.path.join(self.tmp, "data")
        notes = os.path.join(self.tmp, "notes")
        os.makedirs(notes)
        with open(os.path.join(notes, "index.md"), "w") as f:
            f.write("# Notes\n\nSomething to find.\n")
        self.notes_id = tw_shell.register_space(self.data, "Notes", notes)
        self.env = unreachable_hub_env(tw_shell.backend_env(self.data, DEMO))
