"""A modern client end to end: the official Python MCP SDK 2.x `Client` in its
default probing mode ("auto": server/discover first, initialize only for a
server that does not answer it) drives the real binary over stdio and over
HTTP. It must settle on the stateless revision 2026-07-28 and run the tools
with the same texts a session client gets.

Usage: python_sdk_client.py <server binary> <data dir>
Exits 0 when every check holds; prints what failed otherwise.
"""

import json

from client_support import check, over_both_transports, run

READERS = {
    "coordinator_list_human_tasks",
    "coordinator_list_agent_tasks",
    "coordinator_query_knowledge",
    "coordinator_get_popular_collections",
}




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






if __name__ == "__main__":
    run(lambda binary, data_dir: over_both_transports(binary, data_dir, exercise))
