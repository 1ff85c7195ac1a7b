"""The backend process driven over its pipe, as the desktop shell drives it:
start-up checks, malformed lines, answers to evaluations, and its endings."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from backend_paths import BACKEND, DEMO, SOURCE, tw_shell

TIMEOUT = 60


def run_backend(env, stdin=b""):
    """Runs the backend to its end: (status, stdout bytes, stderr text)."""
    done = subprocess.run([BACKEND], input=stdin, env=env, capture_output=True, timeout=TIMEOUT)
    return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")


def lines(stdout):
    return [json.loads(line) for line in stdout.decode("utf-8").splitlines()]


class BackendTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tw-e2e-backend-")
        self.data = os.path.join(self.tmp, "data")
        self.env = tw_shell.backend_env(self.data, DEMO)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def env_with(self, **changes):
        env = dict(self.env)
        for name, value in changes.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env


class StartupChecks(BackendTest):
    def test_failing_checks_give_their_message_and_status_1(self):
        blocker = os.path.join(self.tmp, "plain-file")
        with open(blocker, "w") as f:
            f.write("x")
        cases = [
            ("data unset", dict(TW_APP_DATA=None),
             'Error: "TW_APP_DATA must specify an isolated Electron backend profile"'),
            ("data empty", dict(TW_APP_DATA=""),
             'Error: "TW_APP_DATA must specify an isolated Electron backend profile"'),
            ("data unset wins over docs unset", dict(TW_APP_DATA=None, TW_APP_DOCS=None),
             'Error: "TW_APP_DATA must specify an isolated Electron backend profile"'),
            ("data relative", dict(TW_APP_DATA="relative-data"), 'Error: "TW_APP_DATA must be an absolute directory"'),
            ("data below a file", dict(TW_APP_DATA=os.path.join(blocker, "data")),
             "Error: Os { code: 20, kind: NotADirectory"),
            ("data is a file", dict(TW_APP_DATA=blocker), "Error: Os { code: "),
            ("bundle unset", dict(TW_APP_CLIENT_BUNDLE=None),
             'Error: Custom { kind: Other, error: "TW_APP_CLIENT_BUNDLE must be configured before startup" }'),
            ("docs empty", dict(TW_APP_DOCS=""),
             'Error: Custom { kind: Other, error: "TW_APP_DOCS must be configured before startup" }'),
            ("docs and assets unset", dict(TW_APP_DOCS=None, TW_APP_ASSETS=None),
             'Error: Custom { kind: Other, error: "TW_APP_DOCS must be configured before startup" }'),
            ("assets unset", dict(TW_APP_ASSETS=None),
             'Error: Custom { kind: Other, error: "TW_APP_ASSETS must be configured before startup" }'),
            ("bundle without base_fs", dict(TW_APP_CLIENT_BUNDLE=os.path.join(DEMO, "docs")),
             "Error: Custom { kind: Other, error: \"Cannot resolve client UI at "),
            ("assets folder without assets", dict(TW_APP_ASSETS=os.path.join(DEMO, "docs")),
             "Cannot load asset semantic-search.js: No such file or directory (os error 2)"),
        ]
        cwd = os.getcwd()
        os.chdir(self.tmp)  # a relative TW_APP_DATA would land here
        try:
            for name, changes, message in cases:
                with self.subTest(name):
                    status, stdout, stderr = run_backend(self.env_with(**changes), b'{"type":"shutdown"}\n')
                    self.assertEqual(status, 1, stderr)
                    self.assertEqual(stdout, b"", "nothing on standard output at start-up")
                    self.assertIn(message, stderr)
                    self.assertEqual(sum(1 for line in stderr.splitlines() if line.startswith("Error: ")), 1, stderr)
        finally:
            os.chdir(cwd)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "relative-data")), "a relative data folder is never created")

    def test_data_directory_is_created_with_its_parents(self):
        self.env["TW_APP_DATA"] = os.path.join(self.tmp, "a", "b", "data")
        status, stdout, stderr = run_backend(self.env)
        self.assertEqual((status, stdout), (0, b""), stderr)
        self.assertTrue(os.path.isdir(self.env["TW_APP_DATA"]))


class PipeSession(BackendTest):
    def test_malformed_lines_are_reported_and_skipped(self):
        stdin = b"".join([
            b"\n",
            b"\r\n",
            b'{"type":"open","request":1,"id":"a","token":"t","port":70000}\n',
            b'{"type":"open","request":"5","id":"a","token":"t","port":1}\n',
            b'{"type":"launch","request":2}\n',
            b'{"type":"restore_spaces","request":3,"request":4}\n',
            b'{"type":"restore_spaces","request":5}\r\n',
        ])
        status, stdout, stderr = run_backend(self.env, stdin)
        self.assertEqual(status, 0, stderr)
        invalid = [line for line in stderr.splitlines() if line.startswith("Invalid pipe message: ")]
        self.assertEqual(len(invalid), 6, stderr)
        self.assertIn("expected u16", invalid[2])
        self.assertIn("unknown variant `launch`", invalid[4])
        self.assertIn("duplicate field `request`", invalid[5])
        self.assertEqual([m["request"] for m in lines(stdout)], [5], "only the well-formed line is answered")

    def test_every_command_gets_one_reply_in_order(self):
        backend = tw_shell.Backend(BACKEND, self.env, stderr=subprocess.PIPE)
        commands = [
            {"type": "open", "request": 10, "id": "a", "token": "x" * 32, "port": 0},
            {"type": "resolve_space", "request": 11, "folder": self.tmp},
            {"type": "restore_spaces", "request": 12},
            {"type": "dashboard", "request": 13, "command": "get_running_spaces"},
            {"type": "dashboard", "request": 14, "command": "list_spaces", "args": {}},
            {"type": "mutation_scope", "request": 15, "command": "delete_space", "args": {"id": "a"}},
            {"type": "suspend", "request": 16, "ids": ["a", "b"]},
            {"type": "suspend", "request": 17},
            {"type": "dashboard", "request": 18, "command": "begin_browser_auth", "args": {}},
        ]
        replies = {}
        for command in commands:
            reply, skipped = backend.request(command, timeout=TIMEOUT)
            self.assertEqual(skipped, [])
            replies[command["request"]] = reply
        self.assertEqual(replies[13], {"type": "reply", "request": 13, "result": []})
        self.assertEqual(replies[15], {"type": "reply", "request": 15, "result": []})
        self.assertEqual(replies[16], {"type": "reply", "request": 16, "result": None})
        self.assertEqual(replies[10], {"type": "reply", "request": 10, "error": "Space not found"})
        for request in (18,):
            self.assertEqual(list(replies[request]), ["type", "request", "error"])
            self.assertTrue(replies[request]["error"].startswith("Invalid url: "), replies[request])
        for request in (11, 12, 14):
            self.assertEqual(list(replies[request]), ["type", "request", "result"])
        self.assertEqual(backend.shutdown(TIMEOUT), 0)
        for raw in backend.raw_lines:
            self.assertTrue(raw.startswith(b'{"type":') and raw.endswith(b"}\n") and raw.count(b"\n") == 1, raw)

    def test_result_for_an_unknown_request_is_ignored(self):
        stdin = (b'{"type":"result","request":42,"result":{"x":1}}\n'
                 b'{"type":"result","request":43,"error":"no window"}\n'
                 b'{"type":"result","request":44}\n'
                 b'{"type":"suspend","request":1}\n')
        status, stdout, stderr = run_backend(self.env, stdin)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(lines(stdout), [{"type": "reply", "request": 1, "result": None}])
        self.assertNotIn("Invalid pipe message", stderr)


class Endings(BackendTest):
    def test_end_of_input_and_shutdown_end_with_status_0(self):
        cases = [
            ("no input at all", b"", []),
            ("end of input after a command", b'{"type":"suspend","request":1}\n', [1]),
            ("last line without a line feed", b'{"type":"suspend","request":1}', [1]),
            ("shutdown", b'{"type":"suspend","request":1}\n{"type":"shutdown"}\n', [1]),
            ("shutdown with a request is not answered and later lines are not read",
             b'{"type":"shutdown","request":9}\n{"type":"suspend","request":2}\n\xff\n', []),
        ]
        for name, stdin, answered in cases:
            with self.subTest(name):
                status, stdout, stderr = run_backend(self.env, stdin)
                self.assertEqual(status, 0, stderr)
                self.assertEqual([m["request"] for m in lines(stdout)], answered)

    def test_shutdown_with_input_left_open_ends_the_process(self):
        backend = tw_shell.Backend(BACKEND, self.env, stderr=subprocess.PIPE)
        backend.send({"type": "shutdown"})
        self.assertEqual(backend.wait(TIMEOUT), 0)

    def test_invalid_utf8_ends_with_status_1_at_once(self):
        stdin = b'{"type":"suspend","request":1}\n{"type":"suspend","request":"\xc3\x28"}\n{"type":"suspend","request":2}\n'
        status, stdout, stderr = run_backend(self.env, stdin)
        self.assertEqual(status, 1)
        self.assertIn('Error: Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" }', stderr)
        self.assertNotIn(2, [m["request"] for m in lines(stdout)])

    def test_closed_output_does_not_stop_the_backend(self):
        process = subprocess.Popen([BACKEND], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=self.env)
        process.stdout.close()  # the shell stops reading; replies now fail to write
        process.stdout = None
        try:
            out, err = process.communicate(b'{"type":"suspend","request":1}\n{"type":"suspend","request":2}\n',
                                           timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            raise
        self.assertEqual(process.returncode, 0, err)


class Shell(BackendTest):
    def test_tw_shell_runs_commands_and_ends_cleanly(self):
        done = subprocess.run(
            [sys.executable, os.path.join(SOURCE, "tools", "tw-shell", "tw_shell.py"),
             "--backend", BACKEND, "--resources", DEMO, "--data", self.data,
             "restore_spaces", '{"type":"dashboard","command":"get_running_spaces"}'],
            capture_output=True, timeout=TIMEOUT, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stderr)
        out = done.stdout.decode("utf-8")
        self.assertIn('< {"type":"reply","request":2,"result":[]}', out)
        self.assertIn('> {"type":"shutdown"}', out)
        self.assertIn("exited with status 0", done.stderr.decode("utf-8"))


if __name__ == "__main__":
    unittest.main()
