"""Shared pieces of the MongoDB wire contract tests.

Each test starts a MockupDB server on 127.0.0.1 that answers the driver's
handshake by itself and queues every other request, runs mongo_wire_driver
against it in a thread, scripts the replies, and checks the one line the
driver prints ("OK <json>" or "ERR <message>").
"""

import datetime
import json
import os
import socket
import subprocess
import sys
import threading
import unittest
from collections import OrderedDict

from bson.int64 import Int64
from bson.objectid import ObjectId
from mockupdb import MockupDB

DATABASE = "testdb"

# Wire version 13 (MongoDB 5.0): OP_MSG, arrayFilters and the hello command.
# No logicalSessionTimeoutMinutes, so the driver adds no session ids.
HELLO = OrderedDict([
    ("ismaster", True),
    ("isWritablePrimary", True),
    ("helloOk", True),
    ("minWireVersion", 0),
    ("maxWireVersion", 13),
    ("maxBsonObjectSize", 16 * 1024 * 1024),
    ("maxMessageSizeBytes", 48000000),
    ("maxWriteBatchSize", 100000),
])

# Short time-outs keep a missing reply from stalling the suite.
URI_OPTIONS = "serverSelectionTimeoutMS=3000&connectTimeoutMS=3000&socketTimeoutMS=4000"

DRIVER_TIMEOUT = 30  # seconds; a bound on a hung driver, never an assertion on speed
RECEIVE_TIMEOUT = 10


class AnyDate:
    """Matches any BSON date-time; remembers what it saw."""

    def __init__(self):
        self.value = None

    def __repr__(self):
        return "AnyDate()"


class AnyObjectId:
    def __repr__(self):
        return "AnyObjectId()"


class Capture:
    """Matches any value of the given type and keeps it for later checks."""

    def __init__(self, kind=str):
        self.kind = kind
        self.value = None

    def __repr__(self):
        return "Capture(%s)" % self.kind.__name__


def _type_name(v):
    if isinstance(v, bool):
        return "bool"
    if isinstance(v, Int64):
        return "int64"
    if isinstance(v, int):
        return "int32"
    if isinstance(v, float):
        return "double"
    if isinstance(v, datetime.datetime):
        return "date"
    return type(v).__name__


def assert_doc(test, actual, expected, path="$"):
    """Exact comparison: same keys in the same order, same BSON types."""
    if isinstance(expected, AnyDate):
        test.assertIsInstance(actual, datetime.datetime, "%s: expected a date-time, got %r" % (path, actual))
        expected.value = actual
        return
    if isinstance(expected, AnyObjectId):
        test.assertIsInstance(actual, ObjectId, "%s: expected an ObjectId, got %r" % (path, actual))
        return
    if isinstance(expected, Capture):
        test.assertIsInstance(actual, expected.kind, "%s: expected %s, got %r" % (path, expected.kind, actual))
        expected.value = actual
        return
    if isinstance(expected, dict):
        test.assertIsInstance(actual, dict, "%s: expected a document, got %r" % (path, actual))
        test.assertEqual(list(actual.keys()), list(expected.keys()), "%s: keys differ" % path)
        for key, value in expected.items():
            assert_doc(test, actual[key], value, "%s.%s" % (path, key))
        return
    if isinstance(expected, list):
        test.assertIsInstance(actual, list, "%s: expected an array, got %r" % (path, actual))
        test.assertEqual(len(actual), len(expected), "%s: lengths differ: %r" % (path, actual))
        for i, (a, e) in enumerate(zip(actual, expected)):
            assert_doc(test, a, e, "%s[%d]" % (path, i))
        return
    test.assertEqual(_type_name(actual), _type_name(expected), "%s: types differ (%r vs %r)" % (path, actual, expected))
    test.assertEqual(actual, expected, "%s: values differ" % path)


def cursor_reply(collection, docs, cursor_id=0, batch="firstBatch"):
    return OrderedDict([
        ("cursor", OrderedDict([
            ("id", Int64(cursor_id)),
            ("ns", "%s.%s" % (DATABASE, collection)),
            (batch, list(docs)),
        ])),
        ("ok", 1),
    ])


def fam_reply(doc):
    """A findAndModify answer: the matched document, or None for no match."""
    return OrderedDict([
        ("lastErrorObject", OrderedDict([("n", 1 if doc else 0), ("updatedExisting", bool(doc))])),
        ("value", doc),
        ("ok", 1),
    ])


def ms(dt):
    """A naive UTC datetime as whole milliseconds since the epoch."""
    return int((dt - datetime.datetime(1970, 1, 1)).total_seconds() * 1000 + 0.5)


def rfc3339_to_ms_truncated(text):
    """Whole milliseconds (truncated) of an RFC 3339 UTC time with up to 9 digits."""
    assert text.endswith("Z"), text
    base, _, frac = text[:-1].partition(".")
    dt = datetime.datetime.strptime(base, "%Y-%m-%dT%H:%M:%S")
    whole = int((dt - datetime.datetime(1970, 1, 1)).total_seconds()) * 1000
    return whole + int((frac + "000")[:3]) if frac else whole


class DriverRun:
    """The driver running in a thread; result() gives its stdout line."""

    def __init__(self, args):
        self._args = args
        self._proc = None
        self._error = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        try:
            self._proc = subprocess.run(self._args, capture_output=True, text=True, timeout=DRIVER_TIMEOUT)
        except Exception as e:  # noqa: BLE001 - reported by result()
            self._error = e

    def result(self):
        self._thread.join(DRIVER_TIMEOUT + 5)
        if self._thread.is_alive():
            raise AssertionError("driver did not finish")
        if self._error:
            raise AssertionError("driver failed to run: %r" % self._error)
        if self._proc.returncode != 0:
            raise AssertionError("driver exited %d: %s" % (self._proc.returncode, self._proc.stderr))
        lines = self._proc.stdout.splitlines()
        if len(lines) != 1:
            raise AssertionError("expected one output line, got %r (stderr %r)" % (self._proc.stdout,
                                                                                    self._proc.stderr))
        return lines[0]

    @property
    def stderr(self):
        self.result()
        return self._proc.stderr

    def ok(self):
        line = self.result()
        if not line.startswith("OK "):
            raise AssertionError("expected success, got %r" % line)
        return json.loads(line[3:])


def driver_path():
    path = os.environ.get("MONGO_WIRE_DRIVER")
    if not path:
        sys.exit("MONGO_WIRE_DRIVER must name the mongo_wire_driver binary")
    return path


class WireTestCase(unittest.TestCase):
    # Commands the server answers by itself besides the handshake.
    AUTO_COMMANDS = ("ping", "endsessions", "killcursors")
    # The handshake reply; a test class may stand for another kind of server.
    HELLO = HELLO

    def setUp(self):
        self.server = MockupDB(request_timeout=RECEIVE_TIMEOUT)
        # Loopback only (the library's default host name may resolve elsewhere).
        self.server._address = ("127.0.0.1", None)
        auto = set(self.AUTO_COMMANDS)

        def handshake(request):
            name = (request.command_name or "").lower()
            if name in ("ismaster", "hello"):
                return request.replies(self.HELLO)
            if name in auto:
                return request.replies()
            return False

        self.server.autoresponds(handshake)
        self.port = self.server.run()
        self.uri = "mongodb://127.0.0.1:%d/?%s" % (self.port, URI_OPTIONS)

    def tearDown(self):
        # The library's accept loop polls once a second; a connection made
        # after the stop flag is set wakes it so that stop() returns at once.
        self.server._stopped = True
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
        except OSError:
            pass
        self.server.stop()

    def start(self, operation, *args, uri=None):
        return DriverRun([driver_path(), uri or self.uri, DATABASE, operation] + [str(a) for a in args])

    def receive(self, command, collection):
        """The next queued request, checked to be `command` on `collection`."""
        request = self.server.receives(timeout=RECEIVE_TIMEOUT)
        self.assertEqual(request.command_name, command, "unexpected request %r" % request)
        body = OrderedDict(request.doc)
        self.assertEqual(body.pop("$db", None), DATABASE)
        self.assertEqual(body[command], collection)
        return request, body

    def expect_event(self, task_id, kind, todo_id=None, agent=None, old=None, new=None, origin="tool"):
        """The history event that a successful write inserts after its change;
        answered as written. Gives the inserted document."""
        request, body = self.receive("insert", "task_events")
        doc = OrderedDict([("_id", AnyObjectId()), ("at", AnyDate()), ("taskId", task_id)])
        for key, value in (("todoId", todo_id), ("agentName", agent)):
            if value:
                doc[key] = value
        doc["kind"] = kind
        for key, value in (("oldValue", old), ("newValue", new)):
            if value:
                doc[key] = value
        doc["origin"] = origin
        self.assertDoc(body, OrderedDict([("insert", "task_events"), ("ordered", True), ("documents", [doc])]))
        request.replies(n=1)
        return body["documents"][0]

    def assertNoMoreRequests(self):
        """Call after the driver has finished: nothing else reached the server."""
        try:
            request = self.server.receives(timeout=0.1)
        except AssertionError:
            return
        self.fail("unexpected request %r" % request)

    def assertDoc(self, actual, expected):
        assert_doc(self, actual, expected)

    def assertError(self, run, message):
        self.assertEqual(run.result(), "ERR " + message)

    def assertErrorPrefix(self, run, prefix):
        """For driver-made causes (network failures): the prefix and some cause."""
        line = run.result()
        self.assertTrue(line.startswith("ERR " + prefix + ": "), line)
        self.assertGreater(len(line), len("ERR " + prefix + ": "), line)
        return line[len("ERR "):]


def main():
    driver_path()
    unittest.main(verbosity=2)
