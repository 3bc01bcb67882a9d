"""Load over HTTP: 50 sessions, each on its own keep-alive connection, make
200 coordinator_create_human_task calls each, all sessions at once. Every
call must answer "✓" with a task id of its own, and the board must then list
exactly the 10000 acknowledged tasks, each once, with its prompt.
"""

import sys
import threading
import time
import unittest

import qc_harness as h

SESSIONS = 50
CALLS_PER_SESSION = 200
START_BARRIER_TIMEOUT = 120


class HttpCreateLoad(unittest.TestCase):
    def test_every_acknowledged_create_is_listed_once(self):
        figures = h.Figures("http_create_load")
        with h.temp_dir("qc-load-") as data_dir, h.HttpServer({}, data_dir, h.log_path(data_dir)) as server:
            log = server.stderr_path
            barrier = threading.Barrier(SESSIONS + 1, timeout=START_BARRIER_TIMEOUT)
            results = [None] * SESSIONS  # per session: list of (prompt, reply, seconds)
            failures = []
            connects = [0] * SESSIONS

            def session(i):
                replies = []
                try:
                    s = h.HttpSession(server.port).initialize()
                    barrier.wait()
                    for j in range(CALLS_PER_SESSION):
                        prompt = "load prompt s%02d c%03d" % (i, j)
                        t0 = time.monotonic()
                        reply = s.call("coordinator_create_human_task", {"prompt": prompt})
                        replies.append((prompt, reply, time.monotonic() - t0))
                    connects[i] = s.connects
                    s.close()
                except Exception as e:  # noqa: BLE001 - reported below
                    failures.append("session %d after %d calls: %r" % (i, len(replies), e))
                    barrier.abort()
                results[i] = replies

            threads = [threading.Thread(target=session, args=(i,), daemon=True) for i in range(SESSIONS)]
            for t in threads:
                t.start()
            try:
                barrier.wait()
            except threading.BrokenBarrierError:
                pass
            t0 = time.monotonic()
            for t in threads:
                t.join(timeout=h.REPLY_TIMEOUT * 5)
            elapsed = time.monotonic() - t0
            self.assertFalse([t for t in threads if t.is_alive()], "sessions still running")
            self.assertEqual(failures, [], h.tail(log))
            self.assertTrue(server.alive(), "server died under load:\n" + h.tail(log))

            acked = {}
            latencies = []
            for replies in results:
                self.assertEqual(len(replies), CALLS_PER_SESSION)
                for prompt, reply, seconds in replies:
                    latencies.append(seconds)
                    self.assertFalse(reply.is_error, reply)
                    self.assertTrue(reply.text.startswith("\u2713 Human task created successfully\n\nTask ID: "),
                                    reply)
                    self.assertTrue(reply.text.endswith("\n\nPrompt: " + prompt), reply)
                    task_id = reply.field("Task ID")
                    self.assertNotIn(task_id, acked, "task id handed out twice")
                    acked[task_id] = prompt
            self.assertEqual(len(acked), SESSIONS * CALLS_PER_SESSION)

            lister = h.HttpSession(server.port).initialize()
            listing = lister.call("coordinator_list_human_tasks", {})
            lister.close()
            self.assertFalse(listing.is_error, listing)
            self.assertTrue(listing.text.startswith("\u2713 Retrieved %d human tasks\n\nTasks:\n" % len(acked)),
                            listing.text[:200])
            listed = listing.json_after()
            self.assertEqual(len(listed), len(acked))
            self.assertEqual({t["id"]: t["prompt"] for t in listed}, acked)

            figures.add("sessions", SESSIONS)
            figures.add("calls", len(acked))
            figures.add("wall time", round(elapsed, 2), "s")
            figures.add("throughput", round(len(acked) / elapsed, 1), "calls/s")
            figures.add_latencies("call latency", latencies)
            figures.add("TCP connections opened per session (max)", max(connects))
        figures.write()


if __name__ == "__main__":
    h.binary()
    unittest.main(argv=sys.argv[:1], verbosity=2)
