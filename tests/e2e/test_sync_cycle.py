"""Full sync cycles of tw-sync-once against a tw-serve-space on loopback:
one run brings a folder pair into agreement, a second run has nothing to
do, and a run killed part-way is finished by the next one without losing or
doubling a page."""

import json
import os
import signal
import subprocess
import time
import unittest

from sync_pair import SyncPair


def page_text(side, i):
    return "# %s page %d\n\nSome words of page %d.\n" % (side, i, i) + "x" * (i % 97) + "\n"


def page_name(side, i):
    # A few folders, a few pages at the top.
    return "%s/%02d/page-%04d.md" % (side, i % 10, i) if i % 4 else "%s-%04d.md" % (side, i)


def write_pages(root, side, count):
    expected = {}
    for i in range(count):
        name = page_name(side, i)
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(page_text(side, i))
        expected[name] = page_text(side, i)
    return expected


def tree(root):
    """Every file below root: relative name to content."""
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                files[os.path.relpath(path, root)] = f.read()
    return files


def count_pages(root):
    return sum(len([n for n in names if not n.startswith(".")]) for _, _, names in os.walk(root))


def mtimes(root):
    return {name: os.stat(os.path.join(root, name)).st_mtime_ns for name in tree(root)}


def hidden(root):
    """Dot files anywhere below root: temporary write files and the like."""
    found = []
    for folder, dirs, names in os.walk(root):
        found += [os.path.join(folder, n) for n in names + dirs if n.startswith(".")]
    return found


class SyncCycleTest(SyncPair, unittest.TestCase):
    def sync(self):
        run = subprocess.run(self.sync_command(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True, timeout=600)
        self.assertEqual(run.returncode, 0, run.stdout)
        return run.stdout

    def assert_in_agreement(self, expected):
        diff = subprocess.run(["diff", "-r", self.local, self.remote], capture_output=True,
                              text=True)
        self.assertEqual(diff.returncode, 0, diff.stdout[:2000])
        self.assertEqual(tree(self.local), expected)
        for root in (self.local, self.remote):
            self.assertEqual(hidden(root), [])

    def test_one_run_brings_both_folders_into_agreement_and_a_second_has_nothing_to_do(self):
        expected = write_pages(self.remote, "remote", 1000)
        expected.update(write_pages(self.local, "local", 1000))

        out = self.sync()

        self.assertEqual(out, "operations 2000\n")
        self.assert_in_agreement(expected)
        remote_times = mtimes(self.remote)
        local_times = mtimes(self.local)
        self.assertEqual(self.sync(), "operations 0\n")
        self.assertEqual(mtimes(self.remote), remote_times)
        self.assertEqual(mtimes(self.local), local_times)

    def test_a_run_killed_part_way_is_finished_by_the_next(self):
        expected = write_pages(self.remote, "remote", 1000)
        expected.update(write_pages(self.local, "local", 1000))

        run = subprocess.Popen(self.sync_command(), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        try:
            # Kill it once a fair share of the pages has moved, either way.
            deadline = time.monotonic() + 300
            while time.monotonic() < deadline and run.poll() is None:
                if count_pages(self.local) + count_pages(self.remote) >= 2300:
                    break
                time.sleep(0.01)
            self.assertIsNone(run.poll(), "the run ended before it could be killed")
        finally:
            run.send_signal(signal.SIGKILL)
            run.wait()
        self.assertLess(count_pages(self.local) + count_pages(self.remote), 4000,
                        "the run had finished when it was killed")

        self.sync()

        self.assert_in_agreement(expected)
        self.assertEqual(hidden(self.state), [])
        with open(os.path.join(self.state, "snapshot.json"), encoding="utf-8") as f:
            baseline = json.load(f)
        self.assertEqual(sorted(baseline["files"]), sorted(expected))
        self.assertEqual(self.sync(), "operations 0\n")


if __name__ == "__main__":
    unittest.main()
