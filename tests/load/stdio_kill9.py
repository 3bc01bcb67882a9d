"""kill -9 of a stdio server at random moments while it writes, 100 times on
one embedded store file.

Each run starts a server on the same file, keeps several writes in flight
(human task and agent task creations, TODO completions that may complete
their task) and kills the process with SIGKILL at a random moment, from
start-up on. A write counts as acknowledged when its "✓" reply was written by
the server, even if the test reads it from the pipe only after the kill.

After every second kill the test opens the file itself: SQLite's integrity
check must say "ok", every acknowledged write must be there, and a TODO
change must never be stored without its automatic completion or the other
way round. The other kills leave the crashed file to the next server, which
must open it and go on. At the end a fresh server lists the whole board.
"""

import os
import random
import signal
import sys
import threading
import time
import unittest

import qc_harness as h

RUNS = 100
POOL_TASKS = 80  # agent tasks whose items the runs complete
ITEMS = 5  # per pool task: tasks complete often, some just before a kill
WINDOW = 4
OPS_PER_RUN = 200  # more than a run gets through before its kill
KILL_AFTER_ACKS = 120  # a run writing is killed after 0 to this many replies...
KILL_JITTER = 0.005  # ...and a random fraction of this many seconds
START_KILL_SHARE = 0.15  # runs killed at a random moment of start-up


class StdioKill9(unittest.TestCase):
    def check_file(self, path, humans, agents, todos, pool):
        """Integrity and durability of everything acknowledged so far."""
        self.assertEqual(h.integrity(path), ["ok"])
        conn = h.open_store(path)
        try:
            stored_humans = dict(conn.execute("SELECT task_id, prompt FROM human_tasks"))
            self.assertEqual({k: stored_humans.get(k) for k in humans}, humans, "acknowledged human tasks lost")
            stored_agents = {row[0] for row in conn.execute("SELECT task_id FROM agent_tasks")}
            self.assertEqual(agents - stored_agents, set(), "acknowledged agent tasks lost")
            items = {}
            for task_id, todo_id, status, completed_at in conn.execute(
                    "SELECT a.task_id, t.todo_id, t.status, t.completed_at FROM todo_items t "
                    "JOIN agent_tasks a ON a.seq = t.task_seq"):
                items[(task_id, todo_id)] = (status, completed_at)
            lost = [k for k in todos if items.get(k, ("",))[0] != "completed"]
            self.assertEqual(lost, [], "acknowledged TODO completions lost")
            # A TODO change and the completion it causes land together.
            counts = h.completion_counts(conn)
            tasks = dict(((row[0]), (row[1], row[2])) for row in conn.execute(
                "SELECT task_id, status, notes FROM agent_tasks"))
            for task_id, item_ids in pool.items():
                all_done = all(items[(task_id, i)][0] == "completed" for i in item_ids)
                status, notes = tasks[task_id]
                if all_done:
                    self.assertEqual((status, notes, counts[task_id]), ("completed", h.AUTO_COMPLETION_NOTES, 1),
                                     task_id)
                else:
                    self.assertEqual((status, counts[task_id]), ("pending", 0), task_id)
        finally:
            conn.close()

    def test_acknowledged_writes_survive_kill_9(self):
        figures = h.Figures("stdio_kill9")
        rng = random.Random(h.seed())
        with h.temp_dir("qc-kill-") as data_dir:
            env = h.server_env(data_dir)
            path = h.store_path(data_dir)
            log = os.path.join(data_dir, "servers.log")

            with h.stdio_server(env, log) as setup:
                parent_id = setup.call("coordinator_create_human_task", {"prompt": "kill parent"}).field("Task ID")
                for k in range(POOL_TASKS):
                    created = setup.call("coordinator_create_agent_task", {
                        "humanTaskId": parent_id, "agentName": "pool", "role": "pool",
                        "todos": ["pool %d item %d" % (k, i) for i in range(ITEMS)]})
                    self.assertFalse(created.is_error, created)
                pool = {t["id"]: [i["id"] for i in t["todos"]]
                        for t in setup.call("coordinator_list_agent_tasks", {"agentName": "pool"}).json_after()}
                self.assertEqual(len(pool), POOL_TASKS)
                self.assertEqual(setup.close(), 0)
            h.install_completion_observer(path)
            # One task's items after another's (each task's in a random
            # order), so that tasks complete now and then throughout the runs,
            # some of them just before a kill.
            todo_queue = []
            for task, items in pool.items():
                todo_queue += [(task, item) for item in rng.sample(items, len(items))]
            todo_queue.reverse()

            humans = {}
            agents, todos = set(), set()
            killed_at_start = killed_mid_write = 0
            in_flight_at_kill = []
            acked_per_run = []
            errors = []
            startups = []
            startup_estimate = 0.1  # seconds; the median start-up seen so far once there is one

            for run in range(RUNS):
                ops = []
                for j in range(OPS_PER_RUN):
                    roll = rng.random()
                    if roll < 0.3 and todo_queue:
                        task, item = todo_queue.pop()
                        ops.append(("coordinator_update_todo_status",
                                    {"agentTaskId": task, "todoId": item, "status": "completed"}, ("todo", task, item)))
                    elif roll < 0.5:
                        ops.append(("coordinator_create_agent_task", {
                            "humanTaskId": parent_id, "agentName": "run-%d" % run, "role": "writer",
                            "todos": ["r%d o%d a" % (run, j), "r%d o%d b" % (run, j)]}, ("agent",)))
                    else:
                        prompt = "run %d op %d" % (run, j)
                        ops.append(("coordinator_create_human_task", {"prompt": prompt}, ("human", prompt)))

                acked = [0]

                def on_reply(tag, reply, _seconds):
                    if not reply.ok:
                        errors.append((run, tag, reply.text))
                        return
                    acked[0] += 1
                    if acked[0] == kill_after and timer.ident is None:
                        timer.start()
                    if tag[0] == "human":
                        self.assertTrue(reply.text.endswith("\n\nPrompt: " + tag[1]), reply)
                        humans[reply.field("Task ID")] = tag[1]
                    elif tag[0] == "agent":
                        agents.add(reply.field("Task ID"))
                    else:
                        todos.add((tag[1], tag[2]))

                # Some kills aim at start-up (opening the file, perhaps
                # recovering it), the rest at a moment while writes are in
                # flight: after a random number of replies, plus a little.
                at_start = rng.random() < START_KILL_SHARE
                kill_after = -1 if at_start else rng.randrange(0, KILL_AFTER_ACKS)
                server = h.StdioServer(env, log)
                kill = lambda pid=server.pid: os.kill(pid, signal.SIGKILL)  # noqa: E731
                timer = threading.Timer(rng.uniform(0, startup_estimate if at_start else KILL_JITTER), kill)
                try:
                    if at_start:
                        timer.start()
                    started = False
                    try:
                        server.initialize()
                        started = True
                        startups.append(time.monotonic() - server.started)
                    except h.ServerGone:
                        pass
                    leftover = {}
                    if started:
                        if kill_after == 0:
                            timer.start()
                        leftover = h.run_pipelined(server, ops, WINDOW, on_reply)
                    if timer.ident is None:  # every call answered before the kill was due
                        timer.start()
                    timer.join()
                    server.proc.wait(timeout=30)
                    self.assertEqual(server.proc.returncode, -signal.SIGKILL, "run %d: %s" % (run, h.tail(log)))
                    # Replies written before the kill are acknowledgements too.
                    late = server.drain()
                    for rid, tag in leftover.items():
                        if rid in late:
                            on_reply(tag, h.tool_reply(late[rid]), 0)
                    if not started:
                        killed_at_start += 1
                    else:
                        killed_mid_write += 1
                        in_flight_at_kill.append(len([r for r in leftover if r not in late]))
                    if startups:
                        startup_estimate = sorted(startups)[len(startups) // 2]
                finally:
                    timer.cancel()
                    if server.alive():
                        server.kill()
                    else:
                        server._finish()
                acked_per_run.append(acked[0])
                self.assertEqual(errors, [])
                if run % 2 == 0:
                    self.check_file(path, humans, agents, todos, pool)

            # The last crashed file, reopened by a server.
            with h.stdio_server(env, log) as final:
                listed = final.call("coordinator_list_human_tasks", {})
                self.assertFalse(listed.is_error, listed)
                board = {t["id"]: t["prompt"] for t in listed.json_after()}
                self.assertEqual({k: board.get(k) for k in humans}, humans)
                listed = final.call("coordinator_list_agent_tasks", {})
                self.assertFalse(listed.is_error, listed)
                listed_agents = {t["id"]: t for t in listed.json_after()}
                self.assertEqual(agents - set(listed_agents), set())
                for task_id, item_id in todos:
                    [item] = [i for i in listed_agents[task_id]["todos"] if i["id"] == item_id]
                    self.assertEqual(item["status"], "completed")
                self.assertEqual(final.close(), 0)
            self.check_file(path, humans, agents, todos, pool)

            completed_pool = sum(1 for t in pool if all((t, i) in todos for i in pool[t]))
            figures.add("runs (each ended by SIGKILL)", RUNS)
            figures.add("kills before the first reply (start-up)", killed_at_start)
            figures.add("kills while writing", killed_mid_write)
            figures.add("kills with calls still unanswered", sum(1 for n in in_flight_at_kill if n > 0))
            figures.add_latencies("start-up to initialize reply", startups)
            figures.add("acknowledged writes (all runs)", sum(acked_per_run))
            figures.add("acknowledged writes per run (max)", max(acked_per_run))
            figures.add("TODO completions acknowledged", len(todos))
            figures.add("pool tasks completed by acknowledged calls", completed_pool)
        figures.write()


if __name__ == "__main__":
    h.binary()
    unittest.main(argv=sys.argv[:1], verbosity=2)
