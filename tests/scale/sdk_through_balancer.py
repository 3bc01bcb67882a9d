"""The official Python MCP SDK 2.x client through a team server's balancer:
it settles on the stateless revision, so its requests are spread over the
instances, and what one instance wrote another lists.

Usage: sdk_through_balancer.py <endpoint URL> <bearer token>
Run with the SDK's virtual environment (scripts/setup makes it). Exits 0
when every check holds; prints what failed otherwise.
"""

import asyncio
import sys

from mcp import Client
from mcp.client.streamable_http import streamable_http_client
from mcp.shared._httpx_utils import create_mcp_http_client

ROUNDS = 6


def check(condition, what):
    if not condition:
        raise AssertionError(what)


async def main(url, token):
    http = create_mcp_http_client(headers={"Authorization": "Bearer " + token})
    async with http, Client(streamable_http_client(url, http_client=http)) as client:
        check(client.protocol_version == "2026-07-28", f"negotiated {client.protocol_version}")
        created = []
        for i in range(ROUNDS):
            # Each call may go to another instance.
            reply = await client.call_tool("coordinator_create_human_task", {"prompt": f"sdk through the balancer {i}"})
            text = reply.content[0].text
            check(not reply.is_error and text.startswith("✓ Human task created successfully"), text)
            created.append(text.split("Task ID: ")[1].split("\n")[0])
            listed = await client.call_tool("coordinator_list_human_tasks", {})
            missing = [t for t in created if t not in listed.content[0].text]
            check(not missing, f"round {i}: the listing lacks {missing}")


if __name__ == "__main__":
    try:
        asyncio.run(asyncio.wait_for(main(sys.argv[1], sys.argv[2]), timeout=120))
    except AssertionError as e:
        print(f"FAILED: {e}", file=sys.stderr)
        sys.exit(1)
    print("ok")
