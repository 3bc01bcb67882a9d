"""A team server on this machine: several server instances on one MongoDB,
behind HAProxy or nginx run with the configuration shipped in packaging/,
everything on 127.0.0.1 with free ports. Shared by the scale tests and the
team bench (bench/team_bench.py).

The shipped files stay the source: HAProxy reads packaging/haproxy as it
is, its addresses given through the environment variables the file names,
plus a second file that adds only a stats socket (to see which instance
served what); nginx cannot read the environment, so its file is copied with
the addresses it names (127.0.0.1:7778 and 7781-7783) replaced, each of
which must be found exactly once, and one access_log line added that names
the instance that answered. Every wait is bounded; every process started is
stopped by PID.
"""

import contextlib
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "load"))

import qc_harness as h  # noqa: E402

HAPROXY_CFG = os.path.join(ROOT, "packaging", "haproxy", "quorvane-coordinator.cfg")
NGINX_CONF = os.path.join(ROOT, "packaging", "nginx", "quorvane-coordinator.conf")
STATELESS = "2026-07-28"
SESSION_ERA = "2025-06-18"
ACCEPT = "application/json, text/event-stream"
TOKEN = "team-token-" + os.urandom(8).hex()
REPLY_TIMEOUT = 30.0
START_TIMEOUT = 30.0


def mongo_uri():
    """The test MongoDB: COORDINATOR_TEST_MONGODB_URI, else the mongo-java-server
    the ctest fixture started; None when there is neither."""
    uri = os.environ.get("COORDINATOR_TEST_MONGODB_URI")
    if uri:
        return uri
    state = os.environ.get("QC_MONGO_SERVER_STATE", "")
    try:
        with open(os.path.join(state, "uri")) as f:
            return f.read().strip()
    except OSError:
        return None


def mongo_unavailable_reason():
    state = os.environ.get("QC_MONGO_SERVER_STATE", "")
    with contextlib.suppress(OSError), open(os.path.join(state, "unavailable")) as f:
        return f.read().strip()
    return "no MongoDB test server (QC_MONGO_SERVER_STATE/uri or COORDINATOR_TEST_MONGODB_URI)"


# --- talking to an instance or a balancer ----------------------------------------


STATELESS_META = {"io.modelcontextprotocol/protocolVersion": STATELESS,
                  "io.modelcontextprotocol/clientCapabilities": {}}


def stateless_headers(method, name=None):
    headers = {"Content-Type": "application/json", "Accept": ACCEPT, "MCP-Protocol-Version": STATELESS,
               "Mcp-Method": method}
    if name:
        headers["Mcp-Name"] = name
    return headers


def padded_request(method, size):
    """A stateless request of exactly `size` bytes (padded with blanks inside
    the JSON text, which any reader skips)."""
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": {"_meta": STATELESS_META}})
    if len(body) > size:
        raise ValueError("size too small")
    return (body[:-1] + " " * (size - len(body)) + "}").encode()


def post_status(port, body, headers):
    """The status of a POST to /mcp on a connection of its own. A balancer
    may answer (413) and close before the whole body is sent: what it
    answered is read all the same."""
    head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\nAuthorization: Bearer %s\r\n" % (
        port, len(body), TOKEN)
    head += "".join("%s: %s\r\n" % item for item in headers.items()) + "Connection: close\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=REPLY_TIMEOUT) as s:
        with contextlib.suppress(BrokenPipeError, ConnectionResetError):
            s.sendall(head.encode() + body)
        reply = b""
        with contextlib.suppress(ConnectionResetError):
            while b"\r\n" not in reply:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
    if not reply.startswith(b"HTTP/1."):
        raise AssertionError("no HTTP answer: %r" % reply[:100])
    return int(reply.split(b" ", 2)[1])


class Client:
    """One keep-alive connection to 127.0.0.1:port, with the team's token.
    Not for several threads at once."""

    def __init__(self, port, timeout=REPLY_TIMEOUT):
        self.port = port
        self.timeout = timeout
        self._conn = None
        self._next_id = 0

    def _connection(self):
        if self._conn is None:
            self._conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
        return self._conn

    def close(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None

    def send(self, method, path, body=None, headers=None):
        """(status, headers, body bytes); the connection is dropped after a
        failure so the next call starts afresh."""
        all_headers = {"Authorization": "Bearer " + TOKEN}
        all_headers.update(headers or {})
        try:
            conn = self._connection()
            conn.request(method, path, body=body, headers=all_headers)
            response = conn.getresponse()
            data = response.read()
        except (OSError, http.client.HTTPException):
            self.close()
            raise
        if response.getheader("Connection", "").lower() == "close":
            self.close()
        return response.status, response, data

    def next_id(self):
        self._next_id += 1
        return self._next_id

    def stateless(self, method, params=None, name=None):
        """A request of the stateless revision: (HTTP status, JSON-RPC reply or None)."""
        params = dict(params or {})
        params["_meta"] = STATELESS_META
        rid = self.next_id()
        status, _, data = self.send("POST", "/mcp", json.dumps({"jsonrpc": "2.0", "id": rid, "method": method,
                                                                "params": params}).encode(),
                                    stateless_headers(method, name))
        reply = json.loads(data) if status == 200 else None
        if reply is not None and reply.get("id") != rid:
            raise AssertionError("reply to the wrong request: %r" % reply)
        return status, reply

    def tool(self, name, arguments):
        """A stateless tool call: (HTTP status, ToolReply or None)."""
        status, reply = self.stateless("tools/call", {"name": name, "arguments": arguments}, name=name)
        return status, (h.tool_reply(reply) if reply is not None else None)


def create_task(client, prompt):
    """The id of a human task created by a stateless call; None when the call
    was not acknowledged (any failure, the connection's included)."""
    try:
        status, reply = client.tool("coordinator_create_human_task", {"prompt": prompt})
    except (OSError, http.client.HTTPException):
        return None
    if status != 200 or reply is None or reply.is_error:
        return None
    return reply.field("Task ID")


def listed_task_ids(port):
    """Every human task id the instance (or balancer) at `port` lists."""
    client = Client(port)
    try:
        status, reply = client.tool("coordinator_list_human_tasks", {})
        if status != 200 or reply is None or reply.is_error:
            raise AssertionError("listing failed: HTTP %d %r" % (status, reply))
        if "Tasks:\n" not in reply.text:
            return set()
        return {t["id"] for t in reply.json_after()}
    finally:
        client.close()


class Session:
    """A session-era client: initialize, then every request with its id."""

    def __init__(self, port):
        self.client = Client(port)
        self.id = None

    def post(self, message):
        headers = {"Content-Type": "application/json", "Accept": ACCEPT}
        if self.id:
            headers["Mcp-Session-Id"] = self.id
            headers["Mcp-Protocol-Version"] = SESSION_ERA
        return self.client.send("POST", "/mcp", json.dumps(message).encode(), headers)

    def initialize(self):
        status, response, data = self.post({"jsonrpc": "2.0", "id": self.client.next_id(), "method": "initialize",
                                            "params": dict(h.INITIALIZE_PARAMS, protocolVersion=SESSION_ERA)})
        if status != 200:
            raise AssertionError("initialize: HTTP %d %r" % (status, data[:300]))
        self.id = response.getheader("Mcp-Session-Id")
        if not self.id:
            raise AssertionError("no Mcp-Session-Id on the initialize answer")
        answer = json.loads(data)
        status, _, data = self.post({"jsonrpc": "2.0", "method": "notifications/initialized"})
        if status != 202:
            raise AssertionError("notifications/initialized: HTTP %d %r" % (status, data[:300]))
        return answer

    def request(self, method, params=None):
        """(HTTP status, body bytes, JSON reply or None)."""
        msg = {"jsonrpc": "2.0", "id": self.client.next_id(), "method": method}
        if params is not None:
            msg["params"] = params
        status, _, data = self.post(msg)
        return status, data, (json.loads(data) if status == 200 else None)

    def call(self, name, arguments):
        status, data, reply = self.request("tools/call", {"name": name, "arguments": arguments})
        if status != 200:
            raise AssertionError("%s: HTTP %d %r" % (name, status, data[:300]))
        return h.tool_reply(reply)

    def open_stream(self):
        """Opens the session's GET stream on a connection of its own and gives
        (status, content type); the stream is closed again."""
        conn = http.client.HTTPConnection("127.0.0.1", self.client.port, timeout=REPLY_TIMEOUT)
        try:
            conn.request("GET", "/mcp", headers={"Accept": "text/event-stream", "Mcp-Session-Id": self.id,
                                                 "Mcp-Protocol-Version": SESSION_ERA,
                                                 "Authorization": "Bearer " + TOKEN})
            response = conn.getresponse()
            return response.status, response.getheader("Content-Type", "")
        finally:
            conn.close()

    def close(self):
        self.client.close()


def session_owner(session_id, instances):
    """The instances that know the session (a ping answered 200), asked directly."""
    owners = []
    for instance in instances:
        probe = Session(instance.port)
        probe.id = session_id
        try:
            status, _, _ = probe.request("ping")
        finally:
            probe.close()
        if status == 200:
            owners.append(instance)
    return owners


class SessionStream:
    """A session's GET stream on /mcp, read by a thread of its own: every
    JSON-RPC message the server sends there."""

    def __init__(self, session):
        self.messages = []
        self._cond = threading.Condition()
        self._conn = http.client.HTTPConnection("127.0.0.1", session.client.port, timeout=REPLY_TIMEOUT)
        self._conn.request("GET", "/mcp", headers={"Accept": "text/event-stream", "Mcp-Session-Id": session.id,
                                                   "Mcp-Protocol-Version": SESSION_ERA,
                                                   "Authorization": "Bearer " + TOKEN})
        self._response = self._conn.getresponse()
        if self._response.status != 200:
            raise AssertionError("session stream: HTTP %d %r" % (self._response.status, self._response.read(300)))
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        with contextlib.suppress(OSError, ValueError, http.client.HTTPException):
            while True:
                line = self._response.fp.readline()
                if not line:
                    return
                line = line.decode("utf-8", "replace").rstrip("\r\n")
                if line.startswith("data:"):
                    with contextlib.suppress(ValueError):
                        message = json.loads(line[len("data:"):])
                        with self._cond:
                            self.messages.append(message)
                            self._cond.notify_all()

    def wait_for(self, matches, timeout):
        """The first message for which `matches` holds; None after `timeout`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for message in self.messages:
                    if isinstance(message, dict) and matches(message):
                        return message
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def close(self):
        with contextlib.suppress(OSError):
            self._conn.sock.shutdown(socket.SHUT_RDWR)
        self._conn.close()
        self._thread.join(5)


class EventStream:
    """The board's event stream (/board/api/events) of one instance, read by a
    thread of its own: every event's name and the monotonic time it came."""

    def __init__(self, port):
        self.events = []
        self._cond = threading.Condition()
        self._conn = http.client.HTTPConnection("127.0.0.1", port, timeout=REPLY_TIMEOUT)
        self._conn.request("GET", "/board/api/events", headers={"Accept": "text/event-stream",
                                                                "Authorization": "Bearer " + TOKEN})
        self._response = self._conn.getresponse()
        if self._response.status != 200:
            raise AssertionError("event stream: HTTP %d %r" % (self._response.status, self._response.read(300)))
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        with contextlib.suppress(OSError, ValueError, http.client.HTTPException):
            while True:
                line = self._response.fp.readline()
                if not line:
                    return
                line = line.decode("utf-8", "replace").rstrip("\n")
                if line.startswith("event: "):
                    with self._cond:
                        self.events.append((line[len("event: "):], time.monotonic()))
                        self._cond.notify_all()

    def wait_for(self, name, after=0, timeout=15.0):
        """The time of the first event `name` at index `after` or later; None
        when none came within `timeout`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for event, at in self.events[after:]:
                    if event == name:
                        return at
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def count(self):
        with self._cond:
            return len(self.events)

    def close(self):
        with contextlib.suppress(OSError):
            self._conn.sock.shutdown(socket.SHUT_RDWR)
        self._conn.close()
        self._thread.join(5)


# --- the processes ---------------------------------------------------------------


def start_instance(uri, database, log_dir, name, **extra):
    """One server instance on MongoDB with the board on, up once /health answers."""
    env = dict(MONGODB_URI=uri, MONGODB_DATABASE=database, COORDINATOR_BOARD="on", MCP_HOST="127.0.0.1",
               MCP_AUTH_TOKEN=TOKEN)
    env.update(extra)
    return h.HttpServer(env, None, stderr_path=os.path.join(log_dir, name + ".log"))


def wait_until_healthy(port, timeout=START_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with contextlib.suppress(OSError, http.client.HTTPException):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            try:
                conn.request("GET", "/health")
                if conn.getresponse().status == 200:
                    return True
            finally:
                conn.close()
        time.sleep(0.1)
    return False


class Balancer:
    """A balancer process in front of the instances; stop() ends it by PID."""

    name = "balancer"

    def __init__(self, instance_ports, work_dir):
        self.port = h.free_port()
        self.instance_ports = list(instance_ports)
        self.work_dir = work_dir
        self.log_path = os.path.join(work_dir, self.name + ".log")
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(self.command(instance_ports), stdin=subprocess.DEVNULL, stdout=self._log,
                                     stderr=subprocess.STDOUT, env=self.environment(instance_ports))
        h._track(self.proc)
        if not wait_until_healthy(self.port):
            self.stop()
            raise AssertionError("%s did not answer /health through port %d; log:\n%s"
                                 % (self.name, self.port, h.tail(self.log_path)))

    def command(self, instance_ports):
        raise NotImplementedError

    def environment(self, instance_ports):
        return dict(os.environ)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        h._untrack(self.proc)
        self._log.close()


class HAProxy(Balancer):
    name = "haproxy"
    program = "haproxy"

    def command(self, instance_ports):
        # A second file adds only a stats socket (global sections merge), so
        # the test can see which instance served how many requests while the
        # shipped file runs as it is. -db: in the foreground, this process
        # is the one to stop.
        self.stats_socket = os.path.join(self.work_dir, "haproxy.sock")
        observe = os.path.join(self.work_dir, "observe.cfg")
        with open(observe, "w") as f:
            f.write("global\n    stats socket %s mode 600 level user\n" % self.stats_socket)
        return [program_path("haproxy"), "-db", "-f", HAPROXY_CFG, "-f", observe]

    def served(self):
        """Requests each instance answered so far, by its address."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(self.stats_socket)
            s.sendall(b"show stat\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        lines = data.decode().splitlines()
        header = lines[0].lstrip("# ").split(",")
        counts = {}
        for line in lines[1:]:
            row = dict(zip(header, line.split(",")))
            name = row.get("svname", "")
            # The shipped file names its servers instance1, instance2, ...
            if row.get("pxname") == "coordinators" and name.startswith("instance"):
                counts["127.0.0.1:%d" % self.instance_ports[int(name[len("instance"):]) - 1]] = int(row["stot"] or 0)
        return counts

    def environment(self, instance_ports):
        env = dict(os.environ)
        env["QC_BALANCER_BIND"] = "127.0.0.1:%d" % self.port
        for i, port in enumerate(instance_ports, 1):
            env["QC_INSTANCE_%d" % i] = "127.0.0.1:%d" % port
        return env


def render_nginx(instance_ports, listen_port):
    """The shipped nginx file with this run's addresses."""
    with open(NGINX_CONF) as f:
        text = f.read()
    replacements = [("listen 127.0.0.1:7778;", "listen 127.0.0.1:%d;" % listen_port)]
    replacements += [("server 127.0.0.1:%d " % (7781 + i), "server 127.0.0.1:%d " % port)
                     for i, port in enumerate(instance_ports)]
    for old, new in replacements:
        if text.count(old) != 1:
            raise AssertionError("%s: expected %r exactly once" % (NGINX_CONF, old))
        text = text.replace(old, new)
    return text


class Nginx(Balancer):
    name = "nginx"
    program = "nginx"
    OBSERVE = "    location / {\n"

    def command(self, instance_ports):
        site = os.path.join(self.work_dir, "quorvane-coordinator.conf")
        text = render_nginx(instance_ports, self.port)
        # Open-source nginx counts nothing per instance; the one line added
        # names the instance that answered, in a log of this test's own.
        if text.count(self.OBSERVE) != 1:
            raise AssertionError("%s: expected %r exactly once" % (NGINX_CONF, self.OBSERVE))
        self.served_log = os.path.join(self.work_dir, "served.log")
        text = text.replace(self.OBSERVE, self.OBSERVE + "        access_log %s served;\n" % self.served_log)
        with open(site, "w") as f:
            f.write(text)
        main = os.path.join(self.work_dir, "nginx.conf")
        user = "user root;\n" if os.geteuid() == 0 else ""
        with open(main, "w") as f:
            f.write("%sdaemon off;\nworker_processes 1;\npid %s/nginx.pid;\nerror_log %s warn;\n"
                    "events { worker_connections 1024; }\n"
                    "http {\n  access_log off;\n  log_format served '$upstream_addr';\n  client_body_temp_path %s/body;\n  proxy_temp_path %s/proxy;\n"
                    "  include %s;\n}\n" % (user, self.work_dir, self.log_path, self.work_dir, self.work_dir, site))
        return [program_path("nginx"), "-p", self.work_dir, "-e", self.log_path, "-c", main]


    def served(self):
        """Requests each instance answered so far, by its address (the last
        address tried, for a request that went to several)."""
        counts = {}
        with contextlib.suppress(OSError), open(self.served_log) as f:
            for line in f:
                addr = line.strip().split(", ")[-1]
                if addr and addr != "-":
                    counts[addr] = counts.get(addr, 0) + 1
        return counts


def program_path(name):
    """A balancer's program; Debian puts them in /usr/sbin, which a user's
    PATH may not name."""
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")


def balancer_missing(kind):
    return None if program_path(kind.program) else "%s is not installed (scripts/setup installs it)" % kind.program


class Team:
    """N instances on one database, and a balancer of `kind` in front."""

    def __init__(self, kind, uri, instances=3, **instance_env):
        self.work_dir = tempfile.mkdtemp(prefix="qc-team-")
        self.database = "team_%d_%s" % (os.getpid(), os.urandom(4).hex())
        self.instances = []
        self.balancer = None
        try:
            for i in range(instances):
                self.instances.append(start_instance(uri, self.database, self.work_dir, "instance%d" % (i + 1),
                                                     **instance_env))
            self.balancer = kind([s.port for s in self.instances], self.work_dir)
        except BaseException:
            self.stop()
            raise

    def kill(self, instance):
        """kill -9 of one instance, by its PID."""
        os.kill(instance.proc.pid, signal.SIGKILL)
        instance.proc.wait(timeout=30)

    def logs(self):
        parts = []
        for name in sorted(os.listdir(self.work_dir)):
            if name.endswith(".log"):
                parts.append("--- %s\n%s" % (name, h.tail(os.path.join(self.work_dir, name), 15)))
        return "\n".join(parts)

    def stop(self):
        if self.balancer is not None:
            self.balancer.stop()
        for instance in self.instances:
            instance.stop()
        shutil.rmtree(self.work_dir, ignore_errors=True)
