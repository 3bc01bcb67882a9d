"""Resource templates and prompts for a modern client: the official Python
MCP SDK 2.x `Client`, settled on the stateless revision 2026-07-28, over
stdio and HTTP against the real binary. A task created through the client
reads through its template though resources/list is the start-up snapshot;
the three workflow prompts list, fill in, and refuse a missing argument.

Usage: python_sdk_prompts.py <server binary> <data dir>
Exits 0 when every check holds; prints what failed otherwise.
"""

import json

from mcp import MCPError

from client_support import check, over_both_transports, run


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


if __name__ == "__main__":
    run(lambda binary, data_dir: over_both_transports(binary, data_dir, exercise))
