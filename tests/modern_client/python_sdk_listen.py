"""Resource subscriptions of the stateless era end to end: the official
Python MCP SDK 2.x `Client.listen` follows an agent's task on the real binary
over HTTP (board on) and over stdio. A note written through the board's API
and a change another process makes on the same store both arrive as
`ResourceUpdated` events; a stream closed by the client hears nothing more;
at shutdown the server ends the stream gracefully (its completion result),
which ends the client's loop instead of losing the subscription.

Usage: python_sdk_listen.py <server binary> <data dir>
Exits 0 when every check holds; prints what failed otherwise.
"""

import json
import signal
import urllib.request

import anyio
from mcp import Client, StdioServerParameters
from mcp.client.subscriptions import ResourceUpdated

from client_support import check, http_server, run, server_env, task_id

WAIT_S = 15










async def seed(params):
    """A human task and an agent task, made before the server under test starts."""
    async with Client(params) as client:
        human = task_id((await client.call_tool("coordinator_create_human_task", {"prompt": "Ship it"})).content[0].text)
        made = await client.call_tool("coordinator_create_agent_task", {
            "humanTaskId": human, "agentName": "alpha", "role": "Build", "todos": ["Do it"]})
        agent = task_id(made.content[0].text)
    return agent, f"quorvane://task/agent/alpha/{agent}"


async def change_from_another_process(params, agent, status):
    async with Client(params) as other:
        result = await other.call_tool("coordinator_update_task_status", {"taskId": agent, "status": status})
        check(not result.is_error, f"status change: {result}")


async def next_event(sub, what):
    try:
        with anyio.fail_after(WAIT_S):
            return await sub.__anext__()
    except TimeoutError:
        raise AssertionError(f"no event for {what} within {WAIT_S} s")


async def over_http(binary, env, params):
    agent, uri = await seed(params)
    with http_server(binary, env, COORDINATOR_BOARD="on") as (base, server):
        async with Client(base + "/mcp") as client:
            check(client.protocol_version == "2026-07-28", f"HTTP: negotiated {client.protocol_version}")
            async with client.listen(resource_subscriptions=[uri, "no uri"],
                                     tools_list_changed=True) as sub:
                honored = sub.honored
                check(list(honored.resource_subscriptions or []) == [uri], f"HTTP: honoured {honored}")
                check(not honored.tools_list_changed, f"HTTP: tool list changes honoured: {honored}")

                request = urllib.request.Request(
                    f"{base}/board/api/agent-tasks/{agent}/notes", method="PUT",
                    data=json.dumps({"notes": "Use the staging database"}).encode(),
                    headers={"Content-Type": "application/json"})
                with urllib.request.urlopen(request, timeout=WAIT_S) as res:
                    check(res.status == 200, f"board note: {res.status}")
                event = await next_event(sub, "the board note")
                check(event == ResourceUpdated(uri=uri), f"HTTP: event {event}")
                read = await client.read_resource(uri)
                check("Use the staging database" in read.contents[0].text, f"HTTP: read {read}")

                await change_from_another_process(params, agent, "in_progress")
                event = await next_event(sub, "another process's change")
                check(event == ResourceUpdated(uri=uri), f"HTTP: event {event}")

            # That stream is closed; a second one hears the next change, and the
            # server's shutdown ends it with its completion result.
            async with client.listen(resource_subscriptions=[uri]) as sub:
                await change_from_another_process(params, agent, "blocked")
                event = await next_event(sub, "a change on a second stream")
                check(event == ResourceUpdated(uri=uri), f"HTTP: event {event}")
                server.send_signal(signal.SIGTERM)
                with anyio.fail_after(WAIT_S):
                    rest = [e async for e in sub]  # ends gracefully; a lost stream raises
                check(rest == [], f"HTTP: events after shutdown {rest}")


async def over_stdio(params):
    agent, uri = await seed(params)
    async with Client(params) as client:
        check(client.protocol_version == "2026-07-28", f"stdio: negotiated {client.protocol_version}")
        async with client.listen(resource_subscriptions=[uri]) as sub:
            check(list(sub.honored.resource_subscriptions or []) == [uri], f"stdio: honoured {sub.honored}")
            noted = await client.call_tool("coordinator_add_task_prompt_notes",
                                           {"agentTaskId": agent, "promptNotes": "Mind the cache"})
            check(not noted.is_error, f"stdio: note {noted}")
            event = await next_event(sub, "this process's note")
            check(event == ResourceUpdated(uri=uri), f"stdio: event {event}")
            await change_from_another_process(params, agent, "completed")
            event = await next_event(sub, "another process's change")
            check(event == ResourceUpdated(uri=uri), f"stdio: event {event}")
        # Leaving the stream cancels it (notifications/cancelled); the session goes on.
        listed = await client.call_tool("coordinator_list_agent_tasks", {"agentName": "alpha"})
        check(not listed.is_error and agent in listed.content[0].text, f"stdio: listing {listed}")


async def main(binary, data_dir):
    env = server_env(data_dir)
    params = StdioServerParameters(command=binary, args=[], env=env)
    await over_http(binary, env, params)
    await over_stdio(params)


if __name__ == "__main__":
    run(main, timeout=180)
