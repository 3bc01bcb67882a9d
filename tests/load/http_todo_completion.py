"""Concurrent completion over HTTP: an agent task with 20 TODO items, 20
sessions completing one item each at the same moment, 200 rounds with a fresh
task each round. Afterwards every item and every task is "completed", the
task with the automatic-completion notes, and the automatic completion ran
exactly once per task.

"Exactly once" is read from the store file: the test adds a trigger to it
(qc_harness.COMPLETION_OBSERVER) that records every write of an agent task's
status in the same transaction as that write. Twenty requests that each
re-read the task after their own change could see it complete more than
once; a request that misses it would leave the task open. Both show in the
count of recorded completions, which must be 1 for every task.
"""

import sys
import threading
import time
import unittest

import qc_harness as h

ROUNDS = 200
ITEMS = 20
BARRIER_TIMEOUT = h.REPLY_TIMEOUT * 2


class HttpTodoCompletion(unittest.TestCase):
    def test_concurrent_completions_complete_each_task_once(self):
        figures = h.Figures("http_todo_completion")
        with h.temp_dir("qc-load-") as data_dir:
            log = h.log_path(data_dir)
            with h.HttpServer({}, data_dir, log) as server:
                path = h.store_path(data_dir)
                h.install_completion_observer(path)
                observer = h.open_store(path)
                coordinator = h.HttpSession(server.port).initialize()
                parent = coordinator.call("coordinator_create_human_task", {"prompt": "completion load"})
                self.assertFalse(parent.is_error, parent)
                parent_id = parent.field("Task ID")

                # Each round: the coordinator publishes the round's item ids,
                # the workers complete one each between two barriers.
                start = threading.Barrier(ITEMS + 1, timeout=BARRIER_TIMEOUT)
                done = threading.Barrier(ITEMS + 1, timeout=BARRIER_TIMEOUT)
                round_state = {"task": None, "items": None}
                replies = [[] for _ in range(ITEMS)]
                failures = []
                latencies = []
                lat_lock = threading.Lock()

                def worker(i):
                    try:
                        s = h.HttpSession(server.port).initialize()
                        for _ in range(ROUNDS):
                            start.wait()
                            task, item = round_state["task"], round_state["items"][i]
                            t0 = time.monotonic()
                            reply = s.call("coordinator_update_todo_status",
                                           {"agentTaskId": task, "todoId": item, "status": "completed"})
                            with lat_lock:
                                latencies.append(time.monotonic() - t0)
                            replies[i].append((task, item, reply))
                            done.wait()
                        s.close()
                    except threading.BrokenBarrierError:
                        pass
                    except Exception as e:  # noqa: BLE001 - reported below
                        failures.append("worker %d: %r" % (i, e))
                        start.abort()
                        done.abort()

                threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(ITEMS)]
                for t in threads:
                    t.start()
                task_ids = []
                t0 = time.monotonic()
                try:
                    for r in range(ROUNDS):
                        agent = "round-%03d" % r
                        created = coordinator.call("coordinator_create_agent_task", {
                            "humanTaskId": parent_id, "agentName": agent, "role": "worker",
                            "todos": ["item %d of round %d" % (k, r) for k in range(ITEMS)]})
                        self.assertFalse(created.is_error, created)
                        task_id = created.field("Task ID")
                        listed = coordinator.call("coordinator_list_agent_tasks", {"agentName": agent})
                        self.assertFalse(listed.is_error, listed)
                        [task] = listed.json_after()
                        self.assertEqual(task["id"], task_id)
                        round_state["task"] = task_id
                        round_state["items"] = [item["id"] for item in task["todos"]]
                        self.assertEqual(len(round_state["items"]), ITEMS)
                        task_ids.append(task_id)
                        start.wait()
                        done.wait()
                        # Checked each round, so a fault names its round.
                        self.assertEqual(h.completion_counts(observer).get(task_id), 1,
                                         "round %d: automatic completions of %s" % (r, task_id))
                except threading.BrokenBarrierError:
                    pass
                finally:
                    # A failed round must not leave the workers waiting.
                    if len(task_ids) < ROUNDS or failures:
                        start.abort()
                        done.abort()
                elapsed = time.monotonic() - t0
                for t in threads:
                    t.join(timeout=BARRIER_TIMEOUT)
                self.assertEqual(failures, [], h.tail(log))
                self.assertEqual(len(task_ids), ROUNDS)

                for i in range(ITEMS):
                    self.assertEqual(len(replies[i]), ROUNDS)
                    for task, item, reply in replies[i]:
                        self.assertFalse(reply.is_error, reply)
                        self.assertEqual(reply.text, "\u2713 TODO status updated successfully\n\nAgent Task ID: %s"
                                         "\nTODO ID: %s\nNew Status: completed" % (task, item))

                # The board as the server reads it back.
                listed = coordinator.call("coordinator_list_agent_tasks", {"humanTaskId": parent_id})
                self.assertFalse(listed.is_error, listed)
                tasks = {t["id"]: t for t in listed.json_after()}
                self.assertEqual(set(tasks), set(task_ids))
                for task_id in task_ids:
                    task = tasks[task_id]
                    self.assertEqual(task["status"], "completed", task_id)
                    self.assertEqual(task["notes"], h.AUTO_COMPLETION_NOTES, task_id)
                    self.assertEqual(len(task["todos"]), ITEMS)
                    for item in task["todos"]:
                        self.assertEqual(item["status"], "completed", item)
                        self.assertIn("completedAt", item)
                        # The completion is the task's last write: it comes
                        # after (or in the same millisecond as) every item.
                        self.assertGreaterEqual(h.rfc3339_ms(task["updatedAt"]), h.rfc3339_ms(item["completedAt"]),
                                                task_id)
                counts = h.completion_counts(observer)
                self.assertEqual({t: counts.get(t) for t in task_ids}, {t: 1 for t in task_ids})
                # Nothing else ever set a task's status.
                other = observer.execute("SELECT COUNT(*) FROM qc_test_status_writes WHERE new_status <> "
                                         "'completed' OR notes <> ?", (h.AUTO_COMPLETION_NOTES,)).fetchone()[0]
                self.assertEqual(other, 0)
                observer.close()
                coordinator.close()
                self.assertTrue(server.alive())

                figures.add("rounds", ROUNDS)
                figures.add("concurrent completions per round", ITEMS)
                figures.add("wall time", round(elapsed, 2), "s")
                figures.add("rounds per second", round(ROUNDS / elapsed, 2))
                figures.add_latencies("completion call latency", latencies)
        figures.write()


if __name__ == "__main__":
    h.binary()
    unittest.main(argv=sys.argv[:1], verbosity=2)
