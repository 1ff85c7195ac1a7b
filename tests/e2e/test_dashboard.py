"""Space resolution, restore and the dashboard commands, driven over the pipe
of the real backend as the desktop shell drives them."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from backend_paths import BACKEND, DEMO, tw_shell

TIMEOUT = 60
SUSPEND_FIRST = "Suspend affected running spaces before changing this configuration"


class DashboardTest(unittest.TestCase):
    """A data folder, a folder for spaces, and a home whose git configuration
    names "Git User" <git@example.org>; backends are started on demand."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tw-e2e-dashboard-")
        self.data = os.path.join(self.tmp, "data")
        self.work = os.path.join(self.tmp, "work")
        home = os.path.join(self.tmp, "home")
        for folder in (self.work, home):
            os.makedirs(folder)
        with open(os.path.join(home, ".gitconfig"), "w") as f:
            f.write("[user]\n\tname = Git User\n\temail = git@example.org\n")
        self.env = tw_shell.backend_env(self.data, DEMO)
        self.env.update(HOME=home, GIT_CONFIG_NOSYSTEM="1")
        self.env.pop("GIT_CONFIG_GLOBAL", None)
        self.env.pop("XDG_CONFIG_HOME", None)
        self.backends = []

    def tearDown(self):
        for backend in self.backends:
            if backend.process.poll() is None:
                backend.process.kill()
                backend.process.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self):
        backend = tw_shell.Backend(BACKEND, self.env, stderr=subprocess.PIPE)
        self.backends.append(backend)
        return backend

    def stop(self, backend):
        self.assertEqual(backend.shutdown(TIMEOUT), 0, "\n".join(backend.stderr_lines))

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def folder(self, *parts):
        os.makedirs(self.path(*parts), exist_ok=True)
        return self.path(*parts)

    def write(self, relative, text):
        full = self.path(relative)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
        return full

    def reply(self, backend, message):
        reply, skipped = backend.request(message, TIMEOUT)
        self.assertEqual(skipped, [])
        return reply

    def ok(self, backend, command, args=None):
        result, error = backend.dashboard(command, args, TIMEOUT)
        self.assertIsNone(error, "%s %s" % (command, args))
        return result

    def resolve(self, backend, folder, single_file=None):
        message = {"type": "resolve_space", "folder": folder}
        if single_file is not None:
            message["single_file"] = single_file
        return self.reply(backend, message)

    def help_folder(self):
        return os.path.realpath(os.path.join(DEMO, "docs"))


class Resolution(DashboardTest):
    def test_folders_and_markdown_files_resolve_and_are_restored_after_a_restart(self):
        notes = self.folder("notes")
        os.symlink(notes, self.path("link"))
        note = self.write("NOTE.MD", "# Note\n")
        page = self.write("pages/page.md", "# Page\n")
        backend = self.start()

        first = self.resolve(backend, notes)["result"]
        self.assertEqual(list(first), ["id", "folder", "single_file"])
        self.assertEqual(first["folder"], notes)
        self.assertIs(first["single_file"], False)
        for other in (notes + "/", self.path("link"), self.path("link") + "/"):
            self.assertEqual(self.resolve(backend, other, False)["result"], first, other)

        upper = self.resolve(backend, note, True)["result"]
        self.assertEqual((upper["folder"], upper["single_file"]), (note, True))
        lower = self.resolve(backend, page, True)["result"]
        self.assertNotEqual(lower["id"], upper["id"])

        listing = self.ok(backend, "list_spaces")
        self.assertEqual([entry["id"] for entry in listing], [first["id"], "builtin-help"],
                         "single-file spaces are not listed by the dashboard")
        expected = [{"id": first["id"], "folderPath": notes},
                    {"id": upper["id"], "folderPath": note},
                    {"id": lower["id"], "folderPath": page},
                    {"id": "builtin-help", "folderPath": self.help_folder()}]
        self.assertEqual(self.reply(backend, {"type": "restore_spaces"})["result"], expected)
        self.stop(backend)

        with open(os.path.join(self.data, "tarnwick", "config.json")) as f:
            stored = {entry["id"]: entry for entry in json.load(f)["spaces"]}
        self.assertEqual(stored[upper["id"]]["env"]["indexPage"], "NOTE")
        self.assertEqual(stored[upper["id"]]["ephemeral"], {"entryFile": "NOTE.MD"})
        self.assertEqual(stored[lower["id"]]["env"]["indexPage"], "page")

        again = self.start()
        self.assertEqual(self.reply(again, {"type": "restore_spaces"})["result"], expected)
        self.assertEqual(self.resolve(again, notes)["result"], first)
        self.assertEqual(self.resolve(again, note, True)["result"], upper)
        self.stop(again)

    def test_refusals(self):
        notes = self.folder("notes")
        note = self.write("note.md", "x")
        text = self.write("plain.txt", "x")
        backend = self.start()
        self.resolve(backend, notes)
        self.resolve(backend, note, True)
        cases = [
            ("missing path", self.path("missing"), None, "No such file or directory (os error 2)"),
            ("folder as a single file", notes, True, "Single-file space must be an existing Markdown file"),
            ("text file as a single file", text, True, "Single-file space must be an existing Markdown file"),
            ("markdown file as a folder", note, None, "Space folder must be an existing directory"),
        ]
        for name, target, single, error in cases:
            with self.subTest(name):
                self.assertEqual(self.resolve(backend, target, single),
                                 {"type": "reply", "request": backend._next_request - 1, "error": error})
        self.assertEqual(len(self.reply(backend, {"type": "restore_spaces"})["result"]), 3)
        self.assertEqual(self.resolve(backend, self.help_folder())["result"]["id"], "builtin-help")
        self.stop(backend)


class PathsHoldingNul(DashboardTest):
    def test_every_path_argument_of_the_pipe_refuses_a_nul(self):
        # The system's calls end a path at its first NUL, so each of these
        # would reach the folder before the NUL: register it, create it, or
        # report on it.
        space = self.folder("space")
        empty = self.folder("empty")
        page = self.write("page.md", "# Page\n")
        backend = self.start()
        sid = self.ok(backend, "create_space", {"entry": {"name": "S", "folderPath": space}})["id"]
        sync = {"enabled": True, "remoteUrl": "https://r.example", "authMethod": "token"}

        def prepare(folder):
            return {"url": "https://r.example", "credential": "tok", "authMethod": "token",
                    "folderPath": folder, "strategy": "merge", "spaceIgnore": "", "syncIgnore": ""}

        refused = "expected a path without NUL bytes"
        cases = [
            ("resolve a folder", {"type": "resolve_space", "folder": empty + "\0/x"}),
            ("resolve a file", {"type": "resolve_space", "folder": page + "\0/x.md", "single_file": True}),
            ("create", {"type": "dashboard", "command": "create_space",
                        "args": {"entry": {"name": "x", "folderPath": self.path("made") + "\0/x"}}}),
            ("join", {"type": "dashboard", "command": "join_space", "args": {"entry": {
                "name": "x", "folderPath": empty + "\0/x", "sync": dict(sync, authMethod="browser"),
                "credential": {"method": "browser", "token": "t", "refreshToken": "r"}}}}),
            ("check a folder", {"type": "dashboard", "command": "check_folder",
                                "args": {"path": space + "\0/x"}}),
            ("create with a preparation", {"type": "dashboard", "command": "create_space", "args": {
                "entry": {"name": "x", "folderPath": self.path("p"), "sync": sync},
                "prepare": prepare(self.path("p") + "\0")}}),
            ("update with a preparation", {"type": "dashboard", "command": "update_space", "args": {
                "id": sid, "updates": {"sync": sync, "credential": {"method": "token", "token": "tok"}},
                "prepare": prepare(space + "\0/x")}}),
        ]
        for name, message in cases:
            with self.subTest(name):
                reply = self.reply(backend, message)
                self.assertIn(refused, reply.get("error", ""), reply)
        self.assertEqual([e["id"] for e in self.reply(backend, {"type": "restore_spaces"})["result"]],
                         [sid, "builtin-help"], "nothing was registered")
        self.assertFalse(os.path.exists(self.path("made")), "no folder was created")
        self.assertFalse(self.ok(backend, "list_spaces")[0]["sync"]["enabled"], "no sync was stored")
        self.stop(backend)


class FailedSaves(DashboardTest):
    def test_a_save_that_fails_is_answered_and_changes_nothing(self):
        space = self.folder("space")
        backend = self.start()
        sid = self.ok(backend, "create_space", {"entry": {"name": "S", "folderPath": space}})["id"]
        profile = {"fullName": "Ann", "email": "ann@example.org"}
        self.ok(backend, "set_profile_settings", {"profile": profile})
        self.stop(backend)

        # The data folder becomes one the backend may read but not write. Root
        # writes anyway, so as root the backend runs as the user "nobody",
        # who owns the read-only folder.
        user = 65534 if os.geteuid() == 0 else None
        os.chmod(self.tmp, 0o755)
        for root, folders, files in os.walk(self.data):
            for name in files:
                os.chmod(os.path.join(root, name), 0o444)
            os.chmod(root, 0o555)
            if user is not None:
                for name in folders + files + [""]:
                    os.chown(os.path.join(root, name), user, user)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.addCleanup(lambda: [os.chmod(root, 0o755) for root, _, _ in os.walk(self.data)])
        backend = tw_shell.Backend(BACKEND, self.env, stderr=subprocess.PIPE, user=user)
        self.backends.append(backend)

        denied = "Permission denied (os error 13)"
        cases = [
            ("set_profile_settings", {"profile": {"fullName": "Bob", "email": "bob@example.org"}}, denied),
            ("set_meta_space", {"spaceId": sid}, denied),
            ("update_space", {"id": sid, "updates": {"name": "Renamed"}}, "opening config lock: " + denied),
        ]
        for command, args, error in cases:
            with self.subTest(command):
                self.assertEqual(backend.dashboard(command, args, TIMEOUT), (None, error))
        self.assertEqual(self.ok(backend, "get_profile_settings"), profile)
        self.assertIsNone(self.ok(backend, "get_meta_space_id"))
        self.assertEqual([e["name"] for e in self.ok(backend, "list_spaces")], ["S", "Tarnwick Help"])
        self.stop(backend)


class Commands(DashboardTest):
    def test_every_command_answers_its_result(self):
        space = self.folder("space")
        joined = self.folder("joined")
        backend = self.start()
        created = self.ok(backend, "create_space", {"entry": {
            "name": "Space", "folderPath": space,
            "sync": {"enabled": False, "remoteUrl": "https://r.example", "authMethod": "token"},
            "credential": {"method": "token", "token": "tok"}}})
        self.assertEqual((created["name"], created["folderPath"]), ("Space", space))
        sid = created["id"]
        browser = {"method": "browser", "token": "t", "refreshToken": "r"}
        join = self.ok(backend, "join_space", {"entry": {
            "name": "Joined", "folderPath": joined,
            "sync": {"enabled": True, "remoteUrl": "https://r.example", "authMethod": "browser"},
            "credential": browser}})
        self.assertIs(join["joinPending"], True)

        fresh = self.path("fresh", "nested")
        status_off = {"revision": 0, "enabled": False, "phase": "disabled",
                      "completedPages": 0, "totalPages": 0, "error": None}
        # Switched on, the worker moves through its phases on its own.
        def status_on(r):
            return list(r) == list(status_off) and r["enabled"] is True and r["revision"] == 0
        steps = [
            ("list_spaces", None, lambda r: [e["id"] for e in r] == [sid, join["id"], "builtin-help"]),
            ("check_folder", {"path": space},
             lambda r: list(r) == ["exists", "empty", "alreadyRegistered", "inGitRepo", "gitAvailable"]
             and r["exists"] and r["alreadyRegistered"]),
            ("update_space", {"id": sid, "updates": {"name": "Renamed"}}, lambda r: r is None),
            ("load_sync_credential", {"id": sid}, lambda r: r == {"method": "token", "token": "tok"}),
            ("load_sync_credential", {"id": join["id"]}, lambda r: r == browser),
            ("update_space", {"id": sid, "updates": {"clearCredential": True}}, lambda r: r is None),
            ("load_sync_credential", {"id": sid}, lambda r: r is None),
            ("get_meta_space_id", None, lambda r: r is None),
            ("set_meta_space", {"spaceId": sid}, lambda r: r is None),
            ("get_meta_space_id", None, lambda r: r == sid),
            ("set_meta_space", {"spaceId": None}, lambda r: r is None),
            ("get_meta_space_id", {}, lambda r: r is None),
            ("get_app_settings", None,
             lambda r: list(r) == ["clientId", "semanticSearchEnabled", "profile"]),
            ("get_client_id", None, lambda r: isinstance(r, str) and len(r) == 36),
            ("get_profile_settings", None, lambda r: r == {"fullName": "", "email": ""}),
            ("detect_git_identity", None, lambda r: r == {"fullName": "Git User", "email": "git@example.org"}),
            ("set_profile_settings", {"profile": {"fullName": " Ann ", "email": ""}}, lambda r: r is None),
            ("get_profile_settings", None, lambda r: r == {"fullName": "Ann", "email": ""}),
            ("get_semantic_search_status", None, lambda r: r == status_off),
            ("set_semantic_search_enabled", {"enabled": True}, status_on),
            ("rebuild_semantic_search_indexes", None, status_on),
            ("redownload_semantic_search_model", None, status_on),
            ("get_app_settings", None, lambda r: r["semanticSearchEnabled"] is True),
            ("set_semantic_search_enabled", {"enabled": False}, lambda r: r == status_off),
            ("create_space", {"entry": {"name": "Fresh", "folderPath": fresh}},
             lambda r: r["folderPath"] == fresh and os.path.isdir(fresh)),
            ("delete_space", {"id": join["id"]}, lambda r: r is None),
            ("list_spaces", None, lambda r: [e["name"] for e in r] == ["Renamed", "Fresh", "Tarnwick Help"]),
        ]
        for command, args, check in steps:
            with self.subTest(command=command, args=args):
                result = self.ok(backend, command, args)
                self.assertTrue(check(result), "%s answered %r" % (command, result))
        self.assertTrue(os.path.isdir(joined), "deleting a space never touches its folder")
        self.assertEqual(self.ok(backend, "get_app_settings")["profile"], {"fullName": "Ann", "email": ""})
        self.stop(backend)

    def test_refusal_texts(self):
        os.makedirs(os.path.join(self.data, "tarnwick"))
        with open(os.path.join(self.data, "tarnwick", "config.json"), "w") as f:
            json.dump({"spaces": [{"id": "remote", "name": "Remote", "url": "https://r.example"}]}, f)
        space = self.folder("space")
        empty = self.folder("empty")
        self.write("hidden/.keep", "")
        plain = self.write("plain.txt", "x")
        backend = self.start()
        sid = self.ok(backend, "create_space", {"entry": {"name": "S", "folderPath": space}})["id"]

        sync_browser = {"enabled": True, "remoteUrl": "https://r.example", "authMethod": "browser"}
        browser = {"method": "browser", "token": "t", "refreshToken": "r"}

        def join(folder, sync=sync_browser, credential=browser):
            entry = {"name": "J", "folderPath": folder}
            if sync is not None:
                entry["sync"] = sync
            if credential is not None:
                entry["credential"] = credential
            return {"entry": entry}

        sync_token = {"enabled": True, "remoteUrl": "https://r.example", "authMethod": "token"}

        def prepare(strategy="merge", credential="tok", folder=space):
            return {"url": "https://r.example/", "credential": credential, "authMethod": "token",
                    "folderPath": folder, "strategy": strategy, "spaceIgnore": "", "syncIgnore": ""}

        cases = [
            ("Sync", {}, "Unsupported dashboard command: Sync"),
            ("get_running_spaces ", {}, "Unsupported dashboard command: get_running_spaces "),
            ("check_folder", None, "Invalid path: invalid type: null, expected a string"),
            ("check_folder", ["x"], "Invalid path: invalid type: null, expected a string"),
            ("set_meta_space", {"spaceId": 5}, "Invalid spaceId: invalid type: integer `5`, expected a string"),
            ("update_space", {"id": 42}, "Invalid id: invalid type: integer `42`, expected a string"),
            ("set_semantic_search_enabled", {"enabled": "true"},
             "Invalid enabled: invalid type: string \"true\", expected a boolean"),
            ("create_space", {"entry": {"name": "x"}}, "Invalid entry: missing field `folderPath`"),
            ("create_space", {"entry": {"name": "x", "folderPath": self.path("p6")}, "prepare": ["a"] * 6},
             "Invalid prepare: invalid length 6, expected struct Preparation with 7 elements"),
            ("create_space", {"entry": {"name": "x", "folderPath": space + "/"}},
             "This folder is already registered as a space"),
            ("create_space", {"entry": {"name": "x", "folderPath": plain}}, "Not a directory (os error 20)"),
            ("create_space", {"entry": {"name": "x", "folderPath": self.path("p1"), "sync": sync_token},
                              "prepare": prepare(strategy="Merge", folder=self.path("p1"))},
             "Sync preparation does not match the intended space configuration"),
            ("create_space", {"entry": {"name": "x", "folderPath": self.path("p2"), "sync": sync_token},
                              "prepare": prepare(folder=self.path("p2"))},
             "Sync preparation credential does not match the intended configuration"),
            ("join_space", dict(join(empty), prepare=None), "Join does not accept sync preparation"),
            ("join_space", join(empty, sync=None), "Sync is required to join a space"),
            ("join_space", join(empty, credential=None), "Browser sign-in is required to join a space"),
            ("join_space", join(empty, sync=dict(sync_browser, authMethod="token")),
             "Join requires a signed-in server space"),
            ("join_space", join(self.path("missing")), "Choose an existing empty folder"),
            ("join_space", join(plain), "Choose an existing empty folder"),
            ("join_space", join(self.path("hidden")), "Choose an empty folder"),
            ("join_space", join(space), "This folder is already registered as a space"),
            ("update_space", {"id": "nope", "updates": {}}, "Space not found"),
            ("update_space", {"id": sid, "updates": {}, "prepare": prepare()},
             "Sync preparation requires the intended sync configuration"),
            ("update_space", {"id": sid, "updates": {"sync": sync_token}, "prepare": prepare()},
             "Sync preparation credential does not match the intended configuration"),
            ("delete_space", {"id": "nope"}, "Space not found"),
            ("delete_space", {"id": "builtin-help"}, "Failed to delete space"),
            ("set_meta_space", {"spaceId": "nope"}, "Space not found"),
            ("set_meta_space", {"spaceId": "remote"}, "Remote spaces cannot be used as a meta space"),
            ("load_sync_credential", {"id": "nope"}, "Space not found"),
            ("rebuild_semantic_search_indexes", None, "Enable semantic search first"),
            ("redownload_semantic_search_model", None, "Enable semantic search first"),
            ("set_profile_settings", {"profile": {"fullName": "A", "email": "a b@x"}},
             "email must not contain whitespace"),
            ("connect_sync", {}, "Invalid url: invalid type: null, expected a string"),
            ("prepare_sync", {}, "Invalid url: invalid type: null, expected a string"),
            ("check_sync_status", {"url": "u"}, "Invalid credential: invalid type: null, expected a string"),
        ]
        for command, args, error in cases:
            with self.subTest(command=command, args=args):
                result, got = backend.dashboard(command, args, TIMEOUT)
                self.assertEqual((result, got), (None, error))
        # A push whose remote cannot be reached deletes nothing and leaves sync off.
        result, got = backend.dashboard("update_space", {
            "id": sid, "updates": {"sync": sync_token, "credential": {"method": "token", "token": "tok"}},
            "prepare": prepare(strategy="push")}, TIMEOUT)
        self.assertIsNone(result)
        self.assertTrue(got.startswith("Sync preparation failed; sync remains disabled: Remote error: "), got)
        listing = self.ok(backend, "list_spaces")
        self.assertEqual([e["id"] for e in listing], [sid, "builtin-help"], "no refusal registered a space")
        self.assertTrue(os.path.isdir(self.path("p6")), "the folder of a refused create stays")
        self.stop(backend)

    def test_mutation_scope_with_no_running_space_is_empty_and_nothing_is_refused(self):
        space = self.folder("space")
        backend = self.start()
        sid = self.ok(backend, "create_space", {"entry": {"name": "S", "folderPath": space}})["id"]
        for command, args in [("set_meta_space", {}), ("delete_space", {"id": sid}),
                              ("update_space", {"id": sid}), ("prepare_sync", {"folderPath": space}),
                              ("create_space", {})]:
            with self.subTest(command):
                reply = self.reply(backend, {"type": "mutation_scope", "command": command, "args": args})
                self.assertEqual(reply["result"], [])
        self.assertIsNone(self.ok(backend, "set_meta_space", {"spaceId": sid}))
        self.stop(backend)

    def test_a_running_space_is_protected_until_it_is_suspended(self):
        space = self.folder("space")
        other = self.folder("other")
        backend = self.start()
        sid = self.ok(backend, "create_space", {"entry": {"name": "S", "folderPath": space}})["id"]
        oid = self.ok(backend, "create_space", {"entry": {"name": "O", "folderPath": other}})["id"]
        opened = self.reply(backend, {"type": "open", "id": sid, "token": "t" * 32, "port": 0})
        if opened.get("error", "").startswith("Command not available"):
            self.stop(backend)
            self.skipTest("this backend does not open spaces")
        self.assertIn("result", opened)

        def scope(command, args):
            return self.reply(backend, {"type": "mutation_scope", "command": command, "args": args})["result"]

        self.assertEqual(scope("update_space", {"id": sid}), [sid])
        self.assertEqual(scope("delete_space", {"id": oid}), [])
        self.assertEqual(scope("set_meta_space", {}), [sid])
        self.assertEqual(scope("prepare_sync", {"folderPath": space + "/"}), [sid])
        self.assertEqual(scope("create_space", {}), [])
        refused = [("update_space", {"id": sid, "updates": {"name": "x"}}),
                   ("delete_space", {"id": sid}),
                   ("set_meta_space", {"spaceId": oid}),
                   ("prepare_sync", {"folderPath": space})]
        for command, args in refused:
            with self.subTest(command):
                self.assertEqual(backend.dashboard(command, args, TIMEOUT), (None, SUSPEND_FIRST))
        self.assertIsNone(self.ok(backend, "update_space", {"id": oid, "updates": {"name": "O2"}}))
        result, error = backend.dashboard("update_space", {"id": 42, "updates": {}}, TIMEOUT)
        self.assertEqual(error, "Invalid id: invalid type: integer `42`, expected a string",
                         "an id that is not a string passes the guard")

        self.assertIsNone(self.reply(backend, {"type": "suspend", "ids": [sid]})["result"])
        self.assertEqual(scope("set_meta_space", {}), [])
        self.assertIsNone(self.ok(backend, "update_space", {"id": sid, "updates": {"name": "Renamed"}}))
        self.assertIsNone(self.ok(backend, "set_meta_space", {"spaceId": oid}))
        self.stop(backend)


if __name__ == "__main__":
    unittest.main()
