"""What the Python SDK tests share: their checks, the HTTP server they start
on a free loopback port, and the way each runs and reports."""

import asyncio
import contextlib
import os
import socket
import subprocess
import sys
import time
import urllib.request

from mcp import Client, StdioServerParameters


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_healthy(base, deadline):
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(base + "/health", timeout=2) as res:
                if res.status == 200:
                    return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("the HTTP server did not come up")


def task_id(text):
    return text.split("Task ID: ")[1].split("\n")[0]


def server_env(data_dir):
    """The binary's environment on `data_dir`, its transport left to the caller."""
    env = dict(os.environ, COORDINATOR_DATA_DIR=data_dir)
    env.pop("TRANSPORT_MODE", None)
    return env


@contextlib.contextmanager
def http_server(binary, env, **extra):
    """The binary in HTTP mode on a free port; yields its base URL once it
    answers /health, and stops it (SIGTERM, then SIGKILL) on the way out."""
    port = free_port()
    server = subprocess.Popen([binary], env=dict(env, TRANSPORT_MODE="http", MCP_PORT=str(port), **extra),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        base = f"http://127.0.0.1:{port}"
        wait_healthy(base, time.monotonic() + 15)
        yield base, server
    finally:
        server.terminate()
        try:
            server.wait(timeout=15)
        except subprocess.TimeoutExpired:
            server.kill()


async def over_both_transports(binary, data_dir, exercise):
    """`exercise(client, label)` over stdio, then over HTTP, on one store."""
    env = server_env(data_dir)
    async with Client(StdioServerParameters(command=binary, args=[], env=env)) as client:
        await exercise(client, "stdio")
    with http_server(binary, env) as (base, _):
        async with Client(base + "/mcp") as client:
            await exercise(client, "HTTP")


def run(main, timeout=120):
    """Runs `main(binary, data_dir)` from the command line; exits 1 with what
    failed, or prints the one passed test."""
    try:
        asyncio.run(asyncio.wait_for(main(sys.argv[1], sys.argv[2]), timeout=timeout))
    except AssertionError as e:
        print(f"FAILED: {e}", file=sys.stderr)
        sys.exit(1)
    print("1 passed, 0 failed")
