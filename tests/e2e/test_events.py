"""/.events as a browser client reads it from tw-serve-space: the stream opens
with ": open", a page saved by another client arrives as a "change" event
attributed to that client, a file written by another program arrives as an
"external" change, and the stream ends when the server is stopped with
SIGTERM."""

import http.client
import json
import os
import signal
import tempfile
import unittest

import serve_space
from http_request import request

TOKEN = "events-e2e-token-0123456789abcdef0123456789"
NO_HANG = 20  # seconds


class Server(serve_space.ServeSpace):
    def __init__(self, folder, env=None):
        super().__init__(folder, "--token", TOKEN, env=env)

    def connect(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=NO_HANG)

    def put(self, name, body, headers=None):
        resp, _ = request(self.port, "PUT", "/.fs/" + name, body, headers, TOKEN, NO_HANG)
        return resp.status


class EventStream:
    """One open /.events response, read item by item as it arrives."""

    def __init__(self, server):
        self.conn = server.connect()
        self.conn.request("GET", "/.events", headers={"Authorization": "Bearer " + TOKEN})
        self.resp = self.conn.getresponse()

    def item(self):
        """The next item as a list of lines; None at the end of the stream."""
        lines = []
        while True:
            line = self.resp.readline()
            if not line:
                return None
            line = line.decode("utf-8").rstrip("\n")
            if line == "":
                if lines:
                    return lines
                continue
            lines.append(line)

    def event_for(self, name):
        """The next file event naming `name`, skipping other items."""
        while True:
            item = self.item()
            if item is None:
                raise AssertionError("stream ended before an event for %s" % name)
            data = [line[len("data: "):] for line in item if line.startswith("data: ")]
            if len(item) == 1 and data:
                event = json.loads(data[0])
                if event["name"] == name:
                    return event

    def close(self):
        self.conn.close()


class EventsTest(unittest.TestCase):
    env = {}

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = os.path.realpath(self.tmp.name)
        self.server = Server(self.folder, self.env)
        self.stream = None

    def tearDown(self):
        if self.stream:
            self.stream.close()
        self.server.stop()
        self.tmp.cleanup()

    def open_stream(self):
        self.stream = EventStream(self.server)
        self.assertEqual(self.stream.resp.status, 200)
        self.assertEqual(self.stream.resp.getheader("Content-Type"), "text/event-stream")
        self.assertEqual(self.stream.resp.getheader("Cache-Control"), "no-cache")
        self.assertEqual(self.stream.item(), [": open"])
        return self.stream

    def test_write_by_another_client_arrives_attributed_to_it(self):
        stream = self.open_stream()
        status = self.server.put("notes/page.md", b"# Page\n",
                                 {"X-Client-Id": "other-window", "X-Source": "editor"})
        self.assertIn(status, (200, 201, 204))
        event = stream.event_for("notes/page.md")
        self.assertEqual(event["action"], "change")
        self.assertEqual(event["origin"], {"kind": "user", "clientId": "other-window", "source": "editor"})
        self.assertEqual(event["revision"]["algorithm"], "sha256")
        self.assertEqual(event["revision"]["size"], 7)
        self.assertEqual(list(event), ["name", "action", "lastModified", "revision", "origin"])

    def test_external_write_and_delete_arrive(self):
        stream = self.open_stream()
        path = os.path.join(self.folder, "outside.md")
        with open(path, "w") as f:
            f.write("written by another program\n")
        event = stream.event_for("outside.md")
        self.assertEqual(event["action"], "change")
        self.assertEqual(event["origin"], {"kind": "external"})

        os.remove(path)
        event = stream.event_for("outside.md")
        self.assertEqual(event, {"name": "outside.md", "action": "delete", "lastModified": 0})

    def test_stream_ends_when_the_server_is_stopped(self):
        stream = self.open_stream()
        self.server.proc.send_signal(signal.SIGTERM)
        self.assertIsNone(stream.item())
        self.assertEqual(self.server.stop(), 0)


class PollingEventsTest(EventsTest):
    """The same through the polling scanner (TW_FS_WATCH=poll)."""
    env = {"TW_FS_WATCH": "poll", "TW_FS_POLL_INTERVAL": "1"}


if __name__ == "__main__":
    unittest.main()
