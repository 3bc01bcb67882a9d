"""Wire contract of the MongoDB change feed, which tells the board (and so
every instance of a team server) of writes made through other servers: a
change stream on the database where the deployment is a replica set, one
`dbStats` on the database per interval on a single server."""

from collections import OrderedDict as OD

import wire_support
from bson.int64 import Int64
from wire_support import DATABASE, HELLO, RECEIVE_TIMEOUT, WireTestCase

# The feed runs this long in the driver, polling at this interval.
RUN_MS = 3000
POLL_MS = 200


def stats(objects, data_size):
    return OD([("db", DATABASE), ("collections", 3), ("objects", objects), ("dataSize", float(data_size)),
               ("ok", 1)])


class PollingTest(WireTestCase):
    """A single server: no change stream is tried, only dbStats."""

    def test_one_dbstats_per_interval_and_a_change_when_the_figures_move(self):
        run = self.start("watch", RUN_MS, POLL_MS)
        readings = [stats(5, 100), stats(5, 100), stats(6, 160), stats(6, 160), stats(6, 170)]
        asked = 0
        while run._thread.is_alive() and asked < 100:
            try:
                request = self.server.receives(timeout=0.5)
            except AssertionError:
                continue
            self.assertEqual(request.command_name, "dbStats", "unexpected request %r" % request)
            self.assertEqual(OD(request.doc), OD([("dbStats", 1), ("$db", DATABASE)]))
            request.replies(readings[min(asked, len(readings) - 1)])
            asked += 1
        # The first reading (told as a change: what was written before it
        # is in no reading's difference), then two moves after it.
        self.assertGreaterEqual(asked, len(readings))
        self.assertEqual(run.ok(), {"changes": 3})

    def test_a_failed_reading_keeps_the_last_one_to_compare_with(self):
        run = self.start("watch", RUN_MS, POLL_MS)
        script = [stats(5, 100), None, stats(6, 160)]
        asked = 0
        while run._thread.is_alive() and asked < 100:
            try:
                request = self.server.receives(timeout=0.5)
            except AssertionError:
                continue
            reply = script[min(asked, len(script) - 1)]
            if reply is None:
                request.command_err(code=6, errmsg="host unreachable")
            else:
                request.replies(reply)
            asked += 1
        self.assertEqual(run.ok(), {"changes": 2})


class ChangeStreamTest(WireTestCase):
    """A replica-set member: a change stream on the database; when it breaks,
    a new one. Each opening is told as one change (what was written before
    it is in no stream)."""

    HELLO = OD(list(HELLO.items()) + [("setName", "rs0")])

    def receive_aggregate(self):
        request = self.server.receives(timeout=RECEIVE_TIMEOUT)
        self.assertEqual(request.command_name, "aggregate", "unexpected request %r" % request)
        self.assertEqual(request.doc["aggregate"], 1)
        self.assertEqual(request.doc["$db"], DATABASE)
        self.assertIn("$changeStream", request.doc["pipeline"][0])
        return request

    def cursor(self, cursor_id, docs, batch="firstBatch"):
        return OD([("cursor", OD([("id", Int64(cursor_id)), ("ns", DATABASE + ".$cmd.aggregate"), (batch, docs)])),
                   ("ok", 1)])

    def test_each_opening_and_each_change_is_told(self):
        run = self.start("watch", RUN_MS + 2000, POLL_MS)
        change = OD([("_id", OD([("_data", "8263")])), ("operationType", "insert")])
        self.receive_aggregate().replies(self.cursor(42, [change]))
        # The stream breaks with an error that no resume can mend.
        request = self.server.receives(timeout=RECEIVE_TIMEOUT)
        self.assertEqual(request.command_name, "getMore")
        request.command_err(code=2, errmsg="the stream is gone")
        # About 2 s later, a new stream; its opening is a change.
        self.receive_aggregate().replies(self.cursor(43, []))
        while run._thread.is_alive():
            try:
                request = self.server.receives(timeout=0.5)
            except AssertionError:
                continue
            self.assertEqual(request.command_name, "getMore", "unexpected request %r" % request)
            request.replies(self.cursor(43, [], batch="nextBatch"))
        # The first opening, the insert, the second opening.
        self.assertEqual(run.ok(), {"changes": 3})


if __name__ == "__main__":
    wire_support.main()
