"""Resource templates and prompts for a modern client: the official Python
MCP SDK 2.x `Client`, settled on the stateless revision 2026-07-28, over
stdio and HTTP against the real binary. A task created through the client
reads through its template though resources/list is the start-up snapshot;
the three workflow prompts list, fill in, and refuse a missing argument.

Usage: python_sdk_prompts.py <server binary> <data dir>
Exits 0 when every check holds; prints what failed otherwise.
"""

import asyncio
import json
import os
import subprocess
import sys
import time

from mcp import Client, MCPError, StdioServerParameters

from python_sdk_client import check, free_port, wait_healthy


async def rejected(call, code, message, label):
    try:
        await call
    except MCPError as e:
        check(e.error.code == code and e.error.message == message, f"{label}: refused with {e.error}")
        return e.error
    raise AssertionError(f"{label}: not refused")


async def exercise(client, label):
    check(client.protocol_version == "2026-07-28", f"{label}: negotiated {client.protocol_version}")
    check(client.server_capabilities.prompts is not None, f"{label}: no prompts capability")

    templates = (await client.list_resource_templates()).resource_templates
    check([t.uri_template for t in templates] == ["quorvane://task/agent/{agentName}/{id}",
                                                  "quorvane://task/human/{id}"], f"{label}: templates {templates}")

    created = await client.call_tool("coordinator_create_human_task", {"prompt": f"templates over {label}"})
    human_id = created.content[0].text.split("Task ID: ")[1].split("\n")[0]
    created = await client.call_tool("coordinator_create_agent_task", {
        "humanTaskId": human_id, "agentName": "py-agent", "role": "Check the read", "todos": ["Read it"]})
    agent_id = created.content[0].text.split("Task ID: ")[1].split("\n")[0]
    listed = [r.uri for r in (await client.list_resources()).resources]
    check(f"quorvane://task/human/{human_id}" not in listed, f"{label}: the snapshot lists a new task")

    for uri, member, value in [(f"quorvane://task/human/{human_id}", "prompt", f"templates over {label}"),
                               (f"quorvane://task/agent/py-agent/{agent_id}", "agentName", "py-agent")]:
        read = await client.read_resource(uri)
        check(str(read.contents[0].uri) == uri, f"{label}: read answered for {read.contents[0].uri}")
        check(json.loads(read.contents[0].text)[member] == value, f"{label}: read {read}")

    missing = "quorvane://task/agent/someone-else/" + agent_id
    error = await rejected(client.read_resource(missing), -32602, "Resource not found", f"{label}: missing read")
    check(error.data == {"uri": missing}, f"{label}: missing read data {error.data}")

    prompts = (await client.list_prompts()).prompts
    check([(p.name, [(a.name, a.required) for a in p.arguments]) for p in prompts] == [
        ("coordinate", [("request", True)]), ("report", [("humanTaskId", False)]),
        ("work-on-my-tasks", [("agentName", True)])], f"{label}: prompts {prompts}")

    got = await client.get_prompt("work-on-my-tasks", {"agentName": "py-agent"})
    text = got.messages[0].content.text
    check(got.messages[0].role == "user" and "`agentName` \"py-agent\"" in text and "subscriptions/listen" in text,
          f"{label}: work-on-my-tasks {text}")
    got = await client.get_prompt("report", {"humanTaskId": human_id})
    check(human_id in got.messages[0].content.text, f"{label}: report {got}")

    await rejected(client.get_prompt("coordinate", {}), -32602,
                   'missing required argument "request" for prompt "coordinate"', f"{label}: coordinate")
    await rejected(client.get_prompt("standup"), -32602, 'unknown prompt "standup"', f"{label}: unknown prompt")


async def main(binary, data_dir):
    env = dict(os.environ, COORDINATOR_DATA_DIR=data_dir)
    env.pop("TRANSPORT_MODE", None)

    async with Client(StdioServerParameters(command=binary, args=[], env=env)) as client:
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
