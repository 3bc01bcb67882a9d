"""A team server: three instances on one MongoDB (mongo-java-server, or the
server COORDINATOR_TEST_MONGODB_URI names) behind HAProxy, and again behind
nginx, each run with the configuration shipped in packaging/.

- stateless clients write through the balancer, spread over every instance,
  and every instance lists every acknowledged write; the official Python
  SDK 2.x client works through the balancer;
- session-era sessions through the balancer keep working, each on the one
  instance that opened it;
- a listener on one instance's board hears a note and a task written through
  another, and that board lists the task; a session subscribed to a task's
  resource on one instance is told of a change made through another (once
  the server offers subscriptions; skipped until then);
- an event stream passes through the balancer as it comes; a 4 MiB body
  passes and a larger one is refused;
- kill -9 of one instance under load: writes go on through the others, none
  acknowledged is lost, and the dead instance's session is answered 404
  "session not found" by the others, after which a new session works.

Every loop is bounded in count and time, everything listens on 127.0.0.1,
and every process is stopped by PID when its class ends. Nothing here
asserts on speed: the bench (scripts/bench team) measures it.
"""

import os
import subprocess
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import team  # noqa: E402

WRITERS = 8
WRITES_EACH = 15
# A bound on waiting for an event, far above the polling interval (1 s):
# missing it is a fault, and how long it took is the bench's to report.
EVENT_TIMEOUT = 15.0
SKIP = 77


class TeamTests:
    """The checks, run once per balancer (the subclasses below)."""

    KIND = None

    @classmethod
    def setUpClass(cls):
        reason = team.balancer_missing(cls.KIND)
        if reason:
            raise unittest.SkipTest(reason)
        cls.team = team.Team(cls.KIND, URI)
        cls.addClassCleanup(cls.team.stop)

    def fail_with_logs(self, message):
        self.fail("%s\n%s" % (message, self.team.logs()))

    def write_concurrently(self, port, writers, each, label, on_progress=None):
        """`writers` threads, each with its own connection, creating up to
        `each` tasks through `port`. Gives (acknowledged ids, failures as
        (writer, index)); `self.outcomes[writer]` keeps each writer's results
        in order (True: acknowledged)."""
        acked, failures = [], []
        self.outcomes = [[] for _ in range(writers)]
        lock = threading.Lock()

        def writer(n):
            client = team.Client(port)
            try:
                for i in range(each):
                    task_id = team.create_task(client, "%s writer %d task %d" % (label, n, i))
                    with lock:
                        (acked if task_id else failures).append(task_id or (n, i))
                        self.outcomes[n].append(bool(task_id))
                    if on_progress is not None:
                        on_progress()
            finally:
                client.close()

        threads = [threading.Thread(target=writer, args=(n,)) for n in range(writers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(600)
            self.assertFalse(t.is_alive(), "a writer did not finish")
        return acked, failures

    def assert_listed_everywhere(self, acked, instances):
        for instance in instances:
            listed = team.listed_task_ids(instance.port)
            missing = set(acked) - listed
            self.assertFalse(missing, "instance on port %d does not list %d acknowledged tasks, e.g. %r"
                             % (instance.port, len(missing), sorted(missing)[:3]))

    def test_stateless_writes_through_the_balancer_are_listed_by_every_instance(self):
        before = self.team.balancer.served()
        acked, failures = self.write_concurrently(self.team.balancer.port, WRITERS, WRITES_EACH, "stateless")
        self.assertEqual(failures, [], "writes refused with all instances up")
        self.assertEqual(len(set(acked)), WRITERS * WRITES_EACH)
        # Spread in turn: each instance served about a third of them.
        after = self.team.balancer.served()
        served = {addr: after.get(addr, 0) - before.get(addr, 0) for addr in after}
        addresses = {"127.0.0.1:%d" % i.port for i in self.team.instances}
        self.assertEqual(set(served), addresses, served)
        for addr, n in served.items():
            self.assertGreaterEqual(n, len(acked) // 6, "instance %s served too few: %r" % (addr, served))
        self.assert_listed_everywhere(acked, self.team.instances)

    def test_sessions_through_the_balancer_keep_working_on_their_instance(self):
        sessions = [team.Session(self.team.balancer.port) for _ in range(6)]
        try:
            owners = []
            for s in sessions:
                self.assertIn("result", s.initialize())
                for i in range(3):
                    reply = s.call("coordinator_create_human_task", {"prompt": "session %s call %d" % (s.id, i)})
                    self.assertFalse(reply.is_error, reply.text)
                status, _, listing = s.request("tools/list")
                self.assertEqual(status, 200)
                self.assertEqual(len(listing["result"]["tools"]), 16)
                self.assertEqual(s.open_stream(), (200, "text/event-stream"))
                found = team.session_owner(s.id, self.team.instances)
                self.assertEqual(len(found), 1, "the session is known to exactly one instance")
                owners.append(found[0].port)
            self.check_placement(owners)
        finally:
            for s in sessions:
                s.close()

    def check_placement(self, owners):
        raise NotImplementedError

    def test_a_board_on_one_instance_hears_writes_through_another(self):
        a, c = self.team.instances[0], self.team.instances[2]
        stream = team.EventStream(a.port)
        try:
            if stream.wait_for("ready", timeout=EVENT_TIMEOUT) is None:
                self.fail_with_logs("no ready event on instance A's board")
            writer = team.Client(c.port)
            try:
                # A note: the knowledge base is written through C.
                seen = stream.count()
                status, reply = writer.tool("coordinator_upsert_knowledge",
                                            {"collection": "team", "text": "a note written through C"})
                self.assertEqual(status, 200)
                self.assertFalse(reply.is_error, reply.text)
                if stream.wait_for("change", after=seen, timeout=EVENT_TIMEOUT) is None:
                    self.fail_with_logs("A's board did not hear a note written through C")
                # A task, which A's board then lists.
                seen = stream.count()
                task_id = team.create_task(writer, "a task created through C")
                self.assertIsNotNone(task_id)
                if stream.wait_for("change", after=seen, timeout=EVENT_TIMEOUT) is None:
                    self.fail_with_logs("A's board did not hear a task created through C")
            finally:
                writer.close()
        finally:
            stream.close()
        board = team.Client(a.port)
        try:
            status, _, data = board.send("GET", "/board/api/human-tasks?limit=200")
        finally:
            board.close()
        self.assertEqual(status, 200, data[:300])
        listed = [item["humanTask"]["id"] for item in team.json.loads(data)["items"]]
        self.assertIn(task_id, listed)

    def test_an_event_stream_through_the_balancer_is_passed_on_as_it_comes(self):
        # A balancer that held answers back would keep the stream's events
        # until its buffer filled or the stream ended: neither happens here.
        stream = team.EventStream(self.team.balancer.port)
        try:
            if stream.wait_for("ready", timeout=EVENT_TIMEOUT) is None:
                self.fail_with_logs("no ready event through the balancer")
            seen = stream.count()
            writer = team.Client(self.team.balancer.port)
            try:
                self.assertIsNotNone(team.create_task(writer, "heard through the balancer"))
            finally:
                writer.close()
            if stream.wait_for("change", after=seen, timeout=EVENT_TIMEOUT) is None:
                self.fail_with_logs("the board's stream through the balancer did not pass a change on")
        finally:
            stream.close()

    def test_the_python_sdk_client_works_through_the_balancer(self):
        python = os.path.expanduser("~/.cache/quorvane-coordinator/mcp-python/bin/python")
        if not os.access(python, os.X_OK):
            self.skipTest("no Python MCP SDK (scripts/setup installs it)")
        done = subprocess.run([python, os.path.join(HERE, "sdk_through_balancer.py"),
                               "http://127.0.0.1:%d/mcp" % self.team.balancer.port, team.TOKEN],
                              capture_output=True, text=True, timeout=180)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr[-3000:])

    def test_a_body_of_4_mib_passes_the_balancer_and_a_larger_one_is_refused(self):
        for size, want in ((4 * 1024 * 1024, 200), (4 * 1024 * 1024 + 1, 413)):
            with self.subTest(size=size):
                status = team.post_status(self.team.balancer.port, team.padded_request("tools/list", size),
                                          team.stateless_headers("tools/list"))
                self.assertEqual(status, want)

    def test_a_subscription_on_one_instance_hears_a_write_through_another(self):
        self.subscription_listener_hears_another_instance(self.team.instances[2])

    def subscription_listener_hears_another_instance(self, writer_instance):
        """A session on one instance subscribes to a task's resource
        (resources/subscribe) and is told on its GET stream
        (notifications/resources/updated) of a change made through another
        instance. Skipped while the server does not offer subscriptions.

        Resources are listed once, at start-up: the task is made first, then
        the listening instance is started, so that it serves the task's
        resource."""
        writer = team.Client(writer_instance.port)
        try:
            task_id = team.create_task(writer, "watched from another instance")
            self.assertIsNotNone(task_id)
            listener = team.start_instance(URI, self.team.database, self.team.work_dir, "listener")
            session = team.Session(listener.port)
            try:
                capabilities = session.initialize()["result"]["capabilities"]
                if not capabilities.get("resources", {}).get("subscribe"):
                    self.skipTest("the server does not offer resource subscriptions")
                uri = "quorvane://task/human/" + task_id
                stream = team.SessionStream(session)
                try:
                    status, data, reply = session.request("resources/subscribe", {"uri": uri})
                    self.assertEqual(status, 200, data[:300])
                    self.assertIn("result", reply)
                    status, update = writer.tool("coordinator_update_task_status",
                                                 {"taskId": task_id, "status": "in_progress"})
                    self.assertEqual(status, 200)
                    self.assertFalse(update.is_error, update.text)
                    told = stream.wait_for(lambda m: m.get("method") == "notifications/resources/updated"
                                           and m.get("params", {}).get("uri") == uri, EVENT_TIMEOUT)
                    if told is None:
                        self.fail_with_logs("the subscriber on one instance was not told of a change "
                                            "made through another")
                finally:
                    stream.close()
            finally:
                session.close()
                listener.stop()
        finally:
            writer.close()


class KillTests:
    """kill -9 of one instance under load; a team of its own, since it ends
    with one instance fewer."""

    KIND = None

    @classmethod
    def setUpClass(cls):
        reason = team.balancer_missing(cls.KIND)
        if reason:
            raise unittest.SkipTest(reason)
        cls.team = team.Team(cls.KIND, URI)
        cls.addClassCleanup(cls.team.stop)

    def test_kill_9_of_one_instance_under_load_loses_nothing_acknowledged(self):
        balancer = self.team.balancer.port
        # A session-era client through the balancer, on the instance to be killed.
        session = team.Session(balancer)
        session.initialize()
        reply = session.call("coordinator_create_human_task", {"prompt": "before the kill"})
        self.assertFalse(reply.is_error, reply.text)
        [victim] = team.session_owner(session.id, self.team.instances)
        survivors = [i for i in self.team.instances if i is not victim]

        done = [0]
        lock = threading.Lock()
        killed = threading.Event()

        def progress():
            with lock:
                done[0] += 1
                if done[0] == WRITERS * 10 and not killed.is_set():
                    self.team.kill(victim)
                    killed.set()

        acked, failures = TeamTests.write_concurrently(self, balancer, WRITERS, 40, "kill", on_progress=progress)
        self.assertTrue(killed.is_set())
        # Writes went on: a write in flight to the victim when it died may
        # fail (its client cannot know whether it was made, and it is not
        # counted as acknowledged), but every writer's last ten, well after
        # the kill, were all acknowledged.
        for n, outcome in enumerate(self.outcomes):
            self.assertEqual(outcome[-10:], [True] * 10, "writer %d: %r; failures %r" % (n, outcome, failures[:5]))
        TeamTests.assert_listed_everywhere(self, acked, survivors)

        # The dead instance's session: 404 "session not found" from the
        # others, then a new session works.
        status, data, _ = session.request("tools/list")
        session.close()
        self.assertEqual((status, data), (404, b"session not found"))
        fresh = team.Session(balancer)
        try:
            fresh.initialize()
            reply = fresh.call("coordinator_create_human_task", {"prompt": "after the kill"})
            self.assertFalse(reply.is_error, reply.text)
        finally:
            fresh.close()


class HAProxyTeamTest(TeamTests, unittest.TestCase):
    KIND = team.HAProxy

    def check_placement(self, owners):
        # Round robin for new sessions: six of them cover all three.
        self.assertEqual(len(set(owners)), 3, owners)


class NginxTeamTest(TeamTests, unittest.TestCase):
    KIND = team.Nginx

    def check_placement(self, owners):
        # nginx keeps a client address's session-era requests on one instance.
        self.assertEqual(len(set(owners)), 1, owners)


class HAProxyKillTest(KillTests, unittest.TestCase):
    KIND = team.HAProxy


class NginxKillTest(KillTests, unittest.TestCase):
    KIND = team.Nginx


if __name__ == "__main__":
    URI = team.mongo_uri()
    if not URI:
        print("skipped: " + team.mongo_unavailable_reason())
        sys.exit(SKIP)
    unittest.main(verbosity=2)
