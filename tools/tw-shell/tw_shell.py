#!/usr/bin/env python3
"""A stand-in for the desktop shell: starts desktop-backend and talks to it
over its pipe, one JSON object per line.

    tw-shell [options] [COMMAND ...]

Each COMMAND is a JSON object ('{"type":"restore_spaces"}'), a bare type
name ('restore_spaces'), or one of the shortcuts 'dashboard NAME [ARGS]' and
'mutation_scope NAME [ARGS]' (ARGS a JSON value) and 'resolve_space PATH'
(a folder); a command without "request" gets the next number.
Without commands (and without --open, --open-help), JSON lines are read from
standard input (type one per line, end with Ctrl-D). Every message of the
backend is printed as it arrives ("reply", "event", "new_window", "eval"); an
"eval" is answered with the error "no window", since there is no window to run
it in. At the end the shell sends "shutdown" and reports the backend's exit
status, which is also its own.

--open FOLDER (repeatable) registers the folder as a space in the backend's
registry when it is not registered yet and opens it on a free port with a new
random token; --open-help opens the built-in Help space. For each opened space
the shell prints its URL and a curl line that reads its index page. With
--serve it then keeps the spaces served until Ctrl-C (or SIGTERM), suspends
them and shuts the backend down.

The backend gets TW_APP_DATA (--data, default a new folder below /tmp) and
TW_APP_CLIENT_BUNDLE, TW_APP_DOCS, TW_APP_ASSETS below --resources (default:
the repository's examples/demo). Its log lines (standard error) pass through.

The class Backend is also used by the end-to-end tests.
"""

import argparse
import json
import os
import queue
import secrets
import signal
import subprocess
import sys
import tempfile
import threading
import uuid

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


HELP_SPACE_ID = "builtin-help"


def registry_path(data_dir):
    """The backend's registry file: it keeps it below TW_APP_DATA."""
    return os.path.join(data_dir, "tarnwick", "config.json")


def register_space(data_dir, name, folder, space_id=None):
    """Registers a folder space the way the backend's registry stores it and
    returns its id; a folder already registered (same path text) keeps its
    entry. The file is replaced atomically (a 0600 temporary sibling renamed
    over it) in a 0700 folder, as the backend writes it. Only for a backend
    that is not writing its registry at the same time."""
    path = registry_path(data_dir)
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    registry = {"spaces": []}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            registry = json.load(f)
    for entry in registry["spaces"]:
        if entry.get("folderPath") == folder and (space_id is None or entry["id"] == space_id):
            return entry["id"]
    space_id = space_id or str(uuid.uuid4())
    registry["spaces"].append({
        "id": space_id, "name": name, "folderPath": folder,
        "auth": {"method": ""}, "env": {}, "lastOpened": 0,
    })
    temporary = "%s.tmp.%d" % (path, os.getpid())
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(registry, f, indent=2)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temporary, path)
    return space_id


def new_token():
    """A bearer token for a space: 64 hexadecimal digits from the OS's random source."""
    return secrets.token_hex(32)


def no_window(message):
    """The default answer to an "eval": there is no window to run it in."""
    return {"error": "no window"}


def default_backend():
    """The backend binary: $TW_BUILD_DIR's, else the release build's."""
    build = os.environ.get("TW_BUILD_DIR") or os.path.join(REPO, "build", "release")
    return os.path.join(build, "desktop-backend", "desktop-backend")


class Backend:
    """One running backend process and its pipe.

    A reader thread collects every line of the backend's standard output.
    Every "eval" message is passed to `on_eval` on the reader thread, before
    the message is handed on: a dict it returns ({"result": value} or
    {"error": text}) is sent back as the "result" of that evaluation, None
    leaves it unanswered. The default answers the error "no window".
    `on_message`, when given, is called with every message on the reader
    thread. The backend runs in a session of its own, so a Ctrl-C at the
    terminal reaches the shell alone, which then ends the backend in order.
    `user`, when given, is a user id the backend runs as (with the same group
    id and no other groups); only root can give one.
    """

    def __init__(self, binary, env, stderr=None, on_message=None, on_eval=no_window, user=None):
        identity = {} if user is None else {"user": user, "group": user, "extra_groups": []}
        self.process = subprocess.Popen(
            [binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, env=env,
            start_new_session=True, **identity)
        self._on_eval = on_eval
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
            if message.get("type") == "eval" and self._on_eval is not None:
                answer = self._on_eval(message)
                if answer is not None:
                    self.send(dict({"type": "result", "request": message.get("request")}, **answer))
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

    def open_space(self, space_id, token=None, port=0, timeout=30):
        """Opens a registered space; returns (reply, token)."""
        token = token or new_token()
        reply, _ = self.request({"type": "open", "id": space_id, "token": token, "port": port}, timeout)
        return reply, token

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


def print_space(reply, name, token, page="index.md"):
    """The URL of an opened space and a curl line that reads one of its pages."""
    if "error" in reply:
        print("tw-shell: could not open %s: %s" % (name, reply["error"]), flush=True)
        return
    url = "http://127.0.0.1:%d" % reply["result"]["port"]
    print("tw-shell: %s (%s) is served at %s/" % (name, reply["result"]["folder"], url), flush=True)
    print("  curl -H 'Authorization: Bearer %s' %s/.fs/%s" % (token, url, page), flush=True)


def wait_for_interrupt(backend):
    """Returns on Ctrl-C or SIGTERM, or when the backend's output ends."""
    def interrupted(signum, frame):
        raise KeyboardInterrupt
    previous = signal.signal(signal.SIGTERM, interrupted)
    try:
        while backend.process.poll() is None:
            try:
                backend.process.wait(timeout=0.5)
            except subprocess.TimeoutExpired:
                pass
    except KeyboardInterrupt:
        print("", flush=True)
    finally:
        signal.signal(signal.SIGTERM, previous)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Start desktop-backend and talk to it like the desktop shell.")
    parser.add_argument("commands", nargs="*", help="JSON commands or bare type names")
    parser.add_argument("--backend", default=default_backend(), help="path of desktop-backend")
    parser.add_argument("--data", help="TW_APP_DATA (default: a new folder below /tmp)")
    parser.add_argument("--resources", default=DEFAULT_RESOURCES,
                        help="folder with client-bundle/, docs/ and assets/ (default: examples/demo)")
    parser.add_argument("--timeout", type=float, default=30, help="seconds to wait for each reply")
    parser.add_argument("--open", action="append", default=[], metavar="FOLDER",
                        help="register (if needed) and open this folder as a space; repeatable")
    parser.add_argument("--open-help", action="store_true", help="open the built-in Help space")
    parser.add_argument("--serve", action="store_true",
                        help="keep the opened spaces served until Ctrl-C, then suspend and shut down")
    args = parser.parse_args(argv)

    data = args.data or tempfile.mkdtemp(prefix="tw-shell-")
    print("tw-shell: backend %s, data %s" % (args.backend, data), file=sys.stderr)
    # Registered before the backend starts, so the registry has one writer at a time.
    folders = [(os.path.abspath(folder), register_space(data, os.path.basename(os.path.abspath(folder)),
                                                        os.path.abspath(folder)))
               for folder in args.open]

    def show(message):
        print("< " + json.dumps(message, separators=(",", ":")), flush=True)

    backend = Backend(args.backend, backend_env(data, args.resources), on_message=show)

    def run(message):
        message = backend.numbered(message)
        print("> " + json.dumps(message, separators=(",", ":")), flush=True)
        if not backend.send(message):
            return None
        if message.get("type") in ("shutdown", "result"):
            return {} if message.get("type") != "shutdown" else None
        while True:
            try:
                got = backend.next_message(args.timeout)
            except queue.Empty:
                print("tw-shell: no reply to request %s within %s s" % (message["request"], args.timeout),
                      file=sys.stderr)
                return {}
            if got is None:
                return None
            if got.get("type") == "reply" and got.get("request") == message["request"]:
                return got

    opened = False
    try:
        to_open = [(os.path.basename(folder), space_id) for folder, space_id in folders]
        if args.open_help:
            to_open.append(("Help", HELP_SPACE_ID))
        for name, space_id in to_open:
            token = new_token()
            reply = run({"type": "open", "id": space_id, "token": token, "port": 0})
            if reply is None:
                break
            if reply:
                print_space(reply, name, token)
                opened = opened or "result" in reply

        sources = args.commands if args.commands or to_open else sys.stdin
        for text in sources:
            try:
                message = parse_command(text)
            except ValueError as error:
                print("tw-shell: not JSON: %s" % error, file=sys.stderr)
                continue
            if message is not None and run(message) is None:
                break

        if args.serve and backend.process.poll() is None:
            print("tw-shell: serving; press Ctrl-C to suspend the spaces and end", flush=True)
            wait_for_interrupt(backend)
        if opened and backend.process.poll() is None:
            run({"type": "suspend"})
    except KeyboardInterrupt:
        if opened and backend.process.poll() is None:
            run({"type": "suspend"})

    print("> {\"type\":\"shutdown\"}", flush=True)
    status = backend.shutdown()
    print("tw-shell: backend exited with status %d" % status, file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
