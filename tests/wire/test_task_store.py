"""Wire contract of MongoTaskStorage: the commands it sends and how it maps
each reply to a result or a message."""

import datetime
import json
from collections import OrderedDict as OD

from bson.int64 import Int64
from bson.objectid import ObjectId
from bson.regex import Regex

import wire_support
from wire_support import (HELLO, RECEIVE_TIMEOUT, AnyDate, AnyObjectId, Capture, WireTestCase, cursor_reply,
                          fam_reply, ms, rfc3339_to_ms_truncated)

T0 = datetime.datetime(2025, 3, 7, 14, 5, 9, 120000)
T1 = datetime.datetime(2025, 3, 7, 14, 6, 0)

DUP_KEY = 'E11000 duplicate key error collection: testdb.human_tasks index: taskId_1 dup key: { taskId: "x" }'


def human_doc(task_id="h1", **extra):
    doc = OD([("_id", ObjectId()), ("taskId", task_id), ("prompt", "build it"), ("createdAt", T0),
              ("updatedAt", T0), ("status", "pending")])
    doc.update(extra)
    return doc


def todo_doc(todo_id, status="pending", **extra):
    doc = OD([("id", todo_id), ("description", "step " + todo_id), ("status", status), ("createdAt", T0)])
    doc.update(extra)
    return doc


def agent_doc(task_id="a1", todos=None, status="pending", **extra):
    doc = OD([("_id", ObjectId()), ("taskId", task_id), ("humanTaskId", "h1"), ("agentName", "coder"),
              ("role", "backend"), ("todos", [todo_doc("d1"), todo_doc("d2")] if todos is None else todos),
              ("createdAt", T0), ("updatedAt", T0), ("status", status)])
    doc.update(extra)
    return doc


class IndexCreationTest(WireTestCase):
    INDEXES = [
        ("human_tasks", "taskId", True, "failed to create human tasks index"),
        ("agent_tasks", "taskId", True, "failed to create agent tasks index"),
        ("agent_tasks", "agentName", False, "failed to create agent name index"),
        ("agent_tasks", "humanTaskId", False, "failed to create human task ID index"),
    ]

    def expect_index(self, i):
        collection, field, unique, _ = self.INDEXES[i]
        request, body = self.receive("createIndexes", collection)
        spec = OD([("key", OD([(field, 1)])), ("name", field + "_1")])
        if unique:
            spec["unique"] = True
        self.assertDoc(body, OD([("createIndexes", collection), ("indexes", [spec])]))
        return request

    def expect_history_index(self):
        request, body = self.receive("createIndexes", "task_events")
        self.assertDoc(body, OD([("createIndexes", "task_events"), ("indexes", [
            OD([("key", OD([("taskId", 1), ("at", -1), ("_id", -1)])), ("name", "taskId_1_at_-1__id_-1")])])]))
        return request

    def test_creates_the_four_indexes_in_order(self):
        run = self.start("task-init")
        for i in range(4):
            self.expect_index(i).replies(numIndexesBefore=1, numIndexesAfter=2)
        self.expect_history_index().replies(numIndexesBefore=1, numIndexesAfter=2)
        self.assertEqual(run.result(), "OK null")
        self.assertNoMoreRequests()

    def test_an_existing_index_is_not_a_failure(self):
        run = self.start("task-init")
        for i in range(4):
            self.expect_index(i).replies(numIndexesBefore=2, numIndexesAfter=2, note="all indexes already exist")
        # The history's index, refused, is only logged: start-up goes on.
        self.expect_history_index().command_err(code=85, errmsg="index options conflict")
        self.assertEqual(run.result(), "OK null")
        self.assertIn("index options conflict", run.stderr)

    def test_first_refusal_stops_with_its_message(self):
        for failing in range(4):
            with self.subTest(failing=failing):
                run = self.start("task-init")
                for i in range(failing):
                    self.expect_index(i).replies()
                self.expect_index(failing).command_err(code=11000, errmsg=DUP_KEY)
                self.assertError(run, self.INDEXES[failing][3] + ": " + DUP_KEY)
                self.assertNoMoreRequests()

    def test_network_failure(self):
        run = self.start("task-init")
        self.expect_index(0).hangup()
        self.assertErrorPrefix(run, "failed to create human tasks index")
        self.assertNoMoreRequests()


class CreateHumanTaskTest(WireTestCase):
    def test_inserts_the_record_in_field_order(self):
        run = self.start("create-human", "Add a login page")
        request, body = self.receive("insert", "human_tasks")
        task_id = Capture()
        created, updated = AnyDate(), AnyDate()
        self.assertDoc(body, OD([("insert", "human_tasks"), ("ordered", True), ("documents", [
            OD([("_id", AnyObjectId()), ("taskId", task_id), ("prompt", "Add a login page"),
                ("createdAt", created), ("updatedAt", updated), ("status", "pending")])])]))
        self.assertEqual(created.value, updated.value)
        request.replies(n=1)
        event = self.expect_event(task_id.value, "created", new="pending")
        self.assertEqual(event["at"], created.value)
        record = run.ok()
        self.assertEqual(record["id"], task_id.value)
        self.assertRegex(record["id"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertEqual(record["status"], "pending")
        # The returned record keeps the clock's precision; the stored one is
        # the same instant cut to milliseconds.
        self.assertEqual(rfc3339_to_ms_truncated(record["createdAt"]), ms(created.value))
        self.assertEqual(record["createdAt"], record["updatedAt"])
        self.assertNoMoreRequests()

    # The history is no part of the change: a refused event insert is logged
    # and the task stands.
    def test_a_refused_event_is_logged_not_returned(self):
        run = self.start("create-human", "p")
        request, body = self.receive("insert", "human_tasks")
        request.replies(n=1)
        request, _ = self.receive("insert", "task_events")
        request.command_err(code=13, errmsg="not authorized on task_events")
        self.assertEqual(run.ok()["id"], body["documents"][0]["taskId"])
        self.assertIn("its history event could not be written", run.stderr)
        self.assertIn("not authorized on task_events", run.stderr)
        self.assertNoMoreRequests()

    def test_write_error(self):
        run = self.start("create-human", "p")
        request, _ = self.receive("insert", "human_tasks")
        request.replies(n=0, writeErrors=[{"index": 0, "code": 11000, "errmsg": DUP_KEY}])
        self.assertError(run, "failed to insert human task: " + DUP_KEY)

    def test_write_concern_error(self):
        run = self.start("create-human", "p")
        request, _ = self.receive("insert", "human_tasks")
        request.replies(n=1, writeConcernError={"code": 64, "errmsg": "waiting for replication timed out"})
        self.assertError(run, "failed to insert human task: waiting for replication timed out")

    def test_network_failure(self):
        run = self.start("create-human", "p")
        request, _ = self.receive("insert", "human_tasks")
        request.hangup()
        self.assertErrorPrefix(run, "failed to insert human task")


class CreateAgentTaskTest(WireTestCase):
    TODOS = json.dumps([
        {"description": "write handler", "filePath": "src/a.cpp", "functionName": "Handle"},
        {"description": "write test", "contextHint": "see b", "notes": "quick"},
    ])

    def start_create(self, files='["src/a.cpp","src/b.cpp"]', qdrant="[]", summary="ctx", prior=""):
        return self.start("create-agent", "h1", "coder", "backend", self.TODOS, summary, files, qdrant, prior)

    def expect_parent_lookup(self):
        request, body = self.receive("find", "human_tasks")
        self.assertDoc(body, OD([("find", "human_tasks"), ("filter", OD([("taskId", "h1")])), ("limit", Int64(1)),
                                 ("singleBatch", True)]))
        return request

    def test_inserts_one_document_with_embedded_items(self):
        run = self.start_create()
        self.expect_parent_lookup().replies(cursor_reply("human_tasks", [human_doc()]))
        request, body = self.receive("insert", "agent_tasks")
        ids = [Capture(), Capture(), Capture()]
        created = [AnyDate() for _ in range(4)]
        updated = AnyDate()
        self.assertDoc(body, OD([("insert", "agent_tasks"), ("ordered", True), ("documents", [OD([
            ("_id", AnyObjectId()), ("taskId", ids[0]), ("humanTaskId", "h1"), ("agentName", "coder"),
            ("role", "backend"),
            ("todos", [
                OD([("id", ids[1]), ("description", "write handler"), ("status", "pending"), ("createdAt", created[1]),
                    ("filePath", "src/a.cpp"), ("functionName", "Handle")]),
                OD([("id", ids[2]), ("description", "write test"), ("status", "pending"), ("createdAt", created[2]),
                    ("notes", "quick"), ("contextHint", "see b")]),
            ]),
            ("createdAt", created[0]), ("updatedAt", updated), ("status", "pending"), ("contextSummary", "ctx"),
            ("filesModified", ["src/a.cpp", "src/b.cpp"]),
        ])])]))
        self.assertEqual(len({c.value for c in ids}), 3)
        self.assertEqual({created[0].value, created[1].value, created[2].value, updated.value}, {created[0].value})
        request.replies(n=1)
        self.expect_parent_lookup().replies(cursor_reply("human_tasks", [human_doc()]))
        event = self.expect_event(ids[0].value, "created", agent="coder", new="pending")
        self.assertEqual(event["at"], created[0].value)
        record = run.ok()
        self.assertEqual(record["id"], ids[0].value)
        self.assertEqual([t["id"] for t in record["todos"]], [ids[1].value, ids[2].value])
        self.assertEqual(record["qdrantCollections"], [])
        self.assertNoMoreRequests()

    def test_empty_lists_and_texts_are_left_out(self):
        run = self.start_create(files="[]", qdrant="[]", summary="", prior="")
        self.expect_parent_lookup().replies(cursor_reply("human_tasks", [human_doc()]))
        request, body = self.receive("insert", "agent_tasks")
        self.assertEqual(list(body["documents"][0].keys()),
                         ["_id", "taskId", "humanTaskId", "agentName", "role", "todos", "createdAt", "updatedAt",
                          "status"])
        request.replies(n=1)
        self.expect_parent_lookup().replies(cursor_reply("human_tasks", [human_doc()]))
        self.expect_event(body["documents"][0]["taskId"], "created", agent="coder", new="pending")
        run.ok()

    def insert_and_capture_id(self):
        self.expect_parent_lookup().replies(cursor_reply("human_tasks", [human_doc()]))
        request, body = self.receive("insert", "agent_tasks")
        request.replies(n=1)
        return body["documents"][0]["taskId"]

    # A clear-all that removed the parent after the first lookup: the second
    # look finds it gone, and the new task is taken back.
    def test_parent_cleared_meanwhile_takes_the_task_back(self):
        run = self.start_create()
        task_id = self.insert_and_capture_id()
        self.expect_parent_lookup().replies(cursor_reply("human_tasks", []))
        request, body = self.receive("delete", "agent_tasks")
        self.assertDoc(body, OD([("delete", "agent_tasks"), ("ordered", True),
                                 ("deletes", [OD([("q", OD([("taskId", task_id)])), ("limit", 0)])])]))
        request.replies(n=1)
        self.assertError(run, "human task with ID h1 not found")
        self.assertNoMoreRequests()

    def test_taking_the_task_back_fails(self):
        run = self.start_create()
        self.insert_and_capture_id()
        self.expect_parent_lookup().replies(cursor_reply("human_tasks", []))
        request, _ = self.receive("delete", "agent_tasks")
        request.command_err(code=13, errmsg="not authorized")
        self.assertError(run, "failed to insert agent task: not authorized")

    # The second look failing is no failure of the call: the task is stored.
    def test_failed_second_look_keeps_the_task(self):
        run = self.start_create()
        task_id = self.insert_and_capture_id()
        self.expect_parent_lookup().command_err(code=13, errmsg="not authorized")
        self.expect_event(task_id, "created", agent="coder", new="pending")
        self.assertEqual(run.ok()["id"], task_id)
        self.assertNoMoreRequests()

    def test_missing_parent(self):
        run = self.start_create()
        self.expect_parent_lookup().replies(cursor_reply("human_tasks", []))
        self.assertError(run, "human task with ID h1 not found")
        self.assertNoMoreRequests()

    def test_parent_lookup_failure(self):
        run = self.start_create()
        self.expect_parent_lookup().command_err(code=13, errmsg="not authorized on testdb")
        self.assertError(run, "failed to validate human task: not authorized on testdb")
        self.assertNoMoreRequests()

    def test_insert_failure(self):
        run = self.start_create()
        self.expect_parent_lookup().replies(cursor_reply("human_tasks", [human_doc()]))
        request, _ = self.receive("insert", "agent_tasks")
        request.replies(n=0, writeErrors=[{"index": 0, "code": 121, "errmsg": "Document failed validation"}])
        self.assertError(run, "failed to insert agent task: Document failed validation")


class GetTaskTest(WireTestCase):
    def expect_find(self, collection, task_id):
        request, body = self.receive("find", collection)
        self.assertDoc(body, OD([("find", collection), ("filter", OD([("taskId", task_id)])), ("limit", Int64(1)),
                                 ("singleBatch", True)]))
        return request

    def test_human_task_read_by_field_name(self):
        run = self.start("get-human", "h1")
        # Field order differs from the written one, and unknown fields appear.
        doc = OD([("status", "in_progress"), ("extra", {"x": 1}), ("_id", ObjectId()), ("notes", "n"),
                  ("taskId", "h1"), ("prompt", "p"), ("createdAt", T0), ("updatedAt", T1)])
        self.expect_find("human_tasks", "h1").replies(cursor_reply("human_tasks", [doc]))
        self.assertEqual(run.ok(), {"id": "h1", "prompt": "p", "createdAt": "2025-03-07T14:05:09.12Z",
                                    "updatedAt": "2025-03-07T14:06:00Z", "status": "in_progress", "notes": "n"})

    def test_the_first_of_more_documents_than_asked_for_is_the_answer(self):
        run = self.start("get-human", "h1")
        first = OD([("taskId", "h1"), ("prompt", "first"), ("status", "pending")])
        second = OD([("taskId", "h1"), ("prompt", "second"), ("status", "pending")])
        self.expect_find("human_tasks", "h1").replies(cursor_reply("human_tasks", [first, second]))
        self.assertEqual(run.ok()["prompt"], "first")

    def test_agent_task_todos_absent_empty_and_present(self):
        cases = [
            ("missing", None, None),
            ("null", [None], None),
            ("empty", [[]], []),
        ]
        for name, stored, expected in cases:
            with self.subTest(name):
                run = self.start("get-agent", "a1")
                doc = agent_doc()
                del doc["todos"]
                if stored is not None:
                    doc["todos"] = stored[0]
                self.expect_find("agent_tasks", "a1").replies(cursor_reply("agent_tasks", [doc]))
                self.assertEqual(run.ok()["todos"], expected)

    def test_agent_task_optional_fields(self):
        run = self.start("get-agent", "a1")
        doc = agent_doc(todos=[todo_doc("d1", "completed", completedAt=T1, humanPromptNotes="careful",
                                        humanPromptNotesUpdatedAt=T1)],
                        filesModified=["a"], humanPromptNotesAddedAt=T0)
        self.expect_find("agent_tasks", "a1").replies(cursor_reply("agent_tasks", [doc]))
        record = run.ok()
        self.assertEqual(record["filesModified"], ["a"])
        self.assertEqual(record["humanPromptNotesAddedAt"], "2025-03-07T14:05:09.12Z")
        self.assertIsNone(record["humanPromptNotesUpdatedAt"])
        item = record["todos"][0]
        self.assertEqual(item["completedAt"], "2025-03-07T14:06:00Z")
        self.assertEqual(item["humanPromptNotes"], "careful")
        self.assertIsNone(item["humanPromptNotesAddedAt"])

    def test_not_found_and_failures(self):
        cases = [
            ("get-human", "human_tasks", "human task", "human task with ID x not found"),
            ("get-agent", "agent_tasks", "agent task", "agent task with ID x not found"),
        ]
        for op, collection, kind, missing in cases:
            with self.subTest(op=op, reply="none"):
                run = self.start(op, "x")
                self.expect_find(collection, "x").replies(cursor_reply(collection, []))
                self.assertError(run, missing)
            with self.subTest(op=op, reply="refused"):
                run = self.start(op, "x")
                self.expect_find(collection, "x").command_err(code=2, errmsg="bad query")
                self.assertError(run, "failed to retrieve %s: bad query" % kind)
            with self.subTest(op=op, reply="undecodable"):
                run = self.start(op, "x")
                self.expect_find(collection, "x").replies(cursor_reply(collection, [OD([("taskId", 42)])]))
                self.assertError(run, 'failed to retrieve %s: cannot decode field "taskId": expected a string, '
                                      'found 32-bit integer' % kind)
            # The documents are read from the reply itself: a reply of
            # another shape is refused, never taken for "not found".
            ns = "%s.%s" % (wire_support.DATABASE, collection)
            malformed = [
                ("no cursor", OD([("ok", 1)]), "the server's reply opened no cursor"),
                ("no first batch", OD([("cursor", OD([("id", Int64(0)), ("ns", ns), ("nextBatch", [])])), ("ok", 1)]),
                 "the server's reply holds no first batch"),
                ("element not a document",
                 OD([("cursor", OD([("id", Int64(0)), ("ns", ns), ("firstBatch", ["x"])])), ("ok", 1)]),
                 "the server's reply holds a batch element that is no document"),
            ]
            for name, reply, cause in malformed:
                with self.subTest(op=op, reply=name):
                    run = self.start(op, "x")
                    self.expect_find(collection, "x").replies(reply)
                    self.assertError(run, "failed to retrieve %s: %s" % (kind, cause))
            with self.subTest(op=op, reply="hangup"):
                run = self.start(op, "x")
                self.expect_find(collection, "x").hangup()
                # The driver retries a read once after a network error.
                self.expect_find(collection, "x").hangup()
                self.assertErrorPrefix(run, "failed to retrieve %s" % kind)


class ListTasksTest(WireTestCase):
    CASES = [("list-human", "human_tasks", human_doc, "failed to list human tasks"),
             ("list-agent", "agent_tasks", agent_doc, "failed to list agent tasks")]

    def expect_find_all(self, collection):
        request, body = self.receive("find", collection)
        # Empty filter; no projection, sort, limit or batch size.
        self.assertDoc(body, OD([("find", collection), ("filter", OD())]))
        return request

    def test_empty_collection_is_an_absent_list(self):
        for op, collection, _, _ in self.CASES:
            with self.subTest(op):
                run = self.start(op)
                self.expect_find_all(collection).replies(cursor_reply(collection, []))
                self.assertEqual(run.result(), "OK null")

    def test_every_batch_in_server_order(self):
        for op, collection, make, _ in self.CASES:
            with self.subTest(op):
                run = self.start(op)
                self.expect_find_all(collection).replies(cursor_reply(collection, [make("t3"), make("t1")],
                                                                      cursor_id=77))
                request, body = self.receive("getMore", Int64(77))
                self.assertEqual(body["collection"], collection)
                request.replies(cursor_reply(collection, [make("t2")], batch="nextBatch"))
                self.assertEqual([t["id"] for t in run.ok()], ["t3", "t1", "t2"])

    def test_failures_are_reported_not_swallowed(self):
        for op, collection, make, prefix in self.CASES:
            with self.subTest(op, reply="find refused"):
                run = self.start(op)
                self.expect_find_all(collection).command_err(code=13, errmsg="not authorized")
                self.assertError(run, prefix + ": not authorized")
            with self.subTest(op, reply="later batch refused"):
                run = self.start(op)
                self.expect_find_all(collection).replies(cursor_reply(collection, [make("t1")], cursor_id=5))
                request, _ = self.receive("getMore", Int64(5))
                request.command_err(code=43, errmsg="cursor id 5 not found")
                self.assertError(run, prefix + ": cursor id 5 not found")
            with self.subTest(op, reply="undecodable"):
                run = self.start(op)
                bad = make("t2")
                bad["createdAt"] = "yesterday"
                self.expect_find_all(collection).replies(cursor_reply(collection, [make("t1"), bad]))
                self.assertError(run, prefix + ': cannot decode field "createdAt": expected a date-time, found string')


class UpdateTaskStatusTest(WireTestCase):
    def expect_fam(self, collection, task_id, status, notes=None):
        request, body = self.receive("findAndModify", collection)
        updated = AnyDate()
        fields = OD([("status", status), ("updatedAt", updated)])
        if notes is not None:
            fields["notes"] = notes
        self.assertDoc(body, OD([("findAndModify", collection), ("query", OD([("taskId", task_id)])),
                                 ("update", OD([("$set", fields)]))]))
        return request, updated

    def test_human_task_updated_first(self):
        run = self.start("update-task-status", "h1", "in_progress", "")
        request, _ = self.expect_fam("human_tasks", "h1", "in_progress")
        request.replies(fam_reply(human_doc()))
        # The document before the change gives the old status.
        self.expect_event("h1", "status", old="pending", new="in_progress")
        self.assertEqual(run.result(), "OK null")
        self.assertNoMoreRequests()

    def test_agent_task_after_no_human_match(self):
        run = self.start("update-task-status", "a1", "blocked", "waiting on API")
        request, first = self.expect_fam("human_tasks", "a1", "blocked", "waiting on API")
        request.replies(fam_reply(None))
        request, second = self.expect_fam("agent_tasks", "a1", "blocked", "waiting on API")
        self.assertEqual(first.value, second.value)
        request.replies(fam_reply(agent_doc()))
        event = self.expect_event("a1", "status", agent="coder", old="pending", new="blocked")
        self.assertEqual(event["at"], first.value)
        self.assertEqual(run.result(), "OK null")
        self.assertNoMoreRequests()

    def test_neither_kind(self):
        run = self.start("update-task-status", "zz", "completed", "")
        self.expect_fam("human_tasks", "zz", "completed")[0].replies(fam_reply(None))
        self.expect_fam("agent_tasks", "zz", "completed")[0].replies(fam_reply(None))
        self.assertError(run, "task with ID zz not found")

    def test_human_side_failure_is_reported(self):
        run = self.start("update-task-status", "h1", "completed", "")
        self.expect_fam("human_tasks", "h1", "completed")[0].command_err(code=50, errmsg="operation exceeded time limit")
        self.assertError(run, "failed to update task status: operation exceeded time limit")
        self.assertNoMoreRequests()

    def test_agent_side_failure(self):
        run = self.start("update-task-status", "a1", "completed", "")
        self.expect_fam("human_tasks", "a1", "completed")[0].replies(fam_reply(None))
        self.expect_fam("agent_tasks", "a1", "completed")[0].command_err(code=2, errmsg="boom")
        self.assertError(run, "failed to update task status: boom")

    def test_network_failure(self):
        run = self.start("update-task-status", "a1", "completed", "")
        self.expect_fam("human_tasks", "a1", "completed")[0].hangup()
        self.assertErrorPrefix(run, "failed to update task status")


class UpdateTodoStatusTest(WireTestCase):
    def expect_read(self, task_id="a1"):
        request, body = self.receive("find", "agent_tasks")
        self.assertDoc(body, OD([("find", "agent_tasks"), ("filter", OD([("taskId", task_id)])), ("limit", Int64(1)),
                                 ("singleBatch", True)]))
        return request

    def expect_write(self, fields):
        request, body = self.receive("findAndModify", "agent_tasks")
        self.assertDoc(body, OD([("findAndModify", "agent_tasks"), ("query", OD([("taskId", "a1")])),
                                 ("update", OD([("$set", fields)]))]))
        return request

    def test_sets_the_item_by_position(self):
        run = self.start("update-todo-status", "a1", "d2", "in_progress", "half way")
        self.expect_read().replies(cursor_reply("agent_tasks", [agent_doc()]))
        self.expect_write(OD([("todos.1.status", "in_progress"), ("updatedAt", AnyDate()),
                              ("todos.1.notes", "half way")])).replies(fam_reply(agent_doc()))
        self.expect_event("a1", "todo_status", todo_id="d2", agent="coder", old="pending", new="in_progress")
        self.expect_read().replies(cursor_reply("agent_tasks", [agent_doc()]))
        self.assertEqual(run.result(), "OK null")
        self.assertNoMoreRequests()

    def test_completing_the_last_open_item_completes_the_task(self):
        run = self.start("update-todo-status", "a1", "d1", "completed", "")
        self.expect_read().replies(cursor_reply("agent_tasks", [agent_doc(todos=[todo_doc("d1"),
                                                                                 todo_doc("d2", "completed")])]))
        updated, completed = AnyDate(), AnyDate()
        self.expect_write(OD([("todos.0.status", "completed"), ("updatedAt", updated),
                              ("todos.0.completedAt", completed)])).replies(fam_reply(agent_doc()))
        self.assertEqual(updated.value, completed.value)
        self.expect_event("a1", "todo_status", todo_id="d1", agent="coder", old="pending", new="completed")
        # A blocked task completes too.
        done = agent_doc(todos=[todo_doc("d1", "completed"), todo_doc("d2", "completed")], status="blocked")
        self.expect_read().replies(cursor_reply("agent_tasks", [done]))
        for collection, matched in (("human_tasks", None), ("agent_tasks", done)):
            request, body = self.receive("findAndModify", collection)
            self.assertDoc(body, OD([("findAndModify", collection), ("query", OD([("taskId", "a1")])),
                                     ("update", OD([("$set", OD([("status", "completed"), ("updatedAt", AnyDate()),
                                                                 ("notes", "All TODO items completed")]))]))]))
            request.replies(fam_reply(matched))
        self.expect_event("a1", "auto_completed", agent="coder", old="blocked", new="completed")
        self.assertEqual(run.result(), "OK null")
        self.assertNoMoreRequests()

    def test_no_completion_when_already_completed_or_items_open(self):
        cases = [
            ("already completed", agent_doc(todos=[todo_doc("d1", "completed")], status="completed")),
            ("item open", agent_doc(todos=[todo_doc("d1", "completed"), todo_doc("d2", "Completed")])),
        ]
        for name, reread in cases:
            with self.subTest(name):
                run = self.start("update-todo-status", "a1", "d1", "completed", "")
                self.expect_read().replies(cursor_reply("agent_tasks", [agent_doc()]))
                self.expect_write(OD([("todos.0.status", "completed"), ("updatedAt", AnyDate()),
                                      ("todos.0.completedAt", AnyDate())])).replies(fam_reply(agent_doc()))
                self.expect_event("a1", "todo_status", todo_id="d1", agent="coder", old="pending", new="completed")
                self.expect_read().replies(cursor_reply("agent_tasks", [reread]))
                self.assertEqual(run.result(), "OK null")
                self.assertNoMoreRequests()

    def test_todo_change_stands_when_completion_steps_fail(self):
        with self.subTest("re-read refused"):
            run = self.start("update-todo-status", "a1", "d1", "completed", "")
            self.expect_read().replies(cursor_reply("agent_tasks", [agent_doc(todos=[todo_doc("d1")])]))
            self.expect_write(OD([("todos.0.status", "completed"), ("updatedAt", AnyDate()),
                                  ("todos.0.completedAt", AnyDate())])).replies(fam_reply(agent_doc()))
            self.expect_event("a1", "todo_status", todo_id="d1", agent="coder", old="pending", new="completed")
            self.expect_read().command_err(code=2, errmsg="boom")
            self.assertEqual(run.result(), "OK null")
            self.assertNoMoreRequests()
        with self.subTest("completion refused"):
            run = self.start("update-todo-status", "a1", "d1", "completed", "")
            self.expect_read().replies(cursor_reply("agent_tasks", [agent_doc(todos=[todo_doc("d1")])]))
            self.expect_write(OD([("todos.0.status", "completed"), ("updatedAt", AnyDate()),
                                  ("todos.0.completedAt", AnyDate())])).replies(fam_reply(agent_doc()))
            self.expect_event("a1", "todo_status", todo_id="d1", agent="coder", old="pending", new="completed")
            self.expect_read().replies(cursor_reply("agent_tasks", [agent_doc(todos=[todo_doc("d1", "completed")])]))
            request, _ = self.receive("findAndModify", "human_tasks")
            request.command_err(code=2, errmsg="boom")
            self.assertEqual(run.result(), "OK null")

    def test_lookup_outcomes(self):
        with self.subTest("no task"):
            run = self.start("update-todo-status", "a1", "d1", "completed", "")
            self.expect_read().replies(cursor_reply("agent_tasks", []))
            self.assertError(run, "agent task with ID a1 not found")
            self.assertNoMoreRequests()
        with self.subTest("no item"):
            run = self.start("update-todo-status", "a1", "d9", "completed", "")
            self.expect_read().replies(cursor_reply("agent_tasks", [agent_doc()]))
            self.assertError(run, "todo item with ID d9 not found in agent task a1")
            self.assertNoMoreRequests()
        with self.subTest("no item list"):
            run = self.start("update-todo-status", "a1", "d1", "completed", "")
            doc = agent_doc()
            del doc["todos"]
            self.expect_read().replies(cursor_reply("agent_tasks", [doc]))
            self.assertError(run, "todo item with ID d1 not found in agent task a1")
        with self.subTest("lookup refused"):
            run = self.start("update-todo-status", "a1", "d1", "completed", "")
            self.expect_read().command_err(code=2, errmsg="boom")
            self.assertError(run, "failed to retrieve agent task: boom")

    def test_write_outcomes(self):
        with self.subTest("refused"):
            run = self.start("update-todo-status", "a1", "d1", "pending", "")
            self.expect_read().replies(cursor_reply("agent_tasks", [agent_doc()]))
            self.expect_write(OD([("todos.0.status", "pending"), ("updatedAt", AnyDate())])).command_err(
                code=2, errmsg="write refused")
            self.assertError(run, "failed to update todo status: write refused")
            self.assertNoMoreRequests()
        with self.subTest("task vanished"):
            run = self.start("update-todo-status", "a1", "d1", "pending", "")
            self.expect_read().replies(cursor_reply("agent_tasks", [agent_doc()]))
            self.expect_write(OD([("todos.0.status", "pending"), ("updatedAt", AnyDate())])).replies(fam_reply(None))
            self.assertError(run, "failed to update todo status: no document matched the filter")
            self.assertNoMoreRequests()


class ClearAllTasksTest(WireTestCase):
    def expect_delete(self, collection):
        request, body = self.receive("delete", collection)
        self.assertDoc(body, OD([("delete", collection), ("ordered", True),
                                 ("deletes", [OD([("q", OD()), ("limit", 0)])])]))
        return request

    def test_deletes_both_collections(self):
        run = self.start("clear-all")
        self.expect_delete("human_tasks").replies(n=3)
        self.expect_delete("agent_tasks").replies(n=5)
        # The history goes with the tasks; its deletion failing is only logged.
        self.expect_delete("task_events").command_err(code=2, errmsg="history stays")
        self.assertEqual(run.ok(), {"humanTasksDeleted": 3, "agentTasksDeleted": 5})
        self.assertIn("history stays", run.stderr)
        self.assertNoMoreRequests()

    def test_human_failure_leaves_agent_tasks(self):
        run = self.start("clear-all")
        self.expect_delete("human_tasks").command_err(code=13, errmsg="not authorized")
        self.assertError(run, "failed to delete human tasks: not authorized")
        self.assertNoMoreRequests()

    def test_agent_failure(self):
        run = self.start("clear-all")
        self.expect_delete("human_tasks").replies(n=1)
        self.expect_delete("agent_tasks").replies(n=0, writeErrors=[{"index": 0, "code": 2, "errmsg": "nope"}])
        self.assertError(run, "failed to delete agent tasks: nope")

    def test_network_failure(self):
        run = self.start("clear-all")
        self.expect_delete("human_tasks").replies(n=1)
        self.expect_delete("agent_tasks").hangup()
        self.assertErrorPrefix(run, "failed to delete agent tasks")


# A replica-set primary that offers sessions runs transactions: there the two
# deletions of a clear are one transaction (the driver's with-transaction
# loop), and a failure deletes nothing.
class ClearAllInTransactionTest(WireTestCase):
    HELLO = OD(list(HELLO.items()) + [("setName", "rs0"), ("logicalSessionTimeoutMinutes", 30)])

    def expect_delete(self, collection, first):
        request, body = self.receive("delete", collection)
        self.assertEqual(body["deletes"], [OD([("q", OD()), ("limit", 0)])])
        self.assertIn("lsid", body)
        self.assertEqual(body["txnNumber"], Int64(1))
        self.assertIs(body["autocommit"], False)
        self.assertEqual(body.get("startTransaction"), True if first else None)
        return request, body["lsid"]

    def receive_admin(self, command):
        request = self.server.receives(timeout=RECEIVE_TIMEOUT)
        self.assertEqual(request.command_name, command, "unexpected request %r" % request)
        self.assertEqual(request.doc["$db"], "admin")
        return request

    def test_both_deletions_in_one_transaction(self):
        run = self.start("clear-all")
        request, lsid = self.expect_delete("human_tasks", first=True)
        request.replies(n=3)
        request, same = self.expect_delete("agent_tasks", first=False)
        self.assertEqual(same, lsid)
        request.replies(n=5)
        commit = self.receive_admin("commitTransaction")
        self.assertEqual(commit.doc["lsid"], lsid)
        commit.replies()
        request, body = self.receive("delete", "task_events")
        self.assertEqual(body["deletes"], [OD([("q", OD()), ("limit", 0)])])
        request.replies(n=7)
        self.assertEqual(run.ok(), {"humanTasksDeleted": 3, "agentTasksDeleted": 5})

    def test_failure_aborts_and_deletes_nothing(self):
        run = self.start("clear-all")
        self.expect_delete("human_tasks", first=True)[0].replies(n=3)
        self.expect_delete("agent_tasks", first=False)[0].command_err(code=2, errmsg="nope")
        self.receive_admin("abortTransaction").replies()
        self.assertError(run, "failed to delete agent tasks: nope")

    def test_refused_commit(self):
        run = self.start("clear-all")
        self.expect_delete("human_tasks", first=True)[0].replies(n=3)
        self.expect_delete("agent_tasks", first=False)[0].replies(n=5)
        self.receive_admin("commitTransaction").command_err(code=13, errmsg="not authorized")
        self.assertError(run, "failed to delete agent tasks: not authorized")


NOTES_EVENTS = {"add": "prompt_notes_added", "update": "prompt_notes_updated", "clear": "prompt_notes_cleared"}


class TaskPromptNotesTest(WireTestCase):
    def cases(self):
        return [
            ("add-task-notes", ["a1", "Use <b>care</b>"], "failed to add task prompt notes",
             lambda: OD([("$set", OD([("humanPromptNotes", "Use <b>care</b>"), ("humanPromptNotesAddedAt", AnyDate()),
                                      ("humanPromptNotesUpdatedAt", AnyDate()), ("updatedAt", AnyDate())]))])),
            ("update-task-notes", ["a1", ""], "failed to update task prompt notes",
             lambda: OD([("$set", OD([("humanPromptNotes", ""), ("humanPromptNotesUpdatedAt", AnyDate()),
                                      ("updatedAt", AnyDate())]))])),
            ("clear-task-notes", ["a1"], "failed to clear task prompt notes",
             lambda: OD([("$set", OD([("updatedAt", AnyDate())])),
                         ("$unset", OD([("humanPromptNotes", ""), ("humanPromptNotesAddedAt", ""),
                                        ("humanPromptNotesUpdatedAt", "")]))])),
        ]

    def expect(self, update):
        request, body = self.receive("findAndModify", "agent_tasks")
        self.assertDoc(body, OD([("findAndModify", "agent_tasks"), ("query", OD([("taskId", "a1")])),
                                 ("update", update)]))
        dates = [v.value for part in update.values() for v in part.values() if isinstance(v, AnyDate)]
        self.assertEqual(len(set(dates)), 1, "one instant per operation")
        return request

    def test_each_operation(self):
        for op, args, prefix, update in self.cases():
            with self.subTest(op, reply="matched"):
                run = self.start(op, *args)
                self.expect(update()).replies(fam_reply(agent_doc()))
                self.expect_event("a1", NOTES_EVENTS[op.split("-")[0]], agent="coder")
                self.assertEqual(run.result(), "OK null")
                self.assertNoMoreRequests()
            with self.subTest(op, reply="no match"):
                run = self.start(op, *args)
                self.expect(update()).replies(fam_reply(None))
                self.assertError(run, "agent task with ID a1 not found")
            with self.subTest(op, reply="refused"):
                run = self.start(op, *args)
                self.expect(update()).command_err(code=2, errmsg="boom")
                self.assertError(run, prefix + ": boom")
            with self.subTest(op, reply="hangup"):
                run = self.start(op, *args)
                self.expect(update()).hangup()
                self.assertErrorPrefix(run, prefix)


class TodoPromptNotesTest(WireTestCase):
    def cases(self):
        p = "todos.$[elem]."
        return [
            ("add-todo-notes", ["a1", "d2", "note"], "failed to add todo prompt notes",
             lambda: OD([("$set", OD([(p + "humanPromptNotes", "note"), (p + "humanPromptNotesAddedAt", AnyDate()),
                                      (p + "humanPromptNotesUpdatedAt", AnyDate()), ("updatedAt", AnyDate())]))])),
            ("update-todo-notes", ["a1", "d2", "note"], "failed to update todo prompt notes",
             lambda: OD([("$set", OD([(p + "humanPromptNotes", "note"), (p + "humanPromptNotesUpdatedAt", AnyDate()),
                                      ("updatedAt", AnyDate())]))])),
            ("clear-todo-notes", ["a1", "d2"], "failed to clear todo prompt notes",
             lambda: OD([("$set", OD([("updatedAt", AnyDate())])),
                         ("$unset", OD([(p + "humanPromptNotes", ""), (p + "humanPromptNotesAddedAt", ""),
                                        (p + "humanPromptNotesUpdatedAt", "")]))])),
        ]

    def expect_update(self, update):
        request, body = self.receive("update", "agent_tasks")
        # The item's id is in the filter as well, so a missing item matches
        # nothing and the task's updatedAt stays as it was.
        self.assertDoc(body, OD([("update", "agent_tasks"), ("ordered", True), ("updates", [OD([
            ("q", OD([("taskId", "a1"), ("todos.id", "d2")])),
            ("u", update),
            ("arrayFilters", [OD([("elem.id", "d2")])]),
        ])])]))
        return request

    def expect_lookup(self):
        request, body = self.receive("find", "agent_tasks")
        self.assertDoc(body, OD([("find", "agent_tasks"), ("filter", OD([("taskId", "a1")])), ("limit", Int64(1)),
                                 ("singleBatch", True)]))
        return request

    def test_each_operation(self):
        for op, args, prefix, update in self.cases():
            with self.subTest(op, reply="matched"):
                run = self.start(op, *args)
                self.expect_update(update()).replies(n=1, nModified=1)
                # The update names no agent: the task is read for the event's.
                self.expect_lookup().replies(cursor_reply("agent_tasks", [agent_doc()]))
                self.expect_event("a1", NOTES_EVENTS[op.split("-")[0]], todo_id="d2", agent="coder")
                self.assertEqual(run.result(), "OK null")
                self.assertNoMoreRequests()
            with self.subTest(op, reply="no task"):
                run = self.start(op, *args)
                self.expect_update(update()).replies(n=0, nModified=0)
                self.expect_lookup().replies(cursor_reply("agent_tasks", []))
                self.assertError(run, "agent task with ID a1 not found")
            with self.subTest(op, reply="no item"):
                run = self.start(op, *args)
                self.expect_update(update()).replies(n=0, nModified=0)
                self.expect_lookup().replies(cursor_reply("agent_tasks", [agent_doc(todos=[todo_doc("d1")])]))
                self.assertError(run, "todo item with ID d2 not found in agent task a1")
                self.assertNoMoreRequests()
            with self.subTest(op, reply="write error"):
                run = self.start(op, *args)
                self.expect_update(update()).replies(n=0, nModified=0, writeErrors=[
                    {"index": 0, "code": 2, "errmsg": "No array filter found for identifier 'elem'"}])
                self.assertError(run, prefix + ": No array filter found for identifier 'elem'")
                self.assertNoMoreRequests()
            with self.subTest(op, reply="lookup refused"):
                run = self.start(op, *args)
                self.expect_update(update()).replies(n=0, nModified=0)
                self.expect_lookup().command_err(code=2, errmsg="boom")
                self.assertError(run, prefix + ": boom")
            with self.subTest(op, reply="hangup"):
                run = self.start(op, *args)
                self.expect_update(update()).hangup()
                self.assertErrorPrefix(run, prefix)


class ReplacePromptNotesTest(WireTestCase):
    """The compare-and-set of notes: a first look, then one write whose
    filter holds the version read, and a second look only after a miss."""

    V0 = "2025-03-07T14:05:09.12Z"  # T0 as a reader sees it

    def expect_lookup(self):
        request, body = self.receive("find", "agent_tasks")
        self.assertDoc(body, OD([("find", "agent_tasks"), ("filter", OD([("taskId", "a1")])), ("limit", Int64(1)),
                                 ("singleBatch", True)]))
        return request

    def expect_write(self, query):
        request, body = self.receive("findAndModify", "agent_tasks")
        self.assertEqual(body["query"], query)
        self.assertEqual(list(body["update"]["$set"].keys()),
                         ["humanPromptNotes", "humanPromptNotesUpdatedAt", "updatedAt"])
        return request

    def noted(self, at=T0):
        return agent_doc(humanPromptNotes="old", humanPromptNotesAddedAt=T0, humanPromptNotesUpdatedAt=at)

    def test_the_version_read_is_in_the_write_filter(self):
        run = self.start("replace-notes", "a1", "", "new", self.V0)
        self.expect_lookup().replies(cursor_reply("agent_tasks", [self.noted()]))
        self.expect_write(OD([("taskId", "a1"), ("humanPromptNotesUpdatedAt", T0)])).replies(fam_reply(self.noted()))
        self.expect_lookup().replies(cursor_reply("agent_tasks", [self.noted(T1)]))
        self.expect_event("a1", "prompt_notes_updated", agent="coder")
        self.assertEqual(json.loads(run.result()[3:]), {"written": True, "taskId": "a1"})
        self.assertNoMoreRequests()

    def test_a_version_already_past_writes_nothing(self):
        run = self.start("replace-notes", "a1", "", "new", self.V0)
        self.expect_lookup().replies(cursor_reply("agent_tasks", [self.noted(T1)]))
        self.assertEqual(json.loads(run.result()[3:]), {"written": False, "taskId": "a1"})
        self.assertNoMoreRequests()

    def test_a_miss_is_told_apart_by_a_second_look(self):
        for second, result in ((lambda: [self.noted(T1)], "OK " + json.dumps({"written": False, "taskId": "a1"})),
                               (lambda: [], "ERR agent task with ID a1 not found")):
            with self.subTest(result=result):
                run = self.start("replace-notes", "a1", "", "new", self.V0)
                self.expect_lookup().replies(cursor_reply("agent_tasks", [self.noted()]))
                self.expect_write(OD([("taskId", "a1"), ("humanPromptNotesUpdatedAt", T0)])).replies(fam_reply(None))
                self.expect_lookup().replies(cursor_reply("agent_tasks", second()))
                line = run.result()
                if line.startswith("OK "):
                    self.assertEqual(json.loads(line[3:]), json.loads(result[3:]))
                else:
                    self.assertEqual(line, result)
                self.assertNoMoreRequests()

    def test_none_named_asks_for_no_stamps(self):
        run = self.start("replace-notes", "a1", "", "first", "")
        self.expect_lookup().replies(cursor_reply("agent_tasks", [agent_doc()]))
        request, body = self.receive("findAndModify", "agent_tasks")
        self.assertEqual(body["query"], OD([("taskId", "a1"), ("humanPromptNotesUpdatedAt", None),
                                            ("humanPromptNotesAddedAt", None)]))
        request.replies(fam_reply(None))
        self.expect_lookup().replies(cursor_reply("agent_tasks", [self.noted()]))
        self.assertEqual(json.loads(run.result()[3:]), {"written": False, "taskId": "a1"})


def event_doc(kind, at=T0, **extra):
    doc = OD([("_id", ObjectId()), ("at", at), ("taskId", "a1"), ("agentName", "coder"), ("kind", kind)])
    doc.update(extra)
    doc["origin"] = extra.get("origin", "tool")
    return doc


class TaskHistoryTest(WireTestCase):
    def expect_exists(self, collection):
        request, body = self.receive("find", collection)
        self.assertDoc(body, OD([("find", collection), ("filter", OD([("taskId", "a1")])),
                                 ("projection", OD([("_id", 1)])), ("limit", Int64(1)), ("singleBatch", True)]))
        return request

    def test_the_task_then_its_events_newest_first(self):
        run = self.start("task-history", "a1", "2", "")
        self.expect_exists("human_tasks").replies(cursor_reply("human_tasks", []))
        self.expect_exists("agent_tasks").replies(cursor_reply("agent_tasks", [OD([("_id", ObjectId())])]))
        request, body = self.receive("find", "task_events")
        # Newest first by time, then by document id (ids made by different
        # processes in one second do not follow the writes); one more than
        # asked tells whether older events follow.
        self.assertDoc(body, OD([("find", "task_events"), ("filter", OD([("taskId", "a1")])),
                                 ("sort", OD([("at", -1), ("_id", -1)])), ("limit", Int64(3))]))
        newest = event_doc("status", T1, oldValue="pending", newValue="blocked")
        request.replies(cursor_reply("task_events", [newest, event_doc("created", newValue="pending"),
                                                     event_doc("created")]))
        page = run.ok()
        self.assertTrue(page["more"])
        self.assertEqual([e["kind"] for e in page["events"]], ["status", "created"])
        self.assertEqual(page["events"][0], {"id": "%d-%s" % (ms(T1), newest["_id"]), "at": "2025-03-07T14:06:00Z",
                                             "taskId": "a1",
                                             "todoId": "", "agentName": "coder", "kind": "status",
                                             "oldValue": "pending", "newValue": "blocked", "origin": "tool"})
        self.assertNoMoreRequests()

    def test_a_cursor_bounds_the_time_and_id(self):
        cursor = ObjectId()
        run = self.start("task-history", "a1", "5", "%d-%s" % (ms(T0), cursor))
        self.expect_exists("human_tasks").replies(cursor_reply("human_tasks", [OD([("_id", ObjectId())])]))
        request, body = self.receive("find", "task_events")
        older = [OD([("at", OD([("$lt", T0.replace(microsecond=120000))]))]),
                 OD([("at", T0.replace(microsecond=120000)), ("_id", OD([("$lt", cursor)]))])]
        self.assertDoc(body, OD([("find", "task_events"),
                                 ("filter", OD([("taskId", "a1"), ("$or", older)])),
                                 ("sort", OD([("at", -1), ("_id", -1)])), ("limit", Int64(6))]))
        request.replies(cursor_reply("task_events", []))
        self.assertEqual(run.ok(), {"events": [], "more": False})

    def test_refusals(self):
        with self.subTest("no such task"):
            run = self.start("task-history", "a1", "5", "")
            self.expect_exists("human_tasks").replies(cursor_reply("human_tasks", []))
            self.expect_exists("agent_tasks").replies(cursor_reply("agent_tasks", []))
            self.assertError(run, "task with ID a1 not found")
            self.assertNoMoreRequests()
        for cursor in ("$where", str(ObjectId()), "x-" + str(ObjectId()), "12-zz"):
            with self.subTest("not a cursor", cursor=cursor):
                run = self.start("task-history", "a1", "5", cursor)
                self.assertError(run, "unknown history cursor: " + cursor)
                self.assertNoMoreRequests()
        with self.subTest("read refused"):
            run = self.start("task-history", "a1", "5", "")
            self.expect_exists("human_tasks").command_err(code=13, errmsg="not authorized")
            self.assertError(run, "failed to read task history: not authorized")


class LastToolChangesTest(WireTestCase):
    def test_one_aggregation_sorted_by_agent(self):
        run = self.start("last-tool-changes")
        request, body = self.receive("aggregate", "task_events")
        self.assertDoc(body, OD([("aggregate", "task_events"), ("pipeline", [
            OD([("$match", OD([("origin", "tool"), ("agentName", OD([("$exists", True), ("$ne", "")]))]))]),
            OD([("$sort", OD([("at", -1), ("_id", -1)]))]),
            OD([("$group", OD([("_id", "$agentName"), ("at", OD([("$first", "$at")])),
                               ("taskId", OD([("$first", "$taskId")]))]))]),
        ]), ("cursor", OD())]))
        request.replies(cursor_reply("task_events", [OD([("_id", "zed"), ("at", T1), ("taskId", "a2")]),
                                                     OD([("_id", "amy"), ("at", T0), ("taskId", "a1")])]))
        self.assertEqual(run.ok(), [{"agentName": "amy", "at": "2025-03-07T14:05:09.12Z", "taskId": "a1"},
                                    {"agentName": "zed", "at": "2025-03-07T14:06:00Z", "taskId": "a2"}])
        self.assertNoMoreRequests()


class QueryBoardTest(WireTestCase):
    GROUP = OD([("_id", OD([("agentName", "$agentName"), ("status", "$status")])), ("n", OD([("$sum", 1)]))])

    def expect_aggregate(self, match, group):
        request, body = self.receive("aggregate", "agent_tasks")
        self.assertDoc(body, OD([("aggregate", "agent_tasks"), ("pipeline", [OD([("$match", match)]),
                                                                             OD([("$group", group)])]),
                                 ("cursor", OD())]))
        return request

    def counts_reply(self, rows):
        return cursor_reply("agent_tasks", [OD([("_id", OD([("agentName", a), ("status", s)])), ("n", n)])
                                            for a, s, n in rows])

    def test_the_whole_board(self):
        run = self.start("query-board", "", "", "", "2", "")
        self.expect_aggregate(OD(), self.GROUP).replies(
            self.counts_reply([("coder", "pending", 2), ("coder", "blocked", 1), ("amy", "pending", 1)]))
        request, body = self.receive("count", "human_tasks")
        self.assertDoc(body, OD([("count", "human_tasks"), ("query", OD())]))
        request.replies(n=3)
        request, body = self.receive("find", "human_tasks")
        self.assertDoc(body, OD([("find", "human_tasks"), ("filter", OD()), ("sort", OD([("_id", -1)])),
                                 ("limit", Int64(3))]))
        request.replies(cursor_reply("human_tasks", [human_doc("h3"), human_doc("h2"), human_doc("h1")]))
        request, body = self.receive("find", "agent_tasks")
        self.assertDoc(body, OD([("find", "agent_tasks"), ("filter", OD([("humanTaskId", OD([("$in", ["h3", "h2"])]))])),
                                 ("sort", OD([("_id", 1)]))]))
        request.replies(cursor_reply("agent_tasks", [agent_doc("a1")]))
        self.assertEqual(run.ok(), {"humanTasks": ["h3", "h2"], "agentTasks": ["a1"], "more": True,
                                    "totalHumanTasks": 3, "totalAgentTasks": 4,
                                    "statuses": {"blocked": 1, "pending": 3}, "agents": {"amy": 1, "coder": 3}})
        self.assertNoMoreRequests()

    # The text reaches the server only as an expression whose every
    # character but letters and digits is escaped: ".*" and "%" find
    # themselves, and letters match either case without the "i" option.
    def test_text_and_filters(self):
        run = self.start("query-board", "coder", "blocked", "a.*%1", "20", "")
        pattern = Regex(r"[aA]\.\*\%1")
        request, body = self.receive("find", "human_tasks")
        self.assertDoc(body, OD([("find", "human_tasks"), ("filter", OD([("prompt", pattern)])),
                                 ("projection", OD([("_id", 0), ("taskId", 1)]))]))
        request.replies(cursor_reply("human_tasks", [OD([("taskId", "h1")])]))
        text = [OD([(f, pattern)]) for f in ("agentName", "role", "contextSummary", "notes", "humanPromptNotes",
                                            "todos.description", "todos.notes", "todos.humanPromptNotes")]
        text.append(OD([("humanTaskId", OD([("$in", ["h1"])]))]))
        self.expect_aggregate(OD([("$or", text)]), self.GROUP).replies(
            self.counts_reply([("coder", "blocked", 1), ("coder", "pending", 2), ("amy", "blocked", 5)]))
        self.expect_aggregate(OD([("$or", text), ("agentName", "coder"), ("status", "blocked")]),
                              OD([("_id", "$humanTaskId")])).replies(
            cursor_reply("agent_tasks", [OD([("_id", "h1")])]))
        request, body = self.receive("count", "human_tasks")
        self.assertDoc(body, OD([("count", "human_tasks"), ("query", OD([("taskId", OD([("$in", ["h1"])]))]))]))
        request.replies(n=1)
        request, _ = self.receive("find", "human_tasks")
        request.replies(cursor_reply("human_tasks", [human_doc("h1")]))
        request, body = self.receive("find", "agent_tasks")
        self.assertEqual(list(body["filter"].keys()), ["$or", "agentName", "status", "humanTaskId"])
        request.replies(cursor_reply("agent_tasks", [agent_doc("a1", status="blocked")]))
        self.assertEqual(run.ok(), {"humanTasks": ["h1"], "agentTasks": ["a1"], "more": False,
                                    "totalHumanTasks": 1, "totalAgentTasks": 1,
                                    "statuses": {"blocked": 1, "pending": 2}, "agents": {"amy": 5, "coder": 1}})

    def test_refusals(self):
        with self.subTest("bad text"):
            run = self.start("query-board", "", "", "\udcff", "20", "")
            self.assertError(run, "search filters must be valid UTF-8")
            self.assertNoMoreRequests()
        with self.subTest("unknown cursor"):
            run = self.start("query-board", "", "", "", "20", "h9")
            self.expect_aggregate(OD(), self.GROUP).replies(self.counts_reply([]))
            self.receive("count", "human_tasks")[0].replies(n=0)
            request, body = self.receive("find", "human_tasks")
            self.assertEqual(body["filter"], OD([("taskId", "h9")]))
            request.replies(cursor_reply("human_tasks", []))
            self.assertError(run, "human task with ID h9 not found")
        with self.subTest("aggregation refused"):
            run = self.start("query-board", "", "", "", "20", "")
            self.expect_aggregate(OD(), self.GROUP).command_err(code=2, errmsg="no $group here")
            self.assertError(run, "failed to search the board: no $group here")


if __name__ == "__main__":
    wire_support.main()
