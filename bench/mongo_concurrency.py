#!/usr/bin/env python3
"""The server on a MongoDB deployment that answers every request 50 ms after
it arrives (a mock on 127.0.0.1): the time for 64 tool calls sent at once,
in round trips of 50 ms, once the server has its connections (a first round
opens them). Writes a JSON object for the load driver.

    bench/mongo_concurrency.py BINARY OUT.json [--runs N]
"""

import json
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "wire"))

from slow_deployment import SlowDeployment, concurrent_calls  # noqa: E402

CALLS = 64
DELAY = 0.050


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    binary, out = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "--runs" else 5
    walls = []
    most = 0
    for _ in range(runs):
        deployment = SlowDeployment(delay=DELAY)
        try:
            wall, answers = concurrent_calls(binary, deployment, CALLS, rounds=2)
        finally:
            deployment.stop()
        if len(answers) != CALLS or any("result" not in a for a in answers.values()):
            sys.exit("mongo_concurrency: a call failed: %r" % answers)
        walls.append(wall)
        most = max(most, deployment.max_waiting)
    wall = statistics.median(walls)
    with open(out, "w") as f:
        json.dump({"calls": CALLS, "delay_ms": DELAY * 1000, "wall_ms": wall * 1000,
                   "round_trips": wall / DELAY, "most_waiting": most, "runs": runs}, f)


if __name__ == "__main__":
    main()
