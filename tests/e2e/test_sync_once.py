"""One sync cycle between a local folder and a remote tw-serve-space, driven
by tw-sync-once: conflict copies land beside the file, separate-line edits
are merged by the remote, overlapping edits keep both texts."""

import os
import re
import subprocess
import time
import unittest

from sync_pair import SyncPair


def write(root, name, text):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def read(root, name):
    with open(os.path.join(root, name), encoding="utf-8") as f:
        return f.read()


def all_files(root):
    names = []
    for folder, _, files in os.walk(root):
        for name in files:
            names.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(names)


class SyncOnceTest(SyncPair, unittest.TestCase):
    def sync(self, *extra, state=True):
        run = subprocess.run(self.sync_command(state) + list(extra), capture_output=True, text=True,
                             timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        return run.stdout

    def edit(self, root, name, text):
        # A new modification time, whatever the file system's resolution.
        time.sleep(0.05)
        write(root, name, text)

    def test_conflict_copy_of_a_file_in_a_dotted_folder_stays_beside_it(self):
        write(self.local, "notes.old/README", "local words\n")
        write(self.remote, "notes.old/README", "remote words\n")

        out = self.sync("--path", "notes.old/README")

        self.assertIn("conflict notes.old/README", out)
        for root in (self.local, self.remote):
            files = all_files(root)
            copies = [f for f in files if re.fullmatch(r"notes\.old/README\.conflicted-[0-9a-f]{8}", f)]
            self.assertEqual(len(copies), 1, files)
            self.assertEqual(read(root, copies[0]), "remote words\n")
            self.assertEqual(read(root, "notes.old/README"), "local words\n")
            self.assertFalse([f for f in files if f.startswith("notes.conflicted-")], files)

    def test_separate_line_edits_are_merged_by_the_remote(self):
        write(self.local, "page.md", "one\ntwo\nthree\n")
        self.sync()
        self.assertEqual(read(self.remote, "page.md"), "one\ntwo\nthree\n")

        self.edit(self.local, "page.md", "ONE\ntwo\nthree\n")
        self.edit(self.remote, "page.md", "one\ntwo\nTHREE\n")
        out = self.sync()

        self.assertNotIn("conflict", out)
        for root in (self.local, self.remote):
            self.assertEqual(read(root, "page.md"), "ONE\ntwo\nTHREE\n")
            self.assertEqual(all_files(root), ["page.md"])
        self.assertEqual(self.sync(), "operations 0\n")

    def test_overlapping_edits_keep_both_texts_on_both_sides(self):
        # Without a stored base nothing can be merged: the remote text
        # becomes a conflict copy on both sides.
        write(self.local, "page.md", "local line\n")
        write(self.remote, "page.md", "remote line\n")
        out = self.sync(state=False)

        self.assertIn("conflict page.md", out)
        for root in (self.local, self.remote):
            files = all_files(root)
            self.assertEqual(len(files), 2, files)
            copy = next(f for f in files if f != "page.md")
            self.assertRegex(copy, r"^page\.conflicted-[0-9a-f]{8}\.md$")
            self.assertEqual(read(root, "page.md"), "local line\n")
            self.assertEqual(read(root, copy), "remote line\n")

    def test_overlapping_edits_against_a_base_keep_both_texts_in_the_page(self):
        write(self.local, "page.md", "start\nsame\n")
        self.sync()
        self.edit(self.local, "page.md", "local start\nsame\n")
        self.edit(self.remote, "page.md", "remote start\nsame\n")

        out = self.sync()

        self.assertIn("conflict page.md", out)
        for root in (self.local, self.remote):
            text = read(root, "page.md")
            self.assertIn("local start", text)
            self.assertIn("remote start", text)
        self.assertEqual(read(self.local, "page.md"), read(self.remote, "page.md"))


if __name__ == "__main__":
    unittest.main()
