"""Drives the real server binary over stdio pipes or loopback HTTP.

Shared by the load tests (tests/load) and the fault tests (tests/faults).
Everything here is bounded: every wait has a time-out, every loop a count,
and every server process started is killed when the test ends, whatever its
outcome. Nothing here measures speed for an assertion; timings only go to
the figures (see `Figures`), which tests/load/report.py turns into a report.
"""

import atexit
import contextlib
import http.client
import json
import os
import random
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

# A bound on one reply, far above any healthy answer: a missed reply ends the
# test instead of hanging it.
REPLY_TIMEOUT = 60.0
START_TIMEOUT = 30.0

ACCEPT = "application/json, text/event-stream"
PROTOCOL = "2025-06-18"
AUTO_COMPLETION_NOTES = "All TODO items completed"

_live = set()  # every process started, for the exit hook
_live_lock = threading.Lock()


def binary():
    path = os.environ.get("QC_BINARY")
    if not path or not os.path.exists(path):
        sys.exit("QC_BINARY must name the quorvane-coordinator-mcp binary")
    return path


def seed():
    """The run's random seed: QC_LOAD_SEED when given, else a fresh one."""
    value = int(os.environ.get("QC_LOAD_SEED") or random.SystemRandom().randrange(1 << 31))
    print("random seed %d (set QC_LOAD_SEED=%d to repeat)" % (value, value), flush=True)
    return value


def free_port():
    """A port that was free a moment ago on 127.0.0.1."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_env(data_dir=None, **extra):
    """The environment of a server under test: nothing inherited that selects
    a store or a transport, an embedded store in `data_dir` unless MongoDB is
    named."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("MONGODB_URI", "MONGODB_DATABASE", "TRANSPORT_MODE", "MCP_PORT", "COORDINATOR_DATA_DIR",
                        "MCP_AUTH_TOKEN", "MCP_ALLOWED_ORIGINS", "MCP_MAX_SESSIONS")}
    if data_dir is not None:
        env["COORDINATOR_DATA_DIR"] = data_dir
    env.update({k: str(v) for k, v in extra.items()})
    return env


def _kill_all_at_exit():
    with _live_lock:
        procs = list(_live)
    for p in procs:
        with contextlib.suppress(OSError):
            p.kill()


atexit.register(_kill_all_at_exit)


def _track(proc):
    with _live_lock:
        _live.add(proc)


def _untrack(proc):
    with _live_lock:
        _live.discard(proc)


class ToolReply:
    def __init__(self, text, is_error):
        self.text = text
        self.is_error = is_error

    def __repr__(self):
        return "ToolReply(%r, is_error=%r)" % (self.text[:300], self.is_error)

    @property
    def ok(self):
        return not self.is_error and self.text.startswith("\u2713")

    def field(self, name):
        """The value of a "Name: value" line of the text."""
        prefix = name + ": "
        for line in self.text.split("\n"):
            if line.startswith(prefix):
                return line[len(prefix):]
        raise AssertionError("no %r line in %r" % (name, self.text[:500]))

    def json_after(self, marker="Tasks:\n"):
        at = self.text.index(marker) + len(marker)
        return json.loads(self.text[at:])


def tool_reply(response):
    """The text and error flag of a tools/call response; a JSON-RPC error is a
    test failure, since tools answer every fault with an error result."""
    if "error" in response:
        raise AssertionError("tools/call answered with a protocol error: %r" % response["error"])
    result = response["result"]
    content = result.get("content") or []
    if len(content) != 1 or content[0].get("type") != "text":
        raise AssertionError("expected one text item, got %r" % result)
    return ToolReply(content[0]["text"], bool(result.get("isError", False)))


def tool_call(name, arguments):
    return "tools/call", {"name": name, "arguments": arguments}


INITIALIZE_PARAMS = {
    "protocolVersion": PROTOCOL,
    "capabilities": {},
    "clientInfo": {"name": "qc-load", "version": "1"},
}


# --- stdio ---------------------------------------------------------------------


class ServerGone(Exception):
    """The server's standard output ended before the awaited reply."""


class StdioServer:
    """One server process over pipes. Requests may be sent while others are
    in flight; a reader thread files every response under its id."""

    def __init__(self, env, stderr_path=None, preexec=None, argv_prefix=()):
        self._stderr = open(stderr_path, "ab") if stderr_path else subprocess.DEVNULL
        self.proc = subprocess.Popen(list(argv_prefix) + [binary()], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self._stderr, env=env, preexec_fn=preexec)
        _track(self.proc)
        self.started = time.monotonic()
        self._cond = threading.Condition()
        self._responses = {}
        self._eof = False
        self._noise = []  # anything on stdout that is not a response
        self._next_id = 0
        self._write_lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        try:
            for line in self.proc.stdout:
                try:
                    msg = json.loads(line)
                except ValueError:
                    msg = None
                with self._cond:
                    if isinstance(msg, dict) and "id" in msg and ("result" in msg or "error" in msg):
                        self._responses[msg["id"]] = msg
                    else:
                        self._noise.append(line)
                    self._cond.notify_all()
        finally:
            with self._cond:
                self._eof = True
                self._cond.notify_all()

    @property
    def ended(self):
        """True once the server's standard output has ended."""
        with self._cond:
            return self._eof

    @property
    def pid(self):
        return self.proc.pid

    def send(self, method, params=None):
        """Sends a request and returns its id; raises ServerGone when the pipe
        is closed."""
        with self._write_lock:
            self._next_id += 1
            rid = self._next_id
            msg = {"jsonrpc": "2.0", "id": rid, "method": method}
            if params is not None:
                msg["params"] = params
            self._write(msg)
        return rid

    def notify(self, method, params=None):
        msg = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            msg["params"] = params
        with self._write_lock:
            self._write(msg)

    def _write(self, msg):
        try:
            self.proc.stdin.write(json.dumps(msg).encode() + b"\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError, OSError) as e:
            raise ServerGone("cannot write to the server: %r" % e) from e

    def wait(self, rid, timeout=REPLY_TIMEOUT):
        deadline = time.monotonic() + timeout
        with self._cond:
            while rid not in self._responses:
                if self._eof:
                    raise ServerGone("server output ended before the reply to request %d" % rid)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no reply to request %d within %.0f s" % (rid, timeout))
                self._cond.wait(left)
            return self._responses.pop(rid)

    def wait_any(self, rids, timeout):
        """Waits until one of `rids` is answered or `timeout` passes; returns
        {rid: response} for every answered one (possibly empty)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                done = {r: self._responses.pop(r) for r in list(rids) if r in self._responses}
                if done or self._eof:
                    return done
                left = deadline - time.monotonic()
                if left <= 0:
                    return {}
                self._cond.wait(left)

    def drain(self, timeout=REPLY_TIMEOUT):
        """After the process has ended: waits for the end of its output and
        returns every response not yet collected."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self._eof:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("server output did not end within %.0f s" % timeout)
                self._cond.wait(left)
            out, self._responses = self._responses, {}
            return out

    def request(self, method, params=None, timeout=REPLY_TIMEOUT):
        return self.wait(self.send(method, params), timeout)

    def initialize(self, timeout=START_TIMEOUT):
        response = self.request("initialize", INITIALIZE_PARAMS, timeout)
        if "result" not in response:
            raise AssertionError("initialize failed: %r" % response)
        self.notify("notifications/initialized")
        return response["result"]

    def call(self, name, arguments, timeout=REPLY_TIMEOUT):
        return tool_reply(self.request(*tool_call(name, arguments), timeout=timeout))

    def send_call(self, name, arguments):
        return self.send(*tool_call(name, arguments))

    @property
    def noise(self):
        with self._cond:
            return list(self._noise)

    def alive(self):
        return self.proc.poll() is None

    def kill(self):
        with contextlib.suppress(OSError):
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=30)
        self._finish()

    def close(self, timeout=30):
        """Closes standard input (the orderly end) and returns the exit status."""
        with contextlib.suppress(OSError, ValueError):
            self.proc.stdin.close()
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=30)
            raise AssertionError("server did not exit within %.0f s of the end of its input" % timeout)
        finally:
            self._finish()

    def _finish(self):
        self._reader.join(timeout=30)
        _untrack(self.proc)
        if self._stderr is not subprocess.DEVNULL:
            self._stderr.close()
        with contextlib.suppress(OSError, ValueError):
            self.proc.stdin.close()
        with contextlib.suppress(OSError, ValueError):
            self.proc.stdout.close()


@contextlib.contextmanager
def stdio_server(env, stderr_path=None, **kwargs):
    server = StdioServer(env, stderr_path, **kwargs)
    try:
        server.initialize()
        yield server
    finally:
        if server.alive():
            server.kill()
        else:
            server._finish()


# --- HTTP ----------------------------------------------------------------------


class HttpServer:
    """A server in HTTP mode on a free loopback port, up once /health says OK."""

    def __init__(self, env_extra, data_dir, stderr_path=None):
        self.port = free_port()
        self.stderr_path = stderr_path
        self._stderr = open(stderr_path, "ab") if stderr_path else subprocess.DEVNULL
        env = server_env(data_dir, TRANSPORT_MODE="http", MCP_PORT=self.port, **env_extra)
        self.proc = subprocess.Popen([binary()], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self._stderr, env=env)
        _track(self.proc)
        self._wait_healthy()

    def _wait_healthy(self):
        deadline = time.monotonic() + START_TIMEOUT
        for _ in range(int(START_TIMEOUT / 0.05) + 1):
            if self.proc.poll() is not None:
                raise AssertionError("server exited with status %d during start-up" % self.proc.returncode)
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                conn.request("GET", "/health")
                if conn.getresponse().status == 200:
                    conn.close()
                    return
                conn.close()
            except OSError:
                pass
            if time.monotonic() > deadline:
                break
            time.sleep(0.05)
        raise AssertionError("server did not answer /health within %.0f s" % START_TIMEOUT)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        _untrack(self.proc)
        if self._stderr is not subprocess.DEVNULL:
            self._stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class _CountingConnection(http.client.HTTPConnection):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.connects = 0

    def connect(self):
        self.connects += 1
        super().connect()


class HttpSession:
    """One MCP session over one keep-alive connection. Not for use by several
    threads at once."""

    def __init__(self, port, timeout=REPLY_TIMEOUT):
        self._conn = _CountingConnection("127.0.0.1", port, timeout=timeout)
        self.session_id = None
        self._next_id = 0

    @property
    def connects(self):
        return self._conn.connects

    def post(self, message):
        headers = {"Content-Type": "application/json", "Accept": ACCEPT}
        if self.session_id:
            headers["Mcp-Session-Id"] = self.session_id
            headers["Mcp-Protocol-Version"] = PROTOCOL
        self._conn.request("POST", "/mcp", body=json.dumps(message).encode(), headers=headers)
        response = self._conn.getresponse()
        body = response.read()
        return response.status, response, body

    def request(self, method, params=None):
        self._next_id += 1
        msg = {"jsonrpc": "2.0", "id": self._next_id, "method": method}
        if params is not None:
            msg["params"] = params
        status, response, body = self.post(msg)
        if status != 200:
            raise AssertionError("%s: HTTP %d %r" % (method, status, body[:300]))
        reply = json.loads(body)
        if reply.get("id") != self._next_id:
            raise AssertionError("reply to the wrong request: %r" % reply)
        return reply, response

    def initialize(self):
        reply, response = self.request("initialize", INITIALIZE_PARAMS)
        if "result" not in reply:
            raise AssertionError("initialize failed: %r" % reply)
        self.session_id = response.getheader("Mcp-Session-Id")
        if not self.session_id:
            raise AssertionError("no Mcp-Session-Id on the initialize reply")
        status, _, body = self.post({"jsonrpc": "2.0", "method": "notifications/initialized"})
        if status != 202:
            raise AssertionError("notifications/initialized: HTTP %d %r" % (status, body[:300]))
        return self

    def call(self, name, arguments):
        reply, _ = self.request(*tool_call(name, arguments))
        return tool_reply(reply)

    def close(self):
        self._conn.close()


# --- the embedded store, read from outside -------------------------------------


def store_path(data_dir, database="coordinator_db"):
    return os.path.join(data_dir, database + ".sqlite3")


def open_store(path, timeout=30.0):
    """A connection of the test's own on the server's file (autocommit)."""
    conn = sqlite3.connect(path, timeout=timeout, isolation_level=None)
    return conn


def integrity(path):
    conn = open_store(path)
    try:
        return [row[0] for row in conn.execute("PRAGMA integrity_check")]
    finally:
        conn.close()


# An observer kept in the store file itself: every write that sets an agent
# task's status appends a row here, in the same transaction as that write, so
# it lands or vanishes with it. The count of rows that set "completed" with
# the automatic-completion notes is the number of automatic completions each
# task went through. The server knows nothing of this table; a server that
# completed a task twice (two requests each seeing every item completed)
# would leave two rows, one that skipped the completion none.
COMPLETION_OBSERVER = """
CREATE TABLE IF NOT EXISTS qc_test_status_writes (
  task_seq INTEGER NOT NULL,
  old_status TEXT NOT NULL,
  new_status TEXT NOT NULL,
  notes TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS qc_test_status_observer AFTER UPDATE OF status ON agent_tasks BEGIN
  INSERT INTO qc_test_status_writes VALUES (new.seq, old.status, new.status, new.notes);
END;
"""


def install_completion_observer(path):
    conn = open_store(path)
    try:
        conn.executescript(COMPLETION_OBSERVER)
    finally:
        conn.close()


def completion_counts(conn):
    """{agent task id: number of automatic completions} for every agent task."""
    rows = conn.execute(
        "SELECT a.task_id, (SELECT COUNT(*) FROM qc_test_status_writes w WHERE w.task_seq = a.seq "
        "AND w.new_status = 'completed' AND w.notes = ?) FROM agent_tasks a", (AUTO_COMPLETION_NOTES,))
    return dict(rows)


@contextlib.contextmanager
def temp_dir(prefix):
    """A scratch folder, removed afterwards unless QC_KEEP_TEMP is set."""
    path = tempfile.mkdtemp(prefix=prefix)
    try:
        yield path
    finally:
        if os.environ.get("QC_KEEP_TEMP"):
            print("kept %s" % path)
        else:
            subprocess.run(["rm", "-rf", path], check=False)


# --- figures -------------------------------------------------------------------


class Figures:
    """Measured figures of one test, written as JSON beside the build for
    report.py. Never compared with anything."""

    def __init__(self, name):
        self.name = name
        self.items = []  # (label, value, unit)

    def add(self, label, value, unit=""):
        self.items.append((label, value, unit))
        print("figure: %s = %s %s" % (label, value, unit), flush=True)

    def add_latencies(self, label, seconds):
        if not seconds:
            return
        s = sorted(seconds)

        def pct(p):
            return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))] * 1000.0

        self.add(label + " p50", round(pct(50), 2), "ms")
        self.add(label + " p95", round(pct(95), 2), "ms")
        self.add(label + " p99", round(pct(99), 2), "ms")
        self.add(label + " max", round(s[-1] * 1000.0, 2), "ms")

    def write(self, merge=False):
        """Writes the figures; with `merge`, keeps those of an earlier write
        under this name whose labels were not measured now (for tests whose
        cases each add their own)."""
        folder = os.environ.get("QC_FIGURES_DIR")
        if not folder:
            return
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, self.name + ".json")
        items = [{"label": l, "value": v, "unit": u} for l, v, u in self.items]
        if merge and os.path.exists(path):
            with open(path) as f:
                mine = {i["label"] for i in items}
                items = [i for i in json.load(f)["figures"] if i["label"] not in mine] + items
        doc = {"name": self.name, "written": time.strftime("%Y-%m-%d %H:%M:%S %z"),
               "build": os.environ.get("QC_BUILD_KIND", ""), "load average": os.getloadavg()[0],
               "cpus": os.cpu_count(), "figures": items}
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(doc, f, indent=1)
        os.replace(tmp, path)


def run_as_unprivileged_user():
    """For tests that rely on file permissions: when running as root (which
    ignores them), the argv prefix that runs the server as `nobody`, and its
    uid/gid; else no prefix and our own ids. None when root has no way to drop
    its privileges here."""
    if os.geteuid() != 0:
        return [], os.getuid(), os.getgid()
    setpriv = shutil.which("setpriv")
    if not setpriv:
        return None
    uid = gid = 65534
    return [setpriv, "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups", "--"], uid, gid


_log_counter = [0]


def log_path(folder, name="server"):
    """A fresh file in `folder` for one server's standard error."""
    _log_counter[0] += 1
    return os.path.join(folder, "%s-%d.log" % (name, _log_counter[0]))


def tail(path, lines=40):
    """The last lines of a log, for failure messages."""
    try:
        with open(path, "rb") as f:
            return b"".join(f.readlines()[-lines:]).decode(errors="replace")
    except OSError as e:
        return "(no log: %s)" % e


def rfc3339_ms(text):
    """Milliseconds since the epoch of an RFC 3339 UTC time ("...Z", with or
    without a fraction), for ordering times the server wrote."""
    import calendar
    if not text.endswith("Z"):
        raise AssertionError("not a UTC time: %r" % text)
    base, _, frac = text[:-1].partition(".")
    whole = calendar.timegm(time.strptime(base, "%Y-%m-%dT%H:%M:%S"))
    return whole * 1000 + (int((frac + "000")[:3]) if frac else 0)


def run_pipelined(server, ops, window, on_reply, stop=None):
    """Sends the tool calls `ops` ([(name, arguments, tag), ...]) to a
    StdioServer keeping up to `window` of them in flight, and calls
    on_reply(tag, ToolReply, seconds) for each answer as it arrives. Stops
    early when `stop` (an Event) is set or the server's output ends; returns
    {request id: tag} of the calls unanswered then (StdioServer.drain may
    still hold some of their answers). Each answer is awaited at most
    REPLY_TIMEOUT.
    """
    pending = {}  # request id -> (tag, sent at)
    queue = list(reversed(ops))
    last_progress = time.monotonic()
    while queue or pending:
        if stop is not None and stop.is_set():
            break
        try:
            while queue and len(pending) < window:
                name, arguments, tag = queue.pop()
                pending[server.send_call(name, arguments)] = (tag, time.monotonic())
        except ServerGone:
            break
        done = server.wait_any(list(pending), timeout=0.5)
        now = time.monotonic()
        for rid, response in done.items():
            tag, sent = pending.pop(rid)
            on_reply(tag, tool_reply(response), now - sent)
            last_progress = now
        if not done:
            if server.ended:
                break
            if now - last_progress > REPLY_TIMEOUT:
                raise AssertionError("no reply for %.0f s with %d calls in flight" % (REPLY_TIMEOUT, len(pending)))
    return {rid: tag for rid, (tag, _) in pending.items()}
