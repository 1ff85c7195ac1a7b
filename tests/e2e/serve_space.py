"""tw-serve-space for the end-to-end tests: started on a free port of
127.0.0.1, stopped with SIGTERM (and killed if it does not end in time)."""

import os
import signal
import subprocess


def binary():
    return os.path.join(os.environ["TW_BUILD_DIR"], "tools", "tw-serve-space")


class ServeSpace:
    """One tw-serve-space process serving `folder` with the given options;
    `port` is the port it listens on once the constructor returns."""

    def __init__(self, folder, *options, env=None, text=True):
        full_env = dict(os.environ)
        full_env.update(env or {})
        args = [binary(), "--folder", folder, "--port", "0", *options]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=text, env=full_env)
        line = self.proc.stdout.readline()
        if isinstance(line, bytes):
            line = line.decode()
        if not line.startswith("listening on 127.0.0.1:"):
            self.proc.kill()
            _, err = self.proc.communicate()
            raise AssertionError("tw-serve-space did not start: %r %r" % (line, err))
        self.port = int(line.strip().rsplit(":", 1)[1])

    def stop(self, timeout=60):
        """Ends the server and answers its exit status; what it wrote is
        kept in `stdout` and `stderr`."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.stdout, self.stderr = self.proc.communicate(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.stdout, self.stderr = self.proc.communicate()
        return self.proc.returncode
