"""The server on MongoDB serves as many tool calls at once as its client pool
lends clients (the client library's default of 100), not a few per core: 64
calls sent together all reach the database before any of them is answered."""

import os
import sys
import unittest

from slow_deployment import SlowDeployment, concurrent_calls

CALLS = 64


def server_binary():
    path = os.environ.get("QC_BINARY")
    if not path or not os.path.exists(path):
        sys.exit("QC_BINARY must name the quorvane-coordinator-mcp binary")
    return path


class ServerConcurrencyTest(unittest.TestCase):
    def test_sixty_four_calls_wait_on_the_database_together(self):
        # Nothing is answered until 64 requests wait at once; a server that
        # sends fewer together is answered after the hold limit and fails here.
        deployment = SlowDeployment(hold_for=CALLS)
        try:
            _, answers = concurrent_calls(server_binary(), deployment, CALLS)
        finally:
            deployment.stop()
        self.assertEqual(deployment.max_waiting, CALLS)
        self.assertEqual(sorted(answers), list(range(1, CALLS + 1)))
        for answer in answers.values():
            self.assertIn("result", answer, answer)
            self.assertFalse(answer["result"].get("isError"), answer)


if __name__ == "__main__":
    unittest.main(verbosity=2)
