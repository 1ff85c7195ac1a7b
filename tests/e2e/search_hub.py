"""A loopback model hub for the search end-to-end tests and benchmarks: the
small gather embedding model (tests/fixtures/semantic_search) and the fixture
tokenizer in the hub's layout, every other model file a short text, served by
`python3 -m http.server`, with the digests file that tw-serve-space's
--model-digests reads."""

import hashlib
import os
import subprocess
import sys

from backend_paths import SOURCE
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
