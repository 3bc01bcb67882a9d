"""Every write of the MongoDB stores carries the write concern of the
connection string, and none sets one of its own: an answer reaches a client
only after the deployment acknowledged the write as the operator asked
(w=majority on a replica set survives the loss of the primary)."""

from collections import OrderedDict as OD

import wire_support
from test_task_store import agent_doc, human_doc
from wire_support import HELLO, RECEIVE_TIMEOUT, WireTestCase, cursor_reply, fam_reply

WRITE_CONCERN = "w=majority&wtimeoutMS=5000"
WRITES = ("insert", "update", "delete", "findAndModify")

# One of each kind of write the stores make: inserts, find-and-modify,
# updates with array filters, deletes, the knowledge insert.
OPERATIONS = [
    ("create-human", ["build it"]),
    ("update-task-status", ["h1", "in_progress", ""]),
    ("update-todo-status", ["a1", "d1", "completed", ""]),
    ("add-task-notes", ["a1", "careful"]),
    ("add-todo-notes", ["a1", "d1", "careful"]),
    ("clear-todo-notes", ["a1", "d1"]),
    ("clear-all", []),
    ("upsert", ["adr", "Use Redis", ""]),
]


class WriteConcernTest(WireTestCase):
    def answer_until_done(self, run):
        """Answers every request plausibly until the driver ends; gives the
        bodies of the requests, in order."""
        bodies = []
        for _ in range(50):
            try:
                request = self.server.receives(timeout=0.5)
            except AssertionError:
                if not run._thread.is_alive():
                    return bodies
                continue
            body = OD(request.doc)
            bodies.append((request.command_name, body))
            collection = body.get(request.command_name)
            doc = human_doc() if collection == "human_tasks" else agent_doc()
            if request.command_name == "find":
                request.replies(cursor_reply(collection, [doc]))
            elif request.command_name == "findAndModify":
                request.replies(fam_reply(doc))
            elif request.command_name in ("insert", "update", "delete"):
                request.replies(n=1, nModified=1)
            else:
                request.replies()
        self.fail("the driver kept sending: %r" % [name for name, _ in bodies])

    def test_every_write_carries_the_write_concern_of_the_uri(self):
        for operation, args in OPERATIONS:
            with self.subTest(operation):
                run = self.start(operation, *args, uri=self.uri + "&" + WRITE_CONCERN)
                bodies = self.answer_until_done(run)
                run.result()
                writes = [(name, body) for name, body in bodies if name in WRITES]
                self.assertTrue(writes, "no write sent: %r" % [name for name, _ in bodies])
                for name, body in writes:
                    self.assertEqual(body.get("writeConcern", {}).get("w"), "majority", "%s %r" % (name, body))

    def test_no_write_concern_of_its_own_without_one_in_the_uri(self):
        # The deployment's default then applies (majority on MongoDB 5.0 and
        # later replica sets).
        for operation, args in OPERATIONS:
            with self.subTest(operation):
                run = self.start(operation, *args)
                bodies = self.answer_until_done(run)
                run.result()
                for name, body in bodies:
                    self.assertNotIn("writeConcern", body, name)


# On a replica-set primary a clear is one transaction: its deletions carry
# no write concern of their own, the commit carries the string's.
class TransactionWriteConcernTest(WireTestCase):
    HELLO = OD(list(HELLO.items()) + [("setName", "rs0"), ("logicalSessionTimeoutMinutes", 30)])

    def test_the_commit_carries_the_write_concern_of_the_uri(self):
        run = self.start("clear-all", uri=self.uri + "&" + WRITE_CONCERN)
        seen = []
        for _ in range(10):
            request = self.server.receives(timeout=RECEIVE_TIMEOUT)
            seen.append(request.command_name)
            if request.command_name == "delete":
                in_transaction = "txnNumber" in request.doc
                self.assertEqual("writeConcern" in request.doc, not in_transaction, dict(request.doc))
                request.replies(n=1)
                if not in_transaction:
                    break  # the history's deletion, after the commit
            elif request.command_name == "commitTransaction":
                self.assertEqual(request.doc["writeConcern"]["w"], "majority")
                request.replies()
            else:
                request.replies()
        self.assertEqual(seen, ["delete", "delete", "commitTransaction", "delete"])
        self.assertEqual(run.ok(), {"humanTasksDeleted": 1, "agentTasksDeleted": 1})


if __name__ == "__main__":
    wire_support.main()
