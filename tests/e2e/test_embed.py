"""Embedding a text on this machine: `tw-search-probe embed` on small models
built here (Debian's python3 with python3-onnx) and the fixture tokenizer,
and what happens when the ONNX Runtime library beside the backend is gone:
the embedding fails with the loader's text, and the backend still opens a
space."""

import json
import math
import os
import shutil
import subprocess
import tempfile
import unittest

from backend_paths import BACKEND, BUILD, DEMO, SOURCE, tw_shell

PROBE = os.path.join(BUILD, "tools", "tw-search-probe")
MODELS = os.path.join(SOURCE, "tests", "fixtures", "semantic_search", "embedding_models.py")
TOKENIZER = os.path.join(SOURCE, "tests", "fixtures", "tokenizer", "tiny.json")
LIBRARY_DIR = os.path.dirname(BACKEND)
TIMEOUT = 60


def embed(model_dir, text, *flags, wrapper=()):
    done = subprocess.run([*wrapper, PROBE, "embed", "--model-dir", model_dir, *flags, text],
                          capture_output=True, timeout=TIMEOUT)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


class Embed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tw-e2e-embed-")
        subprocess.run(["/usr/bin/python3", MODELS, "models", cls.tmp], check=True, timeout=TIMEOUT)
        for variant in os.listdir(cls.tmp):
            shutil.copy(TOKENIZER, os.path.join(cls.tmp, variant, "tokenizer.json"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_query_and_passage_are_different_unit_vectors(self):
        vectors = []
        for flags in ((), ("--query",)):
            status, out, err = embed(os.path.join(self.tmp, "gather"), "the lazy dog", *flags)
            self.assertEqual(status, 0, err)
            vector = json.loads(out)
            self.assertEqual(len(vector), 384)
            self.assertTrue(all(math.isfinite(x) for x in vector))
            self.assertAlmostEqual(sum(x * x for x in vector), 1.0, delta=1e-5)
            vectors.append(vector)
        self.assertNotEqual(vectors[0], vectors[1])

    def test_refused_models_give_their_text(self):
        for variant, text in (("wide", "Unexpected model output shape"),
                              ("zeros", "Invalid embedding produced by model")):
            with self.subTest(variant):
                status, out, err = embed(os.path.join(self.tmp, variant), "notes")
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                self.assertIn(text + "\n", err)


class WithoutTheLibrary(unittest.TestCase):
    """The library's folder (the backend's) is covered, in a mount namespace of
    the test's own, by a folder holding only the backend: to these processes
    the library is gone, while the other tests keep theirs."""

    def setUp(self):
        if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
            self.skipTest("needs root for a mount namespace")
        self.tmp = tempfile.mkdtemp(prefix="tw-e2e-nolib-")
        self.cover = tempfile.mkdtemp(prefix="tw-e2e-cover-", dir=BUILD)
        shutil.copy2(BACKEND, os.path.join(self.cover, "desktop-backend"))
        self.wrapper = ["unshare", "--mount", "--", "/bin/sh", "-c",
                        'mount --bind "$0" "$1" && shift && exec "$@"', self.cover, LIBRARY_DIR]
        subprocess.run(["/usr/bin/python3", MODELS, "models", self.tmp], check=True, timeout=TIMEOUT)
        shutil.copy(TOKENIZER, os.path.join(self.tmp, "gather", "tokenizer.json"))

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)
        shutil.rmtree(self.cover, ignore_errors=True)

    def test_embed_fails_with_the_loader_text(self):
        status, out, err = embed(os.path.join(self.tmp, "gather"), "notes", wrapper=self.wrapper)
        self.assertEqual(status, 1, err)
        self.assertEqual(out, "")
        self.assertIn(os.path.join(LIBRARY_DIR, "libonnxruntime.so.1")
                      + ": cannot open shared object file: No such file or directory\n", err)

    def test_backend_still_opens_a_space(self):
        data = os.path.join(self.tmp, "data")
        folder = os.path.join(self.tmp, "notes")
        os.makedirs(folder)
        with open(os.path.join(folder, "index.md"), "w") as f:
            f.write("# Notes\n")
        space_id = tw_shell.register_space(data, "Notes", folder)
        launcher = os.path.join(self.tmp, "backend-without-library")
        with open(launcher, "w") as f:
            f.write("#!/bin/sh\nexec %s %s\n" % (" ".join("'%s'" % a for a in self.wrapper), BACKEND))
        os.chmod(launcher, 0o755)
        backend = tw_shell.Backend(launcher, tw_shell.backend_env(data, DEMO),
                                   stderr=subprocess.PIPE)
        try:
            reply, _ = backend.open_space(space_id, timeout=TIMEOUT)
            self.assertNotIn("error", reply, reply)
            self.assertEqual(reply["result"]["folder"], folder)
        finally:
            self.assertEqual(backend.shutdown(TIMEOUT), 0, "\n".join(backend.stderr_lines))


if __name__ == "__main__":
    unittest.main()
