"""The embedded store when its file is locked by another process or cannot
be written, under a running stdio server.

Locked: another process holds the write lock (an EXCLUSIVE transaction) for
longer than the server's busy timeout. Writes answer with the error result of
their tool ("database is locked"), reads go on (WAL readers never wait for
the writer), the process lives on, and writes succeed once the lock is gone.

Read-only: the file is not writable when the server starts. The server still
starts, reads work, writes answer with "attempt to write a readonly
database"; once the files are writable again (the database, and the WAL and
shared-memory files SQLite made beside it with the database's permissions),
writes succeed without a restart. A shared-memory file left read-only from
such a time does not stop the next start either.

Moved: the file is deleted, or replaced by another database, under two
running servers that share it. Each server's next write answers with an error
result naming the file and what happened, and so does every later call; each
logs it once at ERROR. Nothing is acknowledged into the file that is gone. A
server started afterwards opens the file now at the path, and the servers of
the old file ending does not remove that file's WAL.

File permissions mean nothing to root, so when run as root the servers of the
read-only test run as `nobody` (setpriv).
"""

import json
import os
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "load"))

import qc_harness as h  # noqa: E402

LOCKED = "database is locked"
READ_ONLY = "attempt to write a readonly database"
# A bound on the calls it takes for writes to work again once the files are
# writable; a test failure past it.
RECOVERY_CALLS = 20


def board(server):
    """A human task, an agent task with one item, a knowledge entry."""
    human = server.call("coordinator_create_human_task", {"prompt": "before the fault"})
    assert human.ok, human
    human_id = human.field("Task ID")
    agent = server.call("coordinator_create_agent_task", {
        "humanTaskId": human_id, "agentName": "a", "role": "r", "todos": ["first", "second"]})
    assert agent.ok, agent
    agent_id = agent.field("Task ID")
    [task] = server.call("coordinator_list_agent_tasks", {"agentName": "a"}).json_after()
    knowledge = server.call("coordinator_upsert_knowledge", {"collection": "notes", "text": "kept entry"})
    assert knowledge.ok, knowledge
    return human_id, agent_id, [i["id"] for i in task["todos"]]


def writes(human_id, agent_id, item_id, cause):
    """(tool, arguments, error text when the store refuses the write)."""
    return [
        ("coordinator_create_human_task", {"prompt": "during the fault"},
         "\u274c Error: failed to create human task: failed to insert human task: " + cause),
        ("coordinator_create_agent_task", {"humanTaskId": human_id, "agentName": "b", "role": "r", "todos": ["x"]},
         "\u274c Error: failed to create agent task: %s: %s" % (
             "failed to validate human task" if cause == LOCKED else "failed to insert agent task", cause)),
        ("coordinator_update_todo_status", {"agentTaskId": agent_id, "todoId": item_id, "status": "completed"},
         "\u274c Error: failed to update TODO status: %s: %s" % (
             "failed to retrieve agent task" if cause == LOCKED else "failed to update todo status", cause)),
        ("coordinator_update_task_status", {"taskId": human_id, "status": "in_progress"},
         "\u274c Error: failed to update task status: failed to update task status: " + cause),
        ("coordinator_upsert_knowledge", {"collection": "notes", "text": "during the fault"},
         "\u274c Error: failed to upsert knowledge: failed to insert knowledge entry: " + cause),
    ]


def json_text(text):
    """`text` as the log writes it inside its JSON fields."""
    return json.dumps(text, ensure_ascii=False)[1:-1]


class Calls:
    """Sends several calls at once and collects their replies."""

    def __init__(self, server, calls):
        self.sent = [(server.send_call(name, args), time.monotonic()) for name, args, _ in calls]
        self.server = server

    def replies(self):
        out = []
        for rid, at in self.sent:
            out.append((h.tool_reply(self.server.wait(rid)), time.monotonic() - at))
        return out


class SqliteStoreFaults(unittest.TestCase):
    def assert_reads(self, server, humans, label):
        listed = server.call("coordinator_list_human_tasks", {})
        self.assertTrue(listed.ok, "%s: %r" % (label, listed))
        self.assertEqual(len(listed.json_after()), humans, label)
        listed = server.call("coordinator_list_agent_tasks", {"agentName": "a"})
        self.assertTrue(listed.ok, "%s: %r" % (label, listed))
        self.assertEqual(len(listed.json_after()), 1, label)
        found = server.call("coordinator_query_knowledge", {"collection": "notes", "query": "kept entry"})
        self.assertFalse(found.is_error, "%s: %r" % (label, found))
        self.assertIn("kept entry", found.text, label)

    def test_locked_file(self):
        figures = h.Figures("sqlite_store")
        with h.temp_dir("qc-faults-") as data_dir:
            log = h.log_path(data_dir)
            with h.stdio_server(h.server_env(data_dir), log) as server:
                human_id, agent_id, items = board(server)
                table = writes(human_id, agent_id, items[0], LOCKED)

                holder = h.open_store(h.store_path(data_dir))
                holder.execute("BEGIN EXCLUSIVE")
                try:
                    pending = Calls(server, table)
                    # Reads while the writes wait for the lock.
                    self.assert_reads(server, 1, "locked")
                    # The lock is held until every write has answered, so
                    # each waited out the whole busy timeout.
                    answered = pending.replies()
                finally:
                    holder.execute("ROLLBACK")
                    holder.close()
                for (name, _, want), (reply, _) in zip(table, answered):
                    self.assertEqual((reply.text, reply.is_error), (want, True), name)
                self.assertTrue(server.alive(), h.tail(log))

                # The lock is gone: the same writes succeed.
                for (name, _, _), (reply, _) in zip(table, Calls(server, table).replies()):
                    self.assertTrue(reply.ok, "%s after the lock: %r" % (name, reply))
                self.assert_reads(server, 2, "after the lock")
                self.assertEqual(server.close(), 0, h.tail(log))
        figures.add("locked: slowest error result (busy timeout 5 s)", round(max(s for _, s in answered), 2), "s")
        figures.write(merge=True)

    def test_file_moved_under_running_servers(self):
        for case, what in (("deleted", "was deleted or renamed"), ("replaced", "was replaced by another file")):
            with self.subTest(case), h.temp_dir("qc-faults-") as data_dir:
                path = h.store_path(data_dir)
                logs = [h.log_path(data_dir, "first"), h.log_path(data_dir, "second")]
                cause = ("the store file %s %s while the server was running; nothing more is written to it until "
                         "a restart opens the file now at that path" % (path, what))
                with h.stdio_server(h.server_env(data_dir), logs[0]) as first, \
                        h.stdio_server(h.server_env(data_dir), logs[1]) as second:
                    human_id, agent_id, items = board(first)
                    self.assert_reads(second, 1, "shared")

                    # As a clean-up script would: the database with its WAL
                    # and shared-memory files (a new database beside the old
                    # ones' WAL would read their pages).
                    for suffix in ("", "-wal", "-shm"):
                        os.remove(path + suffix)
                    if case == "replaced":
                        with h.temp_dir("qc-faults-other-") as other_dir:
                            with h.stdio_server(h.server_env(other_dir)) as other:
                                self.assertTrue(other.call("coordinator_create_human_task", {"prompt": "other"}).ok)
                                self.assertEqual(other.close(), 0)
                            os.replace(h.store_path(other_dir), path)

                    for server, log in ((first, logs[0]), (second, logs[1])):
                        for name, args, want in writes(human_id, agent_id, items[0], cause):
                            reply = server.call(name, args)
                            self.assertTrue(reply.is_error, "%s: %r" % (name, reply))
                            self.assertIn(cause, reply.text, name)
                        # Every later call, reads included, gets the error too.
                        listed = server.call("coordinator_list_human_tasks", {})
                        self.assertEqual(listed.text, "\u274c Error: failed to list human tasks: " + cause)
                        self.assertTrue(server.alive(), h.tail(log))

                    # A server started now opens the file at the path.
                    with h.stdio_server(h.server_env(data_dir), h.log_path(data_dir, "third")) as third:
                        self.assertTrue(third.call("coordinator_create_human_task", {"prompt": "after"}).ok)
                        self.assertEqual(first.close(), 0, h.tail(logs[0]))
                        self.assertEqual(second.close(), 0, h.tail(logs[1]))
                        self.assertTrue(third.call("coordinator_create_human_task", {"prompt": "later"}).ok)
                        prompts = [t["prompt"] for t in
                                   third.call("coordinator_list_human_tasks", {}).json_after()]
                        self.assertEqual(prompts, ["other", "after", "later"] if case == "replaced"
                                         else ["after", "later"])
                        self.assertEqual(third.close(), 0)
                    self.assertEqual(h.integrity(path), ["ok"])

                for log in logs:
                    with open(log, encoding="utf-8", errors="replace") as f:
                        moved = [line for line in f if "\tERROR\t" in line and "Embedded store file moved" in line]
                    self.assertEqual(len(moved), 1, h.tail(log))
                    self.assertIn(json_text(cause), moved[0])

    def test_read_only_files(self):
        runner = h.run_as_unprivileged_user()
        if runner is None:
            self.skipTest("running as root without setpriv: file permissions cannot be tested")
        prefix, uid, gid = runner
        figures = h.Figures("sqlite_store")
        with h.temp_dir("qc-faults-") as scratch:
            data_dir = os.path.join(scratch, "data")
            os.chmod(scratch, 0o755)
            os.chown(scratch, uid, gid)
            env = h.server_env(data_dir)
            path = h.store_path(data_dir)
            log = os.path.join(scratch, "servers.log")

            def start():
                server = h.StdioServer(env, log, argv_prefix=prefix)
                try:
                    server.initialize()
                except h.ServerGone:
                    server.close()
                    self.fail("the server did not start:\n" + h.tail(log))
                return server

            def chmod_files(mode, names=("", "-wal", "-shm")):
                for suffix in names:
                    if os.path.exists(path + suffix):
                        os.chmod(path + suffix, mode)

            server = start()
            human_id, agent_id, items = board(server)
            self.assertEqual(server.close(), 0, h.tail(log))

            # The database file read-only from the start.
            chmod_files(0o444)
            server = start()
            try:
                self.assert_reads(server, 1, "read-only")
                table = writes(human_id, agent_id, items[0], READ_ONLY)
                for (name, _, want), (reply, _) in zip(table, Calls(server, table).replies()):
                    self.assertEqual((reply.text, reply.is_error), (want, True), name)
                # SQLite made the WAL and shared-memory files with the
                # database's permissions; making the folder's files writable
                # again is what brings writes back, without a restart.
                self.assertEqual(stat.S_IMODE(os.stat(path + "-shm").st_mode), 0o444)
                chmod_files(0o644)
                for (name, _, _), (reply, _) in zip(table, Calls(server, table).replies()):
                    self.assertTrue(reply.ok, "%s once writable: %r" % (name, reply))
                self.assert_reads(server, 2, "writable again")
                self.assertEqual(server.close(), 0, h.tail(log))
            finally:
                if server.alive():
                    server.kill()

            # A read-only shared-memory file left behind by such a time
            # (a reader that could not remove it) beside a writable database.
            chmod_files(0o444)
            reader = start()
            self.assert_reads(reader, 2, "read-only again")
            self.assertEqual(reader.close(), 0, h.tail(log))
            self.assertTrue(os.path.exists(path + "-shm"))
            chmod_files(0o644, names=("",))
            server = start()
            try:
                self.assert_reads(server, 2, "read-only shared memory")
                reply = server.call("coordinator_create_human_task", {"prompt": "refused"})
                self.assertEqual(reply.text, "\u274c Error: failed to create human task: failed to insert human "
                                             "task: " + READ_ONLY)
                chmod_files(0o644)
                failed = 0
                while True:
                    reply = server.call("coordinator_create_human_task", {"prompt": "accepted"})
                    if reply.ok:
                        break
                    self.assertEqual(reply.text, "\u274c Error: failed to create human task: failed to insert "
                                                 "human task: " + READ_ONLY)
                    failed += 1
                    self.assertLess(failed, RECOVERY_CALLS, "writes did not come back")
                listed = server.call("coordinator_list_human_tasks", {})
                prompts = sorted(t["prompt"] for t in listed.json_after())
                self.assertEqual(prompts, ["accepted", "before the fault", "during the fault"])
                self.assertEqual(server.close(), 0, h.tail(log))
            finally:
                if server.alive():
                    server.kill()
            self.assertEqual(h.integrity(path), ["ok"])
        figures.add("read-only shared memory: refused calls after the files were writable", failed)
        figures.write(merge=True)


if __name__ == "__main__":
    h.binary()
    unittest.main(argv=sys.argv[:1], verbosity=2)
