"""Wire contract of MongoKnowledgeStorage: index creation, insert, the text
search with its fallback, the popular-collections aggregation, and how each
reply maps to a result or a message."""

import datetime
from collections import OrderedDict as OD

from bson.int64 import Int64
from bson.objectid import ObjectId

import wire_support
from wire_support import AnyDate, AnyObjectId, Capture, WireTestCase, cursor_reply, ms, rfc3339_to_ms_truncated

T0 = datetime.datetime(2025, 3, 7, 14, 5, 9, 120000)
COLL = "knowledge_entries"


def entry_doc(entry_id, text, collection="adr", **extra):
    doc = OD([("_id", ObjectId()), ("entryId", entry_id), ("collection", collection), ("text", text)])
    doc.update(extra)
    doc["createdAt"] = T0
    return doc


def text_score(): return OD([("score", OD([("$meta", "textScore")]))])


class IndexCreationTest(WireTestCase):
    INDEXES = [
        (OD([("entryId", 1)]), "entryId_1", True, "failed to create entry ID index"),
        (OD([("collection", 1)]), "collection_1", False, "failed to create collection index"),
        (OD([("text", "text")]), "text_text", False, "failed to create text index"),
    ]

    def expect_index(self, i):
        key, name, unique, _ = self.INDEXES[i]
        request, body = self.receive("createIndexes", COLL)
        spec = OD([("key", key), ("name", name)])
        if unique:
            spec["unique"] = True
        self.assertDoc(body, OD([("createIndexes", COLL), ("indexes", [spec])]))
        return request

    def test_creates_the_three_indexes_in_order(self):
        run = self.start("knowledge-init")
        for i in range(3):
            self.expect_index(i).replies(numIndexesBefore=1, numIndexesAfter=2)
        self.assertEqual(run.result(), "OK null")
        self.assertNoMoreRequests()

    def test_first_refusal_stops_with_its_message(self):
        refusal = "Index with name: text_text already exists with different options"
        for failing in range(3):
            with self.subTest(failing=failing):
                run = self.start("knowledge-init")
                for i in range(failing):
                    self.expect_index(i).replies()
                self.expect_index(failing).command_err(code=85, errmsg=refusal)
                self.assertError(run, self.INDEXES[failing][3] + ": " + refusal)
                self.assertNoMoreRequests()

    def test_duplicate_entry_ids(self):
        run = self.start("knowledge-init")
        dup = 'E11000 duplicate key error collection: testdb.knowledge_entries index: entryId_1 dup key: { entryId: "e" }'
        self.expect_index(0).command_err(code=11000, errmsg=dup)
        self.assertError(run, "failed to create entry ID index: " + dup)

    def test_network_failure(self):
        run = self.start("knowledge-init")
        self.expect_index(0).replies()
        self.expect_index(1).hangup()
        self.assertErrorPrefix(run, "failed to create collection index")
        self.assertNoMoreRequests()


class UpsertTest(WireTestCase):
    def expect_insert(self, document):
        request, body = self.receive("insert", COLL)
        self.assertDoc(body, OD([("insert", COLL), ("ordered", True), ("documents", [document])]))
        return request

    def test_inserts_entry_with_metadata_shapes(self):
        metadata = '{"source":"adr-7","n":3,"ratio":0.5,"ok":true,"none":null,"tags":["a",1],"nested":{"k":{"d":2}}}'
        run = self.start("upsert", "adr", "Use Redis for the cache", metadata)
        entry_id, created = Capture(), AnyDate()
        # Every number is a double, whatever its JSON spelling.
        self.expect_insert(OD([
            ("_id", AnyObjectId()), ("entryId", entry_id), ("collection", "adr"), ("text", "Use Redis for the cache"),
            ("metadata", OD([("n", 3.0), ("nested", OD([("k", OD([("d", 2.0)]))])), ("none", None), ("ok", True),
                             ("ratio", 0.5), ("source", "adr-7"), ("tags", ["a", 1.0])])),
            ("createdAt", created),
        ])).replies(n=1)
        record = run.ok()
        self.assertEqual(record["id"], entry_id.value)
        self.assertEqual(rfc3339_to_ms_truncated(record["createdAt"]), ms(created.value))
        self.assertEqual(record["metadata"]["nested"], {"k": {"d": 2}})

    def test_empty_or_absent_metadata_is_not_stored(self):
        for metadata in ("{}", ""):
            with self.subTest(metadata=metadata):
                run = self.start("upsert", "adr", "t", metadata)
                self.expect_insert(OD([("_id", AnyObjectId()), ("entryId", Capture()), ("collection", "adr"),
                                       ("text", "t"), ("createdAt", AnyDate())])).replies(n=1)
                run.ok()

    def test_insert_failures(self):
        with self.subTest("write error"):
            run = self.start("upsert", "adr", "t")
            request, _ = self.receive("insert", COLL)
            request.replies(n=0, writeErrors=[{"index": 0, "code": 11000, "errmsg": "E11000 duplicate key error"}])
            self.assertError(run, "failed to insert knowledge entry: E11000 duplicate key error")
        with self.subTest("hangup"):
            run = self.start("upsert", "adr", "t")
            request, _ = self.receive("insert", COLL)
            request.hangup()
            self.assertErrorPrefix(run, "failed to insert knowledge entry")


class QueryTest(WireTestCase):
    def expect_search(self, query, limit=None):
        request, body = self.receive("find", COLL)
        expected = OD([("find", COLL),
                       ("filter", OD([("collection", "adr"), ("$text", OD([("$search", query)]))])),
                       ("projection", text_score()), ("sort", text_score())])
        if limit is not None:
            expected["limit"] = Int64(limit)
        self.assertDoc(body, expected)
        return request

    def expect_scan(self):
        request, body = self.receive("find", COLL)
        self.assertDoc(body, OD([("find", COLL), ("filter", OD([("collection", "adr")]))]))
        return request

    def test_text_hits_all_score_point_seven_in_server_order(self):
        run = self.start("query", "adr", "redis cache", 2)
        self.expect_search("redis cache", 2).replies(cursor_reply(COLL, [
            entry_doc("e2", "Redis cache layer", score=2.5, unknown="x"),
            entry_doc("e1", "we use redis", score=0.9),
        ]))
        results = run.ok()
        self.assertEqual([(r["entry"]["id"], r["score"]) for r in results], [("e2", 0.7), ("e1", 0.7)])
        self.assertNoMoreRequests()

    def test_stored_metadata_reads_back_as_json_shapes(self):
        run = self.start("query", "adr", "redis", 0)
        oid = ObjectId("65f0c0ffee0000000000abcd")
        metadata = OD([("nested", OD([("k", [1, Int64(2), 2.5, None, True])])), ("when", T0), ("ref", oid),
                       ("s", "x")])
        self.expect_search("redis").replies(cursor_reply(COLL, [
            entry_doc("e1", "redis", metadata=metadata),
            entry_doc("e2", "redis", metadata=OD()),
            entry_doc("e3", "redis", metadata=None),
        ]))
        results = run.ok()
        self.assertEqual(results[0]["entry"]["metadata"], {"nested": {"k": [1, 2, 2.5, None, True]},
                                                           "when": "2025-03-07T14:05:09.12Z",
                                                           "ref": "65f0c0ffee0000000000abcd", "s": "x"})
        self.assertIsNone(results[1]["entry"]["metadata"])
        self.assertIsNone(results[2]["entry"]["metadata"])
        self.assertEqual(results[0]["entry"]["createdAt"], "2025-03-07T14:05:09.12Z")

    def test_no_limit_is_sent_for_zero_or_negative(self):
        for limit in (0, -3):
            with self.subTest(limit=limit):
                run = self.start("query", "adr", "redis", limit)
                self.expect_search("redis").replies(cursor_reply(COLL, [entry_doc("e1", "redis")]))
                self.assertEqual(len(run.ok()), 1)

    def test_fallback_scores_the_collection_after_an_empty_search(self):
        entries = [
            entry_doc("half", "the cache is fast"),
            entry_doc("none", "unrelated words"),
            entry_doc("sub", "CACHE LAYER design notes"),
            entry_doc("eq", "cache layer"),
        ]
        cases = [(0, [("eq", 1.0), ("sub", 0.7), ("half", 0.25)]), (2, [("eq", 1.0), ("sub", 0.7)])]
        for limit, expected in cases:
            with self.subTest(limit=limit):
                run = self.start("query", "adr", "Cache Layer", limit)
                self.expect_search("Cache Layer", limit or None).replies(cursor_reply(COLL, []))
                self.expect_scan().replies(cursor_reply(COLL, entries))
                self.assertEqual([(r["entry"]["id"], r["score"]) for r in run.ok()], expected)

    def test_fallback_with_nothing_scored_is_an_empty_list(self):
        run = self.start("query", "adr", "zzz", 0)
        self.expect_search("zzz").replies(cursor_reply(COLL, []))
        self.expect_scan().replies(cursor_reply(COLL, []))
        self.assertEqual(run.result(), "OK []")

    def test_search_failures(self):
        with self.subTest("search refused: no fallback"):
            run = self.start("query", "adr", "q", 0)
            self.expect_search("q").command_err(code=27, errmsg="text index required for $text query")
            self.assertError(run, "failed to query knowledge: text index required for $text query")
            self.assertNoMoreRequests()
        with self.subTest("undecodable hit"):
            run = self.start("query", "adr", "q", 0)
            self.expect_search("q").replies(cursor_reply(COLL, [entry_doc("e1", "q"), OD([("entryId", 7)])]))
            self.assertError(run, 'failed to decode knowledge entries: cannot decode field "entryId": expected a '
                                  'string, found 32-bit integer')
            self.assertNoMoreRequests()
        with self.subTest("later batch refused"):
            run = self.start("query", "adr", "q", 0)
            self.expect_search("q").replies(cursor_reply(COLL, [entry_doc("e1", "q")], cursor_id=9))
            request, _ = self.receive("getMore", Int64(9))
            request.command_err(code=43, errmsg="cursor id 9 not found")
            self.assertError(run, "failed to decode knowledge entries: cursor id 9 not found")
        with self.subTest("hangup"):
            run = self.start("query", "adr", "q", 0)
            self.expect_search("q").hangup()
            self.expect_search("q").hangup()
            self.assertErrorPrefix(run, "failed to query knowledge")

    def test_fallback_failures(self):
        with self.subTest("scan refused"):
            run = self.start("query", "adr", "q", 0)
            self.expect_search("q").replies(cursor_reply(COLL, []))
            self.expect_scan().command_err(code=13, errmsg="not authorized")
            self.assertError(run, "failed to query knowledge: not authorized")
        with self.subTest("undecodable entry"):
            run = self.start("query", "adr", "q", 0)
            self.expect_search("q").replies(cursor_reply(COLL, []))
            self.expect_scan().replies(cursor_reply(COLL, [entry_doc("e1", "q", metadata="not a document")]))
            self.assertError(run, 'failed to decode knowledge entries: cannot decode field "metadata": expected an '
                                  'embedded document, found string')


class PopularCollectionsTest(WireTestCase):
    def expect_aggregate(self, limit=None):
        request, body = self.receive("aggregate", COLL)
        pipeline = [OD([("$group", OD([("_id", "$collection"), ("count", OD([("$sum", 1)]))]))]),
                    OD([("$sort", OD([("count", -1)]))])]
        if limit is not None:
            pipeline.append(OD([("$limit", Int64(limit))]))
        self.assertDoc(body, OD([("aggregate", COLL), ("pipeline", pipeline), ("cursor", OD())]))
        return request

    def test_counts_in_server_order_with_limit(self):
        run = self.start("popular", 2)
        self.expect_aggregate(2).replies(cursor_reply(COLL, [OD([("_id", "adr"), ("count", 3)]),
                                                             OD([("_id", "notes"), ("count", Int64(2))])]))
        self.assertEqual(run.ok(), [{"collection": "adr", "count": 3}, {"collection": "notes", "count": 2}])

    def test_no_limit_stage_for_zero_or_negative(self):
        for limit in (0, -1):
            with self.subTest(limit=limit):
                run = self.start("popular", limit)
                self.expect_aggregate().replies(cursor_reply(COLL, [OD([("_id", "api"), ("count", 1)])]))
                self.assertEqual(run.ok(), [{"collection": "api", "count": 1}])

    def test_nothing_stored_is_an_absent_list(self):
        run = self.start("popular", 0)
        self.expect_aggregate().replies(cursor_reply(COLL, []))
        self.assertEqual(run.result(), "OK null")

    def test_undecodable_rows_are_skipped(self):
        run = self.start("popular", 0)
        self.expect_aggregate().replies(cursor_reply(COLL, [
            OD([("_id", 5), ("count", 9)]),
            OD([("_id", "adr"), ("count", 3)]),
            OD([("_id", "bad"), ("count", "many")]),
            OD([("_id", "api"), ("count", 1.0)]),
        ]))
        self.assertEqual(run.ok(), [{"collection": "adr", "count": 3}, {"collection": "api", "count": 1}])

    def test_only_undecodable_rows_is_an_absent_list(self):
        run = self.start("popular", 0)
        self.expect_aggregate().replies(cursor_reply(COLL, [OD([("_id", 5), ("count", 9)])]))
        self.assertEqual(run.result(), "OK null")

    def test_failures(self):
        with self.subTest("aggregate refused"):
            run = self.start("popular", 0)
            self.expect_aggregate().command_err(code=16389, errmsg="exceeded memory limit")
            self.assertError(run, "failed to aggregate collections: exceeded memory limit")
            self.assertNoMoreRequests()
        with self.subTest("cursor fails after the first batch"):
            run = self.start("popular", 0)
            self.expect_aggregate().replies(cursor_reply(COLL, [OD([("_id", "adr"), ("count", 3)])], cursor_id=11))
            request, body = self.receive("getMore", Int64(11))
            self.assertEqual(body["collection"], COLL)
            request.command_err(code=43, errmsg="cursor id 11 not found")
            self.assertError(run, "cursor error: cursor id 11 not found")
        with self.subTest("cursor fails before any row"):
            run = self.start("popular", 0)
            self.expect_aggregate().replies(cursor_reply(COLL, [], cursor_id=12))
            request, _ = self.receive("getMore", Int64(12))
            request.command_err(code=43, errmsg="cursor id 12 not found")
            self.assertError(run, "cursor error: cursor id 12 not found")
        with self.subTest("hangup"):
            run = self.start("popular", 0)
            self.expect_aggregate().hangup()
            self.expect_aggregate().hangup()
            self.assertErrorPrefix(run, "failed to aggregate collections")


if __name__ == "__main__":
    wire_support.main()
