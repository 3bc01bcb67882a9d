// The roster on MongoDB: the agent tasks read once with only the fields the
// roster needs, two aggregations over the history (each task's latest tool
// write, each blocked task's latest block), and the named human tasks'
// existence; assembled by the same BuildRoster as every other store.

#include <set>
#include <string>
#include <vector>

#include "storage/mongo/bson_util.h"
#include "storage/mongo/mongo_ops.h"
#include "storage/tasks/mongo_task_history.h"
#include "storage/tasks/mongo_task_storage.h"

namespace qc {

namespace {

// The one prefix every failure of ReadRoster is wrapped with, whichever of its queries failed.
constexpr const char* kRosterFailed = "failed to read the roster";

// The default Instant when the field is missing; ReadTime's status is dropped, so a time it
// rejects does not fail the roster.
Instant TimeField(const bson_t* doc, const char* key) {
  Instant t{};
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, key)) (void)ReadTime(it, t);
  return t;
}

// An agent task with the fields the roster reads; its items with their
// description and status only.
Result<AgentTask> DecodeRosterTask(const bson_t* doc) {
  // Never fails: a missing or non-text field reads as an empty string, through TextField.
  AgentTask t;
  t.ID = mongo_history::TextField(doc, "taskId");
  t.HumanTaskID = mongo_history::TextField(doc, "humanTaskId");
  t.AgentName = mongo_history::TextField(doc, "agentName");
  t.Status = mongo_history::TextField(doc, "status");
  t.Notes = mongo_history::TextField(doc, "notes");
  t.CreatedAt = TimeField(doc, "createdAt");
  t.UpdatedAt = TimeField(doc, "updatedAt");
  t.Todos.emplace();
  bson_iter_t it;
  bson_iter_t items;
  if (bson_iter_init_find(&it, doc, "todos") && BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &items)) {
    while (bson_iter_next(&items)) {
      // Items that are not documents, or whose bytes bson_init_static refuses, are skipped rather
      // than failing the task.
      if (!BSON_ITER_HOLDS_DOCUMENT(&items)) continue;
      uint32_t length = 0;
      const uint8_t* data = nullptr;
      bson_iter_document(&items, &length, &data);
      bson_t item;
      if (!bson_init_static(&item, data, length)) continue;
      TodoItem todo;
      todo.Description = mongo_history::TextField(&item, "description");
      todo.Status = mongo_history::TextField(&item, "status");
      t.Todos->push_back(std::move(todo));
    }
  }
  return t;
}

// {aggregate: task_events, pipeline: [{$match: match}, {$group: {_id:
// "$taskId", at: {$max: "$at"}}}]}, read into `out` by task id.
Status LatestByTask(const PooledClient& client, const bson_t& match, std::map<std::string, Instant>& out) {
  // Entries are assigned into `out`, so a task with no matching event gets no entry, and $max
  // keeps only each task's latest time.
  BsonPtr command = NewBson();
  BSON_APPEND_UTF8(command.get(), "aggregate", mongo_history::kTaskEvents);
  bson_t pipeline, stage, body, inner;
  BSON_APPEND_ARRAY_BEGIN(command.get(), "pipeline", &pipeline);
  // Pipeline stages are keyed "0" and "1", as a BSON array requires.
  BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "0", &stage);
  BSON_APPEND_DOCUMENT(&stage, "$match", &match);
  bson_append_document_end(&pipeline, &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "1", &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&stage, "$group", &body);
  AppendString(&body, "_id", "$taskId");
  BSON_APPEND_DOCUMENT_BEGIN(&body, "at", &inner);
  AppendString(&inner, "$max", "$at");
  bson_append_document_end(&body, &inner);
  bson_append_document_end(&stage, &body);
  bson_append_document_end(&pipeline, &stage);
  EndPipeline(command.get(), &pipeline);
  Result<CursorPtr> cursor = OpenCursor(client, *command);
  if (!cursor) return cursor.error();
  return ForEachDocument(cursor->get(), [&](const bson_t* doc) -> Status {
    // The group's _id is the task id; events without a text taskId group under a non-text _id,
    // which TextField reads as the empty key.
    out[mongo_history::TextField(doc, "_id")] = TimeField(doc, "at");
    return Status::Ok();
  });
}

}  // namespace

Result<BoardRoster> MongoTaskStorage::ReadRoster(const std::vector<std::string>& requestsFor) {
  // One pooled client serves every read below, in order: agent tasks, tool writes, block times,
  // human tasks.
  Result<PooledClient> client = connection_->Acquire();
  if (!client) return client.error().Wrap(kRosterFailed);

  // An empty filter reads every agent task; sorting by _id ascending gives them in stored order.
  BsonPtr find = NewBson();
  BSON_APPEND_UTF8(find.get(), "find", "agent_tasks");
  bson_t filter, projection, sort;
  BSON_APPEND_DOCUMENT_BEGIN(find.get(), "filter", &filter);
  bson_append_document_end(find.get(), &filter);
  BSON_APPEND_DOCUMENT_BEGIN(find.get(), "projection", &projection);
  for (const char* field : {"taskId", "humanTaskId", "agentName", "status", "notes", "createdAt", "updatedAt",
                            "todos.description", "todos.status"}) {
    BSON_APPEND_INT32(&projection, field, 1);
  }
  bson_append_document_end(find.get(), &projection);
  BSON_APPEND_DOCUMENT_BEGIN(find.get(), "sort", &sort);
  BSON_APPEND_INT32(&sort, "_id", 1);
  bson_append_document_end(find.get(), &sort);
  Result<std::vector<AgentTask>> agents = ReadAll<AgentTask>(*client, *find, &DecodeRosterTask);
  if (!agents) return agents.error().Wrap(kRosterFailed);

  RosterHistory history;
  {
    // The tool's own writes: every kind but the creation.
    BsonPtr match = NewBson();
    // A task the tool only created, with no later tool write, therefore gets no LastToolWrite
    // entry.
    AppendString(match.get(), "origin", ChangeOriginName(ChangeOrigin::kTool));
    bson_t kind;
    BSON_APPEND_DOCUMENT_BEGIN(match.get(), "kind", &kind);
    AppendString(&kind, "$ne", task_event::kCreated);
    bson_append_document_end(match.get(), &kind);
    if (Status s = LatestByTask(*client, *match, history.LastToolWrite); !s) return s.error().Wrap(kRosterFailed);
  }
  // Block times are looked up only for tasks this read found blocked; with none, the aggregation
  // is skipped.
  std::vector<std::string> blocked;
  for (const AgentTask& a : *agents) {
    if (a.Status == task_status::kBlocked) blocked.push_back(a.ID);
  }
  if (!blocked.empty()) {
    BsonPtr match = NewBson();
    // Only status events into blocked count, and $max keeps the latest: a task blocked, unblocked,
    // then blocked again reads the second block's time.
    AppendString(match.get(), "kind", task_event::kStatus);
    AppendString(match.get(), "newValue", task_status::kBlocked);
    bson_t in, ids;
    BSON_APPEND_DOCUMENT_BEGIN(match.get(), "taskId", &in);
    BSON_APPEND_ARRAY_BEGIN(&in, "$in", &ids);
    // Array elements are keyed by their index as text: "0", "1", and so on.
    for (size_t i = 0; i < blocked.size(); ++i) AppendString(&ids, std::to_string(i), blocked[i]);
    bson_append_array_end(&in, &ids);
    bson_append_document_end(match.get(), &in);
    if (Status s = LatestByTask(*client, *match, history.BlockedSince); !s) return s.error().Wrap(kRosterFailed);
  }

  // Holds the requested ids that a human task has; an id with no human task is left out, and
  // repeated ids collapse.
  std::set<std::string> existing;
  // With nothing requested no query runs and the set stays empty.
  if (!requestsFor.empty()) {
    BsonPtr command = NewBson();
    BSON_APPEND_UTF8(command.get(), "find", "human_tasks");
    bson_t f, in, ids, p;
    BSON_APPEND_DOCUMENT_BEGIN(command.get(), "filter", &f);
    BSON_APPEND_DOCUMENT_BEGIN(&f, "taskId", &in);
    BSON_APPEND_ARRAY_BEGIN(&in, "$in", &ids);
    for (size_t i = 0; i < requestsFor.size(); ++i) AppendString(&ids, std::to_string(i), requestsFor[i]);
    bson_append_array_end(&in, &ids);
    bson_append_document_end(&f, &in);
    bson_append_document_end(command.get(), &f);
    BSON_APPEND_DOCUMENT_BEGIN(command.get(), "projection", &p);
    BSON_APPEND_INT32(&p, "taskId", 1);
    bson_append_document_end(command.get(), &p);
    Result<CursorPtr> cursor = OpenCursor(*client, *command);
    if (!cursor) return cursor.error().Wrap(kRosterFailed);
    Status s = ForEachDocument(cursor->get(), [&](const bson_t* doc) -> Status {
      existing.insert(mongo_history::TextField(doc, "taskId"));
      return Status::Ok();
    });
    if (!s) return s.error().Wrap(kRosterFailed);
  }
  // BuildRoster gets requestsFor beside `existing`, so it can see which requested ids are missing.
  return BuildRoster(*agents, history, requestsFor, existing);
}

}  // namespace qc
