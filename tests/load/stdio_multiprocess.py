"""Several stdio servers on one embedded store file, writing at once, as when
several MCP clients on one machine each start their own server.

Four processes each create human and agent tasks and complete their share of
the TODO items of ten shared agent tasks (five items of each), with several
calls in flight per process. Every call must succeed (a busy database must be
waited for, never answered with "database is locked"); afterwards a fresh
server lists every acknowledged task, each shared task is completed with the
automatic-completion notes exactly once (see qc_harness.COMPLETION_OBSERVER),
and the file passes SQLite's integrity check.
"""

import random
import sys
import threading
import time
import unittest

import qc_harness as h

PROCESSES = 4
HUMAN_CREATES = 1000  # per process
AGENT_CREATES = 25  # per process
SHARED_TASKS = 10
ITEMS = 20
WINDOW = 8  # calls in flight per process


class StdioMultiprocess(unittest.TestCase):
    def test_processes_sharing_one_file_lose_nothing(self):
        figures = h.Figures("stdio_multiprocess")
        rng = random.Random(h.seed())
        with h.temp_dir("qc-load-") as data_dir:
            env = h.server_env(data_dir)
            path = h.store_path(data_dir)

            # The shared tasks, made by a server of their own.
            with h.stdio_server(env, h.log_path(data_dir)) as setup:
                parent = setup.call("coordinator_create_human_task", {"prompt": "shared parent"})
                self.assertFalse(parent.is_error, parent)
                parent_id = parent.field("Task ID")
                for k in range(SHARED_TASKS):
                    created = setup.call("coordinator_create_agent_task", {
                        "humanTaskId": parent_id, "agentName": "shared-%d" % k, "role": "shared",
                        "todos": ["shared %d item %d" % (k, i) for i in range(ITEMS)]})
                    self.assertFalse(created.is_error, created)
                listed = setup.call("coordinator_list_agent_tasks", {"humanTaskId": parent_id})
                shared = {t["id"]: [item["id"] for item in t["todos"]] for t in listed.json_after()}
                self.assertEqual(len(shared), SHARED_TASKS)
                self.assertEqual(setup.close(), 0)
            h.install_completion_observer(path)

            share = ITEMS // PROCESSES
            plans = []
            for p in range(PROCESSES):
                ops = [("coordinator_create_human_task", {"prompt": "process %d create %d" % (p, j)}, ("human", j))
                       for j in range(HUMAN_CREATES)]
                ops += [("coordinator_create_agent_task", {
                    "humanTaskId": parent_id, "agentName": "process-%d" % p, "role": "writer",
                    "todos": ["p%d a%d first" % (p, j), "p%d a%d second" % (p, j)]}, ("agent", j))
                        for j in range(AGENT_CREATES)]
                ops += [("coordinator_update_todo_status",
                         {"agentTaskId": task, "todoId": items[i], "status": "completed"}, ("todo", task, items[i]))
                        for task, items in shared.items() for i in range(p * share, (p + 1) * share)]
                rng.shuffle(ops)
                plans.append(ops)

            logs = [h.log_path(data_dir) for _ in range(PROCESSES)]
            servers = [h.StdioServer(env, logs[p]) for p in range(PROCESSES)]
            try:
                for s in servers:
                    s.initialize()
                barrier = threading.Barrier(PROCESSES + 1, timeout=h.START_TIMEOUT)
                replies = [[] for _ in range(PROCESSES)]
                leftovers = [None] * PROCESSES
                failures = []

                def drive(p):
                    try:
                        barrier.wait()
                        leftovers[p] = h.run_pipelined(
                            servers[p], plans[p], WINDOW,
                            lambda tag, reply, seconds: replies[p].append((tag, reply, seconds)))
                    except Exception as e:  # noqa: BLE001 - reported below
                        failures.append("process %d: %r" % (p, e))

                threads = [threading.Thread(target=drive, args=(p,), daemon=True) for p in range(PROCESSES)]
                for t in threads:
                    t.start()
                barrier.wait()
                t0 = time.monotonic()
                for t in threads:
                    t.join(timeout=h.REPLY_TIMEOUT * 10)
                elapsed = time.monotonic() - t0
                self.assertFalse([t for t in threads if t.is_alive()], "drivers still running")
                self.assertEqual(failures, [])
                self.assertEqual(leftovers, [{}] * PROCESSES)
                statuses = [s.close() for s in servers]
                self.assertEqual(statuses, [0] * PROCESSES, [h.tail(log) for log in logs])
            finally:
                for s in servers:
                    if s.alive():
                        s.kill()

            errors = [(tag, reply.text) for rs in replies for tag, reply, _ in rs if not reply.ok]
            self.assertEqual(errors, [], "calls answered with errors")
            humans, agents, latencies = {}, set(), {"human": [], "agent": [], "todo": []}
            for p, rs in enumerate(replies):
                self.assertEqual(len(rs), len(plans[p]))
                for tag, reply, seconds in rs:
                    latencies[tag[0]].append(seconds)
                    if tag[0] == "human":
                        humans[reply.field("Task ID")] = "process %d create %d" % (p, tag[1])
                    elif tag[0] == "agent":
                        agents.add(reply.field("Task ID"))
            self.assertEqual(len(humans), PROCESSES * HUMAN_CREATES)
            self.assertEqual(len(agents), PROCESSES * AGENT_CREATES)

            self.assertEqual(h.integrity(path), ["ok"])
            with h.stdio_server(env, h.log_path(data_dir)) as check:
                listed = check.call("coordinator_list_human_tasks", {})
                self.assertFalse(listed.is_error, listed)
                board = {t["id"]: t["prompt"] for t in listed.json_after()}
                self.assertEqual(len(board), len(humans) + 1)
                self.assertEqual({k: board.get(k) for k in humans}, humans)
                listed = check.call("coordinator_list_agent_tasks", {"humanTaskId": parent_id})
                tasks = {t["id"]: t for t in listed.json_after()}
                self.assertEqual(set(tasks), set(shared) | agents)
                for task_id in shared:
                    self.assertEqual(tasks[task_id]["status"], "completed")
                    self.assertEqual(tasks[task_id]["notes"], h.AUTO_COMPLETION_NOTES)
                    self.assertEqual([i["status"] for i in tasks[task_id]["todos"]], ["completed"] * ITEMS)
                for task_id in agents:
                    self.assertEqual(tasks[task_id]["status"], "pending")
                self.assertEqual(check.close(), 0)
            observer = h.open_store(path)
            counts = h.completion_counts(observer)
            observer.close()
            self.assertEqual({t: counts[t] for t in shared}, {t: 1 for t in shared})
            self.assertEqual({t: counts[t] for t in agents}, {t: 0 for t in agents})

            calls = sum(len(p) for p in plans)
            figures.add("processes", PROCESSES)
            figures.add("calls in flight per process", WINDOW)
            figures.add("calls", calls)
            figures.add("wall time", round(elapsed, 2), "s")
            figures.add("throughput (all processes)", round(calls / elapsed, 1), "calls/s")
            figures.add_latencies("create_human_task latency", latencies["human"])
            figures.add_latencies("create_agent_task latency", latencies["agent"])
            figures.add_latencies("update_todo_status latency", latencies["todo"])
        figures.write()


if __name__ == "__main__":
    h.binary()
    unittest.main(argv=sys.argv[:1], verbosity=2)
