"""The MongoDB backend when its server goes away mid-run, and comes back.

A scripted MockupDB peer on 127.0.0.1 plays a small MongoDB: it answers the
handshake, the ping and the index creation of start-up, keeps the documents
inserted into it and hands them back to finds. The server under test runs
over stdio with bounded client time-outs in its connection string. Then the
peer fails in one of three ways:

  stopped    the listener and every connection closed (connection refused);
  hangs up   every request answered by closing the connection;
  silent     every request read and never answered;

and every tool call in flight must come back as the error result of its tool
(the tool's and the store's prefixes, then the driver's cause), never hang
beyond the client's own time-outs, never end the process. Once the peer is
back (restarted on the same port, or answering again) calls succeed again,
and what was acknowledged before the outage is still listed.
"""

import os
import socket
import sys
import threading
import time
import unittest
from collections import OrderedDict

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "load"))

import qc_harness as h  # noqa: E402
from bson.int64 import Int64  # noqa: E402
from mockupdb import MockupDB  # noqa: E402

DATABASE = "fault_db"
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
# The client's own bounds: how long to look for a usable server, to connect,
# and to wait for one reply.
URI_OPTIONS = "serverSelectionTimeoutMS=2000&connectTimeoutMS=1000&socketTimeoutMS=2000"
# A bound on the wait for a peer that is back; a test failure past it.
RECOVERY_TIMEOUT = 60.0


class FakeMongo:
    """MockupDB scripted as a tiny MongoDB. `mode` is "up", "hangup" or
    "silent"; the documents survive stop() and restart()."""

    def __init__(self, port=None, collections=None):
        self.mode = "up"
        self.collections = collections if collections is not None else {}
        self.lock = threading.Lock()
        self.server = MockupDB(request_timeout=10)
        # Loopback only (the library's default host name may resolve elsewhere).
        self.server._address = ("127.0.0.1", port)
        self.server.autoresponds(self._handle)
        self.port = self.server.run()

    def _docs(self, name):
        return self.collections.setdefault(name, [])

    def _handle(self, request):
        mode = self.mode
        if mode == "hangup":
            return request.hangup()
        if mode == "silent":
            return True  # read, never answered
        name = (request.command_name or "").lower()
        doc = request.doc
        if name in ("ismaster", "hello"):
            return request.replies(HELLO)
        if name in ("ping", "endsessions", "killcursors", "createindexes"):
            return request.replies()
        if name == "insert":
            with self.lock:
                self._docs(doc["insert"]).extend(doc["documents"])
            return request.replies(n=len(doc["documents"]))
        if name == "find":
            with self.lock:
                docs = [d for d in self._docs(doc["find"])
                        if all(d.get(k) == v for k, v in (doc.get("filter") or {}).items())]
            return request.replies(OrderedDict([
                ("cursor", OrderedDict([("id", Int64(0)), ("ns", "%s.%s" % (DATABASE, doc["find"])),
                                        ("firstBatch", docs)])), ("ok", 1)]))
        if name == "findandmodify":
            with self.lock:
                match = [d for d in self._docs(doc["findAndModify"])
                         if d.get("taskId") == doc["query"].get("taskId")]
                if match:
                    match[0].update(doc["update"].get("$set", {}))
            return request.replies(OrderedDict([
                ("lastErrorObject", OrderedDict([("n", len(match[:1])), ("updatedExisting", bool(match))])),
                ("value", match[0] if match else None), ("ok", 1)]))
        if name == "aggregate":
            return request.replies(OrderedDict([
                ("cursor", OrderedDict([("id", Int64(0)), ("ns", "%s.%s" % (DATABASE, doc["aggregate"])),
                                        ("firstBatch", [])])), ("ok", 1)]))
        return request.command_err(code=59, errmsg="no such command: %s" % name)

    def stop(self):
        # The library's accept loop polls once a second; a connection made
        # after the stop flag is set wakes it so that stop() returns at once.
        self.server._stopped = True
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
        except OSError:
            pass
        self.server.stop()

    def restart(self):
        """A new peer on the same port with the same documents."""
        return FakeMongo(self.port, self.collections)


# (tool, arguments, prefix of its error result); {task} is a human task made
# while the peer was up, {phase} names the moment of the call.
CALLS = [
    ("coordinator_create_human_task", {"prompt": "{phase}"},
     "\u274c Error: failed to create human task: failed to insert human task: "),
    ("coordinator_list_human_tasks", {},
     "\u274c Error: failed to list human tasks: "),
    ("coordinator_update_task_status", {"taskId": "{task}", "status": "in_progress"},
     "\u274c Error: failed to update task status: failed to update task status: "),
    ("coordinator_upsert_knowledge", {"collection": "notes", "text": "{phase}"},
     "\u274c Error: failed to upsert knowledge: failed to insert knowledge entry: "),
    ("coordinator_get_popular_collections", {},
     "\u274c Error: failed to get popular collections: failed to aggregate collections: "),
]


def fill(arguments, task, phase):
    return {k: {"{task}": task, "{phase}": phase}.get(v, v) for k, v in arguments.items()}


class MongoOutage(unittest.TestCase):
    def setUp(self):
        self.figures = h.Figures("mongo_outage")
        self.peer = FakeMongo()
        self.dir = h.temp_dir("qc-faults-")
        self.logdir = self.dir.__enter__()
        self.log = h.log_path(self.logdir)
        uri = "mongodb://127.0.0.1:%d/?%s" % (self.peer.port, URI_OPTIONS)
        self.server = h.StdioServer(h.server_env(MONGODB_URI=uri, MONGODB_DATABASE=DATABASE), self.log)
        self.server.initialize()

    def tearDown(self):
        if self.server.alive():
            self.server.kill()
        self.peer.stop()
        self.dir.__exit__(None, None, None)

    def all_calls(self, task, phase):
        """Every call of CALLS at once; their replies and wait times."""
        sent = [(self.server.send_call(name, fill(args, task, phase)), time.monotonic()) for name, args, _ in CALLS]
        out = []
        for rid, at in sent:
            reply = h.tool_reply(self.server.wait(rid, timeout=h.REPLY_TIMEOUT))
            out.append((reply, time.monotonic() - at))
        return out

    def assert_outage_answers(self, task, label):
        replies = self.all_calls(task, "outage")
        for (name, _, prefix), (reply, _) in zip(CALLS, replies):
            self.assertTrue(reply.is_error, "%s: %s: %r" % (label, name, reply))
            self.assertTrue(reply.text.startswith(prefix), "%s: %s: %r" % (label, name, reply))
            self.assertGreater(len(reply.text), len(prefix), "%s: %s: no cause" % (label, name))
        self.assertTrue(self.server.alive(), h.tail(self.log))
        return max(seconds for _, seconds in replies)

    def assert_all_succeed(self, task, label):
        for (name, _, _), (reply, _) in zip(CALLS, self.all_calls(task, label)):
            self.assertFalse(reply.is_error, "%s: %s: %r" % (label, name, reply))

    def wait_for_recovery(self):
        """Calls until one succeeds; the number of failed ones before it."""
        deadline = time.monotonic() + RECOVERY_TIMEOUT
        failed = 0
        while True:
            reply = self.server.call("coordinator_create_human_task", {"prompt": "after the outage"})
            if not reply.is_error:
                return failed
            failed += 1
            self.assertLess(time.monotonic(), deadline, "no success within %.0f s of the peer's return: %r"
                            % (RECOVERY_TIMEOUT, reply))
            time.sleep(0.2)

    def run_outage(self, mode, go_down, come_back):
        task = self.server.call("coordinator_create_human_task", {"prompt": "before the outage"})
        self.assertFalse(task.is_error, task)
        task_id = task.field("Task ID")
        self.assert_all_succeed(task_id, "peer up")

        go_down()
        worst = self.assert_outage_answers(task_id, mode)
        # A second round: the client's state after the first failures (a
        # server marked unknown, connections dropped) gives the same answers.
        worst = max(worst, self.assert_outage_answers(task_id, mode + ", again"))

        t0 = time.monotonic()
        come_back()
        failed = self.wait_for_recovery()
        recovered = time.monotonic() - t0
        self.assert_all_succeed(task_id, "peer back")
        listed = self.server.call("coordinator_list_human_tasks", {})
        prompts = {t["id"]: t["prompt"] for t in listed.json_after()}
        self.assertEqual(prompts.get(task_id), "before the outage")
        # Nothing of the outage was stored: the failed calls wrote nothing.
        self.assertEqual(sorted(prompts.values()), ["after the outage", "before the outage", "peer back", "peer up"])

        self.assertEqual(self.server.close(), 0, h.tail(self.log))
        self.assertEqual(self.server.noise, [], "stdout carried more than MCP messages")
        self.figures.add("%s: slowest error result" % mode, round(worst, 2), "s")
        self.figures.add("%s: failed calls after the peer was back" % mode, failed)
        self.figures.add("%s: time to the first success after the peer was back" % mode, round(recovered, 2), "s")
        self.figures.write(merge=True)

    def test_no_shared_memory_file_and_nothing_outside_the_log_format(self):
        # The client library's counters would sit in /dev/shm/mongoc-<pid>,
        # left behind whenever the process is killed.
        pid = self.server.proc.pid
        task = self.server.call("coordinator_create_human_task", {"prompt": "counted"})
        self.assertFalse(task.is_error, task)
        self.assertFalse(os.path.exists("/dev/shm/mongoc-%d" % pid))
        self.server.kill()
        with open(self.log, encoding="utf-8", errors="replace") as f:
            for line in f:
                self.assertRegex(line, r"^\d{4}-\d\d-\d\dT[^\t]+\t[A-Z]+\t", "a line outside the log format")

    def test_peer_stopped_then_restarted_on_the_same_port(self):
        def down():
            self.peer.stop()

        def back():
            self.peer = self.peer.restart()

        self.run_outage("stopped", down, back)

    def test_peer_hanging_up_on_every_request(self):
        def down():
            self.peer.mode = "hangup"

        def back():
            self.peer.mode = "up"

        self.run_outage("hangs up", down, back)

    def test_peer_reading_requests_and_never_answering(self):
        def down():
            self.peer.mode = "silent"

        def back():
            self.peer.mode = "up"

        self.run_outage("silent", down, back)


if __name__ == "__main__":
    h.binary()
    unittest.main(argv=sys.argv[:1], verbosity=2)
