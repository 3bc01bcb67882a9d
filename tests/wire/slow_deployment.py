"""A MockupDB deployment that answers slowly, and the real server driven
over stdio against it: how many tool calls reach the database at once.

Used by the wire test test_server_concurrency.py (which holds every answer
until the calls it expects are all waiting) and by the benchmark
bench/mongo_concurrency.py (which answers each request a fixed time after it
arrived, like a distant cluster). Everything is on 127.0.0.1 and every wait
is bounded.
"""

import heapq
import json
import os
import queue
import socket
import subprocess
import threading
import time
from collections import OrderedDict

from bson.int64 import Int64
from mockupdb import MockupDB

from wire_support import DATABASE, HELLO

START_TIMEOUT = 30.0  # seconds; bounds on a hung server, never speed assertions
CALL_TIMEOUT = 60.0


def _reply_for(request):
    """What a healthy, empty deployment answers."""
    name = (request.command_name or "").lower()
    if name == "find":
        coll = request.doc.get("find")
        return OrderedDict([("cursor", OrderedDict([("id", Int64(0)), ("ns", "%s.%s" % (DATABASE, coll)),
                                                    ("firstBatch", [])])), ("ok", 1)])
    if name == "aggregate":
        coll = request.doc.get("aggregate")
        return OrderedDict([("cursor", OrderedDict([("id", Int64(0)), ("ns", "%s.%s" % (DATABASE, coll)),
                                                    ("firstBatch", [])])), ("ok", 1)])
    return OrderedDict([("ok", 1)])


class SlowDeployment:
    """Answers the handshake at once and everything else on a thread of its
    own: at once until `measure()` is called, then either `delay` seconds
    after each request arrived, or (with `hold_for`) only once that many
    requests wait together, all at the same moment."""

    def __init__(self, delay=0.0, hold_for=None, hold_limit=20.0):
        self.delay = delay
        self.hold_for = hold_for
        # Requests held this long without the expected company are answered
        # after all (and from then on every request at once), so a server that
        # never sends that many together fails the test instead of hanging it.
        self.hold_limit = hold_limit
        self.max_waiting = 0
        self.answered_while_measuring = 0
        self._measuring = threading.Event()
        self._stop = threading.Event()
        self._server = MockupDB(request_timeout=CALL_TIMEOUT)
        self._server._address = ("127.0.0.1", None)

        def handshake(request):
            name = (request.command_name or "").lower()
            if name in ("ismaster", "hello"):
                return request.replies(HELLO)
            if name in ("ping", "endsessions", "killcursors"):
                return request.replies()
            return False

        self._server.autoresponds(handshake)
        self.port = self._server.run()
        self.uri = "mongodb://127.0.0.1:%d/?serverSelectionTimeoutMS=5000&socketTimeoutMS=30000" % self.port
        self._thread = threading.Thread(target=self._answer, daemon=True)
        self._thread.start()

    def measure(self):
        self._measuring.set()

    def _answer(self):
        due = []  # (time, sequence, request) for delayed answers
        held = []
        held_since = None
        seq = 0
        q = self._server._request_q
        while not self._stop.is_set():
            timeout = 0.05
            if due:
                timeout = max(0.0, min(timeout, due[0][0] - time.monotonic()))
            try:
                request = q.get(timeout=timeout)
            except queue.Empty:
                request = None
            now = time.monotonic()
            if request is not None:
                if not self._measuring.is_set():
                    request.replies(_reply_for(request))
                elif self.hold_for is not None:
                    if not held:
                        held_since = now
                    held.append(request)
                    self.max_waiting = max(self.max_waiting, len(held))
                    if len(held) >= self.hold_for:
                        for r in held:
                            r.replies(_reply_for(r))
                        self.answered_while_measuring += len(held)
                        held = []
                else:
                    seq += 1
                    heapq.heappush(due, (now + self.delay, seq, request))
                    self.max_waiting = max(self.max_waiting, len(due))
            if held and now - held_since > self.hold_limit:
                for r in held:
                    r.replies(_reply_for(r))
                held = []
                self.hold_for = None
                self.delay = 0.0
            while due and due[0][0] <= time.monotonic():
                _, _, r = heapq.heappop(due)
                r.replies(_reply_for(r))
                self.answered_while_measuring += 1
        for r in held:
            r.replies(_reply_for(r))

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        # The library's accept loop polls once a second; a connection made
        # after the stop flag is set wakes it so that stop() returns at once.
        self._server._stopped = True
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
        except OSError:
            pass
        self._server.stop()


def _server_env(uri):
    env = {k: v for k, v in os.environ.items()
           if k not in ("MONGODB_URI", "MONGODB_DATABASE", "TRANSPORT_MODE", "MCP_PORT", "COORDINATOR_DATA_DIR")}
    env.update({"MONGODB_URI": uri, "MONGODB_DATABASE": DATABASE, "MONGOC_DISABLE_SHM": "1"})
    return env


class _Lines:
    """The server's stdout, line by line, with a time-out on each read."""

    def __init__(self, stream):
        self._q = queue.Queue()
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for line in stream:
            self._q.put(line)
        self._q.put(None)

    def next(self, timeout):
        try:
            line = self._q.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no answer from the server within %.0f s" % timeout)
        if line is None:
            raise AssertionError("the server closed its output")
        return json.loads(line)


def concurrent_calls(binary, deployment, calls, rounds=1):
    """Starts the server against `deployment`, then sends `calls` listing
    calls at once over stdio, `rounds` times over (the first round also opens
    the server's connections and starts its threads). Returns the seconds
    from the first call of the last round sent to its last answer read, and
    that round's answers."""
    proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=_server_env(deployment.uri), text=True, bufsize=1)
    try:
        out = _Lines(proc.stdout)

        def send(msg):
            proc.stdin.write(json.dumps(msg) + "\n")
            proc.stdin.flush()

        send({"jsonrpc": "2.0", "id": 0, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "slow-deployment", "version": "1"}}})
        init = out.next(START_TIMEOUT)
        assert "result" in init, init
        send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        deployment.measure()
        for r in range(rounds):
            first = r * calls + 1
            batch = "".join(json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                        "params": {"name": "coordinator_list_human_tasks", "arguments": {}}}) + "\n"
                            for i in range(first, first + calls))
            start = time.monotonic()
            proc.stdin.write(batch)
            proc.stdin.flush()
            answers = {}
            while len(answers) < calls:
                msg = out.next(CALL_TIMEOUT)
                answers[msg.get("id") - first + 1] = msg
            wall = time.monotonic() - start
        return wall, answers
    finally:
        proc.kill()
        proc.wait(10)
