"""Shared plumbing of the packaging tests: paths from ctest, a scratch folder,
and one MCP conversation over stdio with a program started as a client would."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

# Every wait is bounded; none is a claim about speed.
TIMEOUT = 120

SOURCE_DIR = os.environ.get("QC_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD_DIR = os.environ.get("QC_BUILD_DIR", "")
BINARY = os.environ.get("QC_BINARY", "")

# What a client that starts the server sends first.
INITIALIZE = {
    "jsonrpc": "2.0", "id": 1, "method": "initialize",
    "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "qc-package-test", "version": "1"}},
}
INITIALIZED = {"jsonrpc": "2.0", "method": "notifications/initialized"}
TOOLS_LIST = {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}


class Scratch:
    """A temporary folder, removed with everything in it."""

    def __init__(self, test: unittest.TestCase):
        self.path = tempfile.mkdtemp(prefix="qc-package-")
        test.addCleanup(shutil.rmtree, self.path, ignore_errors=True)

    def __truediv__(self, name):
        return os.path.join(self.path, name)


def run(args, **kw):
    """Runs a command to its end; its output as text, never raising on failure."""
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", TIMEOUT)
    return subprocess.run(args, check=False, **kw)


def stdio_session(command, env, messages=(INITIALIZE, INITIALIZED, TOOLS_LIST)):
    """Starts `command` with exactly `env`, writes `messages` one per line,
    closes its input (an orderly end) and gives (responses by id, stderr,
    exit status)."""
    text = "".join(json.dumps(m) + "\n" for m in messages)
    done = run(command, input=text, env=env)
    responses = {}
    for line in done.stdout.splitlines():
        message = json.loads(line)
        responses[message.get("id")] = message
    return responses, done.stderr, done.returncode


def base_env(home):
    """No variable of the caller's that could point a server elsewhere."""
    return {"PATH": "/usr/bin:/bin", "HOME": home}


def log_messages(stderr):
    """The message column of each log line."""
    out = []
    for line in stderr.splitlines():
        parts = line.split("\t")
        if len(parts) >= 4 and parts[1] in ("INFO", "ERROR", "FATAL"):
            out.append(parts[3])
    return out
