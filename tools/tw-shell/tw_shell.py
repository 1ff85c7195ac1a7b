#!/usr/bin/env python3
"""A stand-in for the desktop shell: starts desktop-backend and talks to it
over its pipe, one JSON object per line.

    tw-shell [options] [COMMAND ...]

Each COMMAND is a JSON object ('{"type":"restore_spaces"}'), a bare type
name ('restore_spaces'), or one of the shortcuts 'dashboard NAME [ARGS]' and
'mutation_scope NAME [ARGS]' (ARGS a JSON value) and 'resolve_space PATH'
(a folder); a command without "request" gets the next number.
Without commands, JSON lines are read from standard input (type one per line,
end with Ctrl-D). Every message of the backend is printed as it arrives
("reply", "event", "new_window", "eval"); an "eval" is answered with the
error "no window", since there is no window to run it in. At the end the
shell sends "shutdown" and reports the backend's exit status, which is also
its own.

The backend gets TW_APP_DATA (--data, default a new folder below /tmp) and
TW_APP_CLIENT_BUNDLE, TW_APP_DOCS, TW_APP_ASSETS below --resources (default:
the repository's examples/demo). Its log lines (standard error) pass through.

The class Backend is also used by the end-to-end tests.
"""

import argparse
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_RESOURCES = os.path.join(REPO, "examples", "demo")


def backend_env(data_dir, resources=DEFAULT_RESOURCES, base=None):
    """The environment the shell gives the backend."""
    env = dict(os.environ if base is None else base)
    env["TW_APP_DATA"] = data_dir
    env["TW_APP_CLIENT_BUNDLE"] = os.path.join(resources, "client-bundle")
    env["TW_APP_DOCS"] = os.path.join(resources, "docs")
    env["TW_APP_ASSETS"] = os.path.join(resources, "assets")
    return env


def default_backend():
    """The backend binary: $TW_BUILD_DIR's, else the release build's."""
    build = os.environ.get("TW_BUILD_DIR") or os.path.join(REPO, "build", "release")
    return os.path.join(build, "desktop-backend", "desktop-backend")


class Backend:
    """One running backend process and its pipe.

    A reader thread collects every line of the backend's standard output;
    "eval" messages are answered at once with the error "no window" (the
    answer is sent before the message is handed on). `on_message`, when
    given, is called with every message on the reader thread.
    """

    def __init__(self, binary, env, stderr=None, on_message=None):
        self.process = subprocess.Popen(
            [binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, env=env)
        self.messages = queue.Queue()
        self.raw_lines = []
        self._next_request = 1
        self._write_lock = threading.Lock()
        self._on_message = on_message
        self._reader = threading.Thread(target=self._read, name="tw-shell-reader", daemon=True)
        self._reader.start()
        # With stderr=subprocess.PIPE the log lines are collected in
        # `stderr_lines`, so a talkative backend never blocks on a full pipe.
        self.stderr_lines = []
        self._stderr_reader = None
        if self.process.stderr is not None:
            self._stderr_reader = threading.Thread(target=self._read_stderr, name="tw-shell-stderr", daemon=True)
            self._stderr_reader.start()

    def _read_stderr(self):
        for raw in self.process.stderr:
            self.stderr_lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def _read(self):
        for raw in self.process.stdout:
            self.raw_lines.append(raw)
            try:
                message = json.loads(raw)
            except ValueError:
                message = {"type": "unreadable", "line": raw.decode("utf-8", "replace")}
            if message.get("type") == "eval":
                self.send({"type": "result", "request": message.get("request"), "error": "no window"})
            if self._on_message:
                self._on_message(message)
            self.messages.put(message)
        self.messages.put(None)

    def send_raw(self, data):
        """Writes bytes as they are; False once the backend closed its input."""
        with self._write_lock:
            try:
                self.process.stdin.write(data)
                self.process.stdin.flush()
                return True
            except (BrokenPipeError, ValueError):
                return False

    def send(self, message):
        return self.send_raw(json.dumps(message, separators=(",", ":")).encode("utf-8") + b"\n")

    def numbered(self, message):
        """The message with the next request number when it needs one and has none."""
        if message.get("type") not in ("shutdown", "result") and "request" not in message:
            message = dict(message, request=self._next_request)
            self._next_request += 1
        return message

    def next_message(self, timeout=30):
        """The next message, or None when the backend's output ended. Raises
        queue.Empty after `timeout` seconds without one."""
        return self.messages.get(timeout=timeout)

    def request(self, message, timeout=30):
        """Sends a command and returns its reply; other messages that arrive
        first are returned in `skipped`."""
        message = self.numbered(message)
        self.send(message)
        skipped = []
        while True:
            got = self.next_message(timeout)
            if got is None:
                raise EOFError("backend ended before replying to request %s" % message["request"])
            if got.get("type") == "reply" and got.get("request") == message["request"]:
                return got, skipped
            skipped.append(got)

    def dashboard(self, command, args=None, timeout=30):
        """Runs one dashboard command: (result, None) or (None, error text)."""
        message = {"type": "dashboard", "command": command}
        if args is not None:
            message["args"] = args
        reply, _ = self.request(message, timeout)
        return reply.get("result"), reply.get("error")

    def close_input(self):
        with self._write_lock:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass

    def wait(self, timeout=30):
        """Waits for the exit status; kills the backend after `timeout` seconds."""
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise
        finally:
            for thread, stream in ((self._reader, self.process.stdout), (self._stderr_reader, self.process.stderr)):
                if thread is not None:
                    thread.join(timeout=5)
                    if not thread.is_alive():
                        stream.close()

    def shutdown(self, timeout=30):
        self.send({"type": "shutdown"})
        self.close_input()
        return self.wait(timeout)


def parse_command(text):
    text = text.strip()
    if not text:
        return None
    if text.startswith("{"):
        return json.loads(text)
    word, _, rest = text.partition(" ")
    rest = rest.strip()
    if word in ("dashboard", "mutation_scope") and rest:
        name, _, args = rest.partition(" ")
        message = {"type": word, "command": name}
        if args.strip():
            message["args"] = json.loads(args)
        return message
    if word == "resolve_space" and rest:
        return {"type": word, "folder": rest}
    return {"type": text}


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Start desktop-backend and talk to it like the desktop shell.")
    parser.add_argument("commands", nargs="*", help="JSON commands or bare type names")
    parser.add_argument("--backend", default=default_backend(), help="path of desktop-backend")
    parser.add_argument("--data", help="TW_APP_DATA (default: a new folder below /tmp)")
    parser.add_argument("--resources", default=DEFAULT_RESOURCES,
                        help="folder with client-bundle/, docs/ and assets/ (default: examples/demo)")
    parser.add_argument("--timeout", type=float, default=30, help="seconds to wait for each reply")
    args = parser.parse_args(argv)

    data = args.data or tempfile.mkdtemp(prefix="tw-shell-")
    print("tw-shell: backend %s, data %s" % (args.backend, data), file=sys.stderr)

    def show(message):
        print("< " + json.dumps(message, separators=(",", ":")), flush=True)

    backend = Backend(args.backend, backend_env(data, args.resources), on_message=show)

    def run(message):
        message = backend.numbered(message)
        print("> " + json.dumps(message, separators=(",", ":")), flush=True)
        if not backend.send(message):
            return False
        if message.get("type") in ("shutdown", "result"):
            return message.get("type") != "shutdown"
        while True:
            try:
                got = backend.next_message(args.timeout)
            except queue.Empty:
                print("tw-shell: no reply to request %s within %s s" % (message["request"], args.timeout),
                      file=sys.stderr)
                return True
            if got is None:
                return False
            if got.get("type") == "reply" and got.get("request") == message["request"]:
                return True

    try:
        sources = args.commands if args.commands else sys.stdin
        for text in sources:
            try:
                message = parse_command(text)
            except ValueError as error:
                print("tw-shell: not JSON: %s" % error, file=sys.stderr)
                continue
            if message is not None and not run(message):
                break
    except KeyboardInterrupt:
        pass

    print("> {\"type\":\"shutdown\"}", flush=True)
    status = backend.shutdown()
    print("tw-shell: backend exited with status %d" % status, file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
