"""A modern client end to end: the official Python MCP SDK 2.x `Client` in its
default probing mode ("auto": server/discover first, initialize only for a
server that does not answer it) drives the real binary over stdio and over
HTTP. It must settle on the stateless revision 2026-07-28 and run the tools
with the same texts a session client gets.

Usage: python_sdk_client.py <server binary> <data dir>
Exits 0 when every check holds; prints what failed otherwise.
"""

import asyncio
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request

from mcp import Client, StdioServerParameters

READERS = {
    "coordinator_list_human_tasks",
    "coordinator_list_agent_tasks",
    "coordinator_query_knowledge",
    "coordinator_get_popular_collections",
}


def check(condition, what):
    if not condition:
        raise AssertionError(what)


async def exercise(client, label):
    check(client.protocol_version == "2026-07-28", f"{label}: negotiated {client.protocol_version}")
    info = client.server_info
    check(info is not None and info.name == "quorvane-coordinator-mcp", f"{label}: server info {info}")

    tools = (await client.list_tools()).tools
    names = [t.name for t in tools]
    check(len(names) == 16 and names == sorted(names), f"{label}: tools {names}")
    for tool in tools:
        hints = tool.annotations
        check(tool.title, f"{label}: {tool.name} has no title")
        check(hints is not None and hints.open_world_hint is False, f"{label}: {tool.name} hints {hints}")
        check(bool(hints.read_only_hint) == (tool.name in READERS), f"{label}: {tool.name} readOnlyHint")

    created = await client.call_tool("coordinator_create_human_task", {"prompt": f"modern client over {label}"})
    text = created.content[0].text
    check(not created.is_error and text.startswith("✓ Human task created successfully"), f"{label}: {text}")
    task_id = text.split("Task ID: ")[1].split("\n")[0]

    listed = await client.call_tool("coordinator_list_human_tasks", {})
    check(task_id in listed.content[0].text, f"{label}: listing lacks {task_id}")

    refused = await client.call_tool("coordinator_create_human_task", {})
    check(refused.is_error and refused.content[0].text.startswith("❌ Error: prompt parameter is required"),
          f"{label}: bad arguments answered {refused}")

    stored = await client.call_tool("coordinator_upsert_knowledge", {"collection": "notes", "text": "eras"})
    check(not stored.is_error, f"{label}: upsert {stored}")
    found = await client.call_tool("coordinator_query_knowledge", {"collection": "notes", "query": "eras"})
    check(not found.is_error and "eras" in found.content[0].text, f"{label}: query {found}")

    resources = (await client.list_resources()).resources
    if resources:
        read = await client.read_resource(resources[0].uri)
        check(json.loads(read.contents[0].text)["id"], f"{label}: read {read}")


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


async def main(binary, data_dir):
    env = dict(os.environ, COORDINATOR_DATA_DIR=data_dir)
    env.pop("TRANSPORT_MODE", None)

    params = StdioServerParameters(command=binary, args=[], env=env)
    async with Client(params) as client:
        await exercise(client, "stdio")

    port = free_port()
    server = subprocess.Popen([binary], env=dict(env, TRANSPORT_MODE="http", MCP_PORT=str(port)),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        base = f"http://127.0.0.1:{port}"
        wait_healthy(base, time.monotonic() + 15)
        async with Client(base + "/mcp") as client:
            await exercise(client, "HTTP")
    finally:
        server.terminate()
        try:
            server.wait(timeout=15)
        except subprocess.TimeoutExpired:
            server.kill()


if __name__ == "__main__":
    try:
        asyncio.run(asyncio.wait_for(main(sys.argv[1], sys.argv[2]), timeout=120))
    except AssertionError as e:
        print(f"FAILED: {e}", file=sys.stderr)
        sys.exit(1)
    print("1 passed, 0 failed")
