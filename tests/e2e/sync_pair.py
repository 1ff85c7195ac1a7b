"""A folder pair for the tw-sync-once end-to-end tests: a local folder, a
remote one served by tw-serve-space on loopback, and a state folder, all in
one temporary directory that goes with the test."""

import os
import tempfile

from serve_space import ServeSpace


def sync_once_binary():
    return os.path.join(os.environ["TW_BUILD_DIR"], "tools", "tw-sync-once")


class SyncPair:
    """A unittest.TestCase mixin: `local`, `remote` and `state` folders (the
    first two made), `server` serving `remote`; both end after the test."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.local = os.path.join(tmp.name, "local")
        self.remote = os.path.join(tmp.name, "remote")
        self.state = os.path.join(tmp.name, "state")
        os.makedirs(self.local)
        os.makedirs(self.remote)
        self.server = ServeSpace(self.remote)
        self.addCleanup(self.server.stop)

    def sync_command(self, state=True):
        """tw-sync-once between the pair, keeping its state in `state`
        unless told not to."""
        command = [sync_once_binary(), self.local, "http://127.0.0.1:%d" % self.server.port]
        return command + ["--state", self.state] if state else command
