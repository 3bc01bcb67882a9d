/*
 * Stores and reads the change history of tasks in task_events. Record inserts each event with a
 * client-made ObjectId and a millisecond time, and DecodeEvent turns stored documents back into
 * events whose id joins the two as the millisecond count, '-', and 24 hex digits. ListTaskHistory
 * hands those ids out and takes one back as its paging cursor through ParseEventId. Reads order
 * events by time, then ObjectId, both newest first, which is the index CreateHistoryIndex builds
 * after taskId. Record, CreateHistoryIndex and DeleteAll log a failure and return nothing, while
 * ListTaskHistory and ListLastToolChanges return errors.
 */
#include "storage/tasks/mongo_task_history.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "log/logger.h"
#include "storage/mongo/bson_util.h"
#include "storage/mongo/mongo_ops.h"
#include "storage/tasks/mongo_task_storage.h"
#include "storage/tasks/task_rules.h"

namespace qc {

namespace {

// Wrapped around connection, query and decode failures of both history reads.
constexpr const char* kReadHistoryFailed = "failed to read task history";

// Leaves the key out instead of storing an empty string; DecodeEvent then leaves that field at its
// default.
void AppendIfNotEmpty(bson_t* doc, const char* key, const std::string& value) {
  if (!value.empty()) AppendString(doc, key, value);
}

// An event's id: its time in milliseconds, '-', and its document id. The
// history sorts by time first, since document ids made by different
// processes within one second do not follow the order of the writes.
std::string EventId(Instant at, const std::string& oidHex) { return std::to_string(ToUnixMillis(at)) + "-" + oidHex; }

// The parsed form of an event id, used as an exclusive bound: only events before it are read.
struct EventCursor {
  int64_t AtMillis = 0;
  bson_oid_t Oid;
};
// Splits at the first '-': the text before it must parse whole as the millisecond count, and
// exactly 24 valid hex digits must follow; "42-" and 24 hex digits gives AtMillis 42. Anything
// else yields nullopt.
std::optional<EventCursor> ParseEventId(const std::string& id) {
  const size_t dash = id.find('-');
  if (dash == std::string::npos || dash == 0 || id.size() - dash - 1 != 24) return std::nullopt;
  EventCursor c;
  // from_chars must reach the dash, so a prefix such as "12a" fails on the leftover 'a' rather
  // than reading 12.
  auto [end, ec] = std::from_chars(id.data(), id.data() + dash, c.AtMillis);
  if (ec != std::errc() || end != id.data() + dash) return std::nullopt;
  const std::string hex = id.substr(dash + 1);
  // Checked first, so the ObjectId is built from the text only once it is known to be valid hex.
  if (!bson_oid_is_valid(hex.c_str(), hex.size())) return std::nullopt;
  bson_oid_init_from_string(&c.Oid, hex.c_str());
  return c;
}

// Walks every key once, in whatever order the document holds them; unknown keys are ignored, and a
// reader that rejects a field ends the decode with its error.
Result<TaskEvent> DecodeEvent(const bson_t* doc) {
  TaskEvent e;
  std::string oidHex;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return Error("malformed task event");
  while (bson_iter_next(&it)) {
    const std::string_view key = bson_iter_key(&it);
    Status st;
    if (key == "_id") {
      if (!BSON_ITER_HOLDS_OID(&it)) return DecodeError(it, "an ObjectId");
      // 24 hex digits and the terminating null.
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&it), hex);
      oidHex = hex;
    } else if (key == "at") {
      st = ReadTime(it, e.At);
    } else if (key == "taskId") {
      st = ReadString(it, e.TaskID);
    } else if (key == "todoId") {
      st = ReadString(it, e.TodoID);
    } else if (key == "agentName") {
      st = ReadString(it, e.AgentName);
    } else if (key == "kind") {
      st = ReadString(it, e.Kind);
    } else if (key == "oldValue") {
      st = ReadString(it, e.OldValue);
    } else if (key == "newValue") {
      st = ReadString(it, e.NewValue);
    } else if (key == "origin") {
      st = ReadString(it, e.Origin);
    }
    if (!st.ok()) return st.error();
  }
  // Built after the loop since `at` and `_id` may come in either order.
  e.ID = EventId(e.At, oidHex);
  return e;
}

// Whether a task of either kind has the id: one find on each collection.
Result<bool> TaskExists(const PooledClient& client, const std::string& taskID) {
  // Human tasks are looked at first and the loop returns on the first hit; an id on neither costs
  // two finds, and any find's error is returned at once.
  for (const char* collection : {"human_tasks", "agent_tasks"}) {
    BsonPtr command = NewBson();
    BSON_APPEND_UTF8(command.get(), "find", collection);
    bson_t filter;
    BSON_APPEND_DOCUMENT_BEGIN(command.get(), "filter", &filter);
    AppendString(&filter, "taskId", taskID);
    bson_append_document_end(command.get(), &filter);
    bson_t projection;
    BSON_APPEND_DOCUMENT_BEGIN(command.get(), "projection", &projection);
    // Only _id, limit 1 and a single batch: the check needs no more than whether one document came
    // back.
    BSON_APPEND_INT32(&projection, "_id", 1);
    bson_append_document_end(command.get(), &projection);
    BSON_APPEND_INT64(command.get(), "limit", 1);
    BSON_APPEND_BOOL(command.get(), "singleBatch", true);
    bool found = false;
    Status st = ForEachInSingleBatch(client, *command, [&](const bson_t*) -> Status {
      found = true;
      return Status::Ok();
    });
    if (!st) return st.error();
    if (found) return true;
  }
  return false;
}

}  // namespace

namespace mongo_history {

TaskEvent NewEvent(ChangeOrigin origin, Instant at, const std::string& taskID, const std::string& todoID,
                   const std::string& agentName, const char* kind, const std::string& oldValue, const std::string& newValue) {
  // ID is left unset here; an event gets its id only when read back through DecodeEvent.
  TaskEvent e;
  e.At = TruncateToMillis(at);
  e.TaskID = taskID;
  e.TodoID = todoID;
  e.AgentName = agentName;
  e.Kind = kind;
  e.OldValue = oldValue;
  e.NewValue = newValue;
  e.Origin = ChangeOriginName(origin);
  return e;
}

void Record(const PooledClient& client, const TaskEvent& event) {
  BsonPtr doc = NewBson();
  // The client makes the id, from the time and a counter of this process:
  // with the event's time it orders the events written in one millisecond.
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  BSON_APPEND_OID(doc.get(), "_id", &oid);
  AppendTime(doc.get(), "at", event.At);
  AppendString(doc.get(), "taskId", event.TaskID);
  AppendIfNotEmpty(doc.get(), "todoId", event.TodoID);
  AppendIfNotEmpty(doc.get(), "agentName", event.AgentName);
  AppendString(doc.get(), "kind", event.Kind);
  AppendIfNotEmpty(doc.get(), "oldValue", event.OldValue);
  AppendIfNotEmpty(doc.get(), "newValue", event.NewValue);
  AppendString(doc.get(), "origin", event.Origin);
  // Logged at info level with the task id and kind, so the event that is missing can be traced.
  if (Status st = InsertOne(client, kTaskEvents, *doc); !st.ok()) {
    LOG_INFO("A task change was made but its history event could not be written",
             {{"task_id", event.TaskID}, {"kind", event.Kind}, {"error", st.error().message()}});
  }
}

void CreateHistoryIndex(const PooledClient& client) {
  BsonPtr keys = NewBson();
  // Keys taskId ascending, then at and _id descending: the equality on taskId and the newest-first
  // sort of ListTaskHistory; not unique.
  BSON_APPEND_INT32(keys.get(), "taskId", 1);
  BSON_APPEND_INT32(keys.get(), "at", -1);
  BSON_APPEND_INT32(keys.get(), "_id", -1);
  if (Status st = CreateIndex(client, kTaskEvents, *keys, false); !st.ok()) {
    LOG_INFO("The index of the task history could not be created; history reads scan the collection",
             {{"error", st.error().message()}});
  }
}

void DeleteAll(const PooledClient& client) {
  // An empty filter matches every event, whichever task it names.
  Result<int64_t> deleted = DeleteMany(client, kTaskEvents, *NewBson());
  if (!deleted) {
    LOG_INFO("The board was cleared but its history could not be deleted",
             {{"error", deleted.error().message()}});
  }
}

std::string TextField(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return "";
  uint32_t length = 0;
  const char* text = bson_iter_utf8(&it, &length);
  // The length from the iterator is used, so text with embedded null bytes is kept whole.
  return std::string(text, length);
}

}  // namespace mongo_history

Result<TaskHistoryPage> MongoTaskStorage::ListTaskHistory(const std::string& taskID, int64_t limit,
                                                          const std::string& beforeID) {
  // A limit of zero or below is raised to 1, so every page asks for at least one event.
  limit = std::max<int64_t>(limit, 1);
  std::optional<EventCursor> bound;
  // The cursor is parsed before a connection is taken, so a malformed one fails as an invalid
  // argument with no database work; a well-formed cursor naming no stored event still works as a
  // bound.
  if (!beforeID.empty()) {
    bound = ParseEventId(beforeID);
    if (!bound) return Error(ErrorCode::kInvalidArgument, "unknown history cursor: " + beforeID);
  }
  Result<PooledClient> client = connection_->Acquire();
  if (!client) return client.error().Wrap(kReadHistoryFailed);
  Result<bool> exists = TaskExists(*client, taskID);
  if (!exists) return exists.error().Wrap(kReadHistoryFailed);
  // A task on neither collection is not found, even if events for its id remain.
  if (!*exists) return task_rules::TaskNotFound(taskID);

  BsonPtr command = NewBson();
  BSON_APPEND_UTF8(command.get(), "find", mongo_history::kTaskEvents);
  bson_t filter;
  BSON_APPEND_DOCUMENT_BEGIN(command.get(), "filter", &filter);
  AppendString(&filter, "taskId", taskID);
  if (bound) {
    // Older than the cursor's event: an earlier time, or the same time and
    // a smaller document id.
    bson_t any, older, same, below;
    // Example: a cursor with AtMillis 42 and ObjectId X keeps events at 41 ms or earlier, plus
    // events at exactly 42 ms whose _id is below X.
    BSON_APPEND_ARRAY_BEGIN(&filter, "$or", &any);
    BSON_APPEND_DOCUMENT_BEGIN(&any, "0", &older);
    BSON_APPEND_DOCUMENT_BEGIN(&older, "at", &below);
    BSON_APPEND_DATE_TIME(&below, "$lt", bound->AtMillis);
    bson_append_document_end(&older, &below);
    bson_append_document_end(&any, &older);
    BSON_APPEND_DOCUMENT_BEGIN(&any, "1", &same);
    BSON_APPEND_DATE_TIME(&same, "at", bound->AtMillis);
    BSON_APPEND_DOCUMENT_BEGIN(&same, "_id", &below);
    BSON_APPEND_OID(&below, "$lt", &bound->Oid);
    bson_append_document_end(&same, &below);
    bson_append_document_end(&any, &same);
    bson_append_array_end(&filter, &any);
  }
  bson_append_document_end(command.get(), &filter);
  bson_t sort;
  BSON_APPEND_DOCUMENT_BEGIN(command.get(), "sort", &sort);
  BSON_APPEND_INT32(&sort, "at", -1);
  BSON_APPEND_INT32(&sort, "_id", -1);
  bson_append_document_end(command.get(), &sort);
  // One more than asked tells whether older events follow.
  BSON_APPEND_INT64(command.get(), "limit", limit == INT64_MAX ? limit : limit + 1);
  Result<CursorPtr> cursor = OpenCursor(*client, *command);
  if (!cursor) return cursor.error().Wrap(kReadHistoryFailed);
  TaskHistoryPage page;
  Status st = ForEachDocument(cursor->get(), [&](const bson_t* doc) -> Status {
    // The extra document, when it comes, only sets More and is not decoded; with limit INT64_MAX
    // no extra is asked for, so More stays false.
    if (static_cast<int64_t>(page.Events.size()) == limit) {
      page.More = true;
      return Status::Ok();
    }
    // A malformed event stops the whole page with its error rather than being skipped.
    Result<TaskEvent> event = DecodeEvent(doc);
    if (!event) return event.error();
    page.Events.push_back(std::move(event).value());
    return Status::Ok();
  });
  if (!st) return st.error().Wrap(kReadHistoryFailed);
  return page;
}

// One aggregation: the tool events that name an agent, newest first (by
// time, then document id), and the first of each agent's group.
Result<std::vector<AgentLastChange>> MongoTaskStorage::ListLastToolChanges() {
  Result<PooledClient> client = connection_->Acquire();
  if (!client) return client.error().Wrap(kReadHistoryFailed);
  BsonPtr command = NewBson();
  BSON_APPEND_UTF8(command.get(), "aggregate", mongo_history::kTaskEvents);
  bson_t pipeline, stage, body, inner;
  BSON_APPEND_ARRAY_BEGIN(command.get(), "pipeline", &pipeline);
  BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "0", &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&stage, "$match", &body);
  // Only tool-made events with a non-empty agentName enter the groups.
  AppendString(&body, "origin", ChangeOriginName(ChangeOrigin::kTool));
  BSON_APPEND_DOCUMENT_BEGIN(&body, "agentName", &inner);
  BSON_APPEND_BOOL(&inner, "$exists", true);
  AppendString(&inner, "$ne", "");
  bson_append_document_end(&body, &inner);
  bson_append_document_end(&stage, &body);
  bson_append_document_end(&pipeline, &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "1", &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&stage, "$sort", &body);
  // Sorting before the group is what makes $first take each agent's newest event; ties in time
  // fall to the larger ObjectId.
  BSON_APPEND_INT32(&body, "at", -1);
  BSON_APPEND_INT32(&body, "_id", -1);
  bson_append_document_end(&stage, &body);
  bson_append_document_end(&pipeline, &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "2", &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&stage, "$group", &body);
  AppendString(&body, "_id", "$agentName");
  for (const char* field : {"at", "taskId"}) {
    BSON_APPEND_DOCUMENT_BEGIN(&body, field, &inner);
    // Each builds {$first: "$at"} or {$first: "$taskId"}, so at and taskId come from the same
    // newest event.
    AppendString(&inner, "$first", std::string("$") + field);
    bson_append_document_end(&body, &inner);
  }
  bson_append_document_end(&stage, &body);
  bson_append_document_end(&pipeline, &stage);
  EndPipeline(command.get(), &pipeline);

  Result<CursorPtr> cursor = OpenCursor(*client, *command);
  if (!cursor) return cursor.error().Wrap(kReadHistoryFailed);
  std::vector<AgentLastChange> out;
  Status st = ForEachDocument(cursor->get(), [&](const bson_t* doc) -> Status {
    AgentLastChange c;
    // The group's _id carries the agent name.
    c.AgentName = mongo_history::TextField(doc, "_id");
    c.TaskID = mongo_history::TextField(doc, "taskId");
    bson_iter_t it;
    // A missing at leaves c.At at its default; a status ReadTime rejects fails the whole read.
    if (bson_iter_init_find(&it, doc, "at")) {
      if (Status t = ReadTime(it, c.At); !t.ok()) return t.error();
    }
    out.push_back(std::move(c));
    return Status::Ok();
  });
  if (!st) return st.error().Wrap(kReadHistoryFailed);
  // Sorted by agent name, since $group output comes back in no set order.
  std::sort(out.begin(), out.end(),
            [](const AgentLastChange& a, const AgentLastChange& b) { return a.AgentName < b.AgentName; });
  return out;
}

}  // namespace qc
