// The board query on MongoDB (board_query.h says what matches). The text
// goes to the server only as a regular expression built by RegexFor, whose
// every character outside letters and digits is escaped, so a search for
// ".*" finds those two characters and nothing else; letters become classes
// of both cases rather than the "i" option, which would also fold non-ASCII
// letters and so find more than the embedded store.
//
// Requests: the human tasks whose prompt holds the text (their ids); one
// aggregation that counts the agent tasks the text finds per agent and
// status, which gives both lists of counts and the matching total; the ids
// of the human tasks with matching agent tasks; a count and a page of the
// matching human tasks; and the page's matching agent tasks.

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "storage/mongo/bson_util.h"
#include "storage/mongo/mongo_ops.h"
#include "storage/mongo/task_bson.h"
#include "storage/tasks/mongo_task_history.h"
#include "storage/tasks/mongo_task_storage.h"
#include "storage/tasks/task_rules.h"

namespace qc {

namespace {

constexpr const char* kHumanTasks = "human_tasks";
constexpr const char* kAgentTasks = "agent_tasks";
constexpr const char* kFailed = "failed to search the board";

// The agent-task fields the text is looked for in.
constexpr const char* kAgentTextFields[] = {"agentName",         "role",          "contextSummary",
                                            "notes",             "humanPromptNotes", "todos.description",
                                            "todos.notes",       "todos.humanPromptNotes"};

void AppendStringArray(bson_t* doc, const char* key, const std::vector<std::string>& values) {
  bson_t array;
  BSON_APPEND_ARRAY_BEGIN(doc, key, &array);
  for (size_t i = 0; i < values.size(); ++i) AppendString(&array, std::to_string(i), values[i]);
  bson_append_array_end(doc, &array);
}

void AppendIn(bson_t* doc, const char* field, const std::vector<std::string>& values) {
  bson_t in;
  BSON_APPEND_DOCUMENT_BEGIN(doc, field, &in);
  AppendStringArray(&in, "$in", values);
  bson_append_document_end(doc, &in);
}

// The agent tasks the text finds: in their own fields, or under a human
// task whose prompt holds it. Appended as one more condition of `doc`.
void AppendAgentTextFilter(bson_t* doc, const std::string& regex, const std::vector<std::string>& promptHits) {
  bson_t any, clause;
  BSON_APPEND_ARRAY_BEGIN(doc, "$or", &any);
  int i = 0;
  for (const char* field : kAgentTextFields) {
    const std::string index = std::to_string(i);
    ++i;
    BSON_APPEND_DOCUMENT_BEGIN(&any, index.c_str(), &clause);
    BSON_APPEND_REGEX(&clause, field, regex.c_str(), "");
    bson_append_document_end(&any, &clause);
  }
  const std::string last = std::to_string(i);
  BSON_APPEND_DOCUMENT_BEGIN(&any, last.c_str(), &clause);
  AppendIn(&clause, "humanTaskId", promptHits);
  bson_append_document_end(&any, &clause);
  bson_append_array_end(doc, &any);
}

// A filter on agent tasks: the text (when any) and, when asked, the agent
// and the status.
BsonPtr AgentFilter(const BoardQuery& q, const std::string& regex, const std::vector<std::string>& promptHits,
                    bool byAgent, bool byStatus) {
  BsonPtr filter = NewBson();
  if (!q.Text.empty()) AppendAgentTextFilter(filter.get(), regex, promptHits);
  if (byAgent && !q.Agent.empty()) AppendString(filter.get(), "agentName", q.Agent);
  if (byStatus && !q.Status.empty()) AppendString(filter.get(), "status", q.Status);
  return filter;
}

template <typename OnDocument>
Status EachDocument(const PooledClient& client, const bson_t& command, OnDocument&& fn) {
  Result<CursorPtr> cursor = OpenCursor(client, command);
  if (!cursor) return cursor.error();
  return ForEachDocument(cursor->get(), fn);
}

BsonPtr FindCommand(const char* collection, const bson_t& filter) {
  BsonPtr command = NewBson();
  BSON_APPEND_UTF8(command.get(), "find", collection);
  BSON_APPEND_DOCUMENT(command.get(), "filter", &filter);
  return command;
}

void AppendProjection(bson_t* command, std::initializer_list<const char*> fields) {
  bson_t projection;
  BSON_APPEND_DOCUMENT_BEGIN(command, "projection", &projection);
  BSON_APPEND_INT32(&projection, "_id", fields.size() == 0 ? 1 : 0);
  for (const char* f : fields) BSON_APPEND_INT32(&projection, f, 1);
  bson_append_document_end(command, &projection);
}

BsonPtr Aggregate(const char* collection, const bson_t& match, const bson_t& group) {
  BsonPtr command = NewBson();
  BSON_APPEND_UTF8(command.get(), "aggregate", collection);
  bson_t pipeline, stage;
  BSON_APPEND_ARRAY_BEGIN(command.get(), "pipeline", &pipeline);
  BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "0", &stage);
  BSON_APPEND_DOCUMENT(&stage, "$match", &match);
  bson_append_document_end(&pipeline, &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "1", &stage);
  BSON_APPEND_DOCUMENT(&stage, "$group", &group);
  bson_append_document_end(&pipeline, &stage);
  EndPipeline(command.get(), &pipeline);
  return command;
}

Result<int64_t> ReadCount(const bson_t* doc, const char* key) {
  bson_iter_t it;
  int64_t n = 0;
  if (!bson_iter_init_find(&it, doc, key)) return Error("the reply has no " + std::string(key));
  if (Status st = ReadInt64(it, n); !st.ok()) return st.error();
  return n;
}

}  // namespace

Result<BoardQueryResult> MongoTaskStorage::QueryBoard(const BoardQuery& query) {
  if (Status s = CheckBoardQuery(query); !s.ok()) return s.error();
  Result<PooledClient> client = connection_->Acquire();
  if (!client) return client.error().Wrap(kFailed);
  const std::string regex = RegexFor(query.Text);

  // The human tasks whose prompt holds the text.
  std::vector<std::string> promptHits;
  if (!query.Text.empty()) {
    BsonPtr filter = NewBson();
    BSON_APPEND_REGEX(filter.get(), "prompt", regex.c_str(), "");
    BsonPtr command = FindCommand(kHumanTasks, *filter);
    AppendProjection(command.get(), {"taskId"});
    Status st = EachDocument(*client, *command, [&](const bson_t* doc) -> Status {
      promptHits.push_back(mongo_history::TextField(doc, "taskId"));
      return Status::Ok();
    });
    if (!st) return st.error().Wrap(kFailed);
  }

  // The agent tasks the text finds, counted per agent and status.
  BoardQueryResult result;
  {
    BsonPtr match = AgentFilter(query, regex, promptHits, false, false);
    BsonPtr group = NewBson();
    bson_t key, sum;
    BSON_APPEND_DOCUMENT_BEGIN(group.get(), "_id", &key);
    AppendString(&key, "agentName", "$agentName");
    AppendString(&key, "status", "$status");
    bson_append_document_end(group.get(), &key);
    BSON_APPEND_DOCUMENT_BEGIN(group.get(), "n", &sum);
    BSON_APPEND_INT32(&sum, "$sum", 1);
    bson_append_document_end(group.get(), &sum);
    std::map<std::string, int64_t> statuses;
    std::map<std::string, int64_t> agents;
    Status st = EachDocument(*client, *Aggregate(kAgentTasks, *match, *group), [&](const bson_t* doc) -> Status {
      bson_iter_t it, child;
      std::string agent, status;
      if (bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_DOCUMENT(&it) && bson_iter_recurse(&it, &child)) {
        while (bson_iter_next(&child)) {
          const std::string_view k = bson_iter_key(&child);
          if (k == "agentName") (void)ReadString(child, agent);
          if (k == "status") (void)ReadString(child, status);
        }
      }
      Result<int64_t> n = ReadCount(doc, "n");
      if (!n) return n.error();
      const bool agentOk = query.Agent.empty() || agent == query.Agent;
      const bool statusOk = query.Status.empty() || status == query.Status;
      if (agentOk) statuses[status] += *n;
      if (statusOk) agents[agent] += *n;
      if (agentOk && statusOk) result.Totals.AgentTasks += *n;
      return Status::Ok();
    });
    if (!st) return st.error().Wrap(kFailed);
    for (const auto& [name, n] : statuses) result.Totals.Statuses.push_back({name, n});
    for (const auto& [name, n] : agents) result.Totals.Agents.push_back({name, n});
  }

  // The human tasks shown: those with a matching agent task, and without
  // an agent or status filter those whose prompt holds the text.
  const bool anyFilter = !query.Text.empty() || !query.Agent.empty() || !query.Status.empty();
  const bool byPromptToo = query.Agent.empty() && query.Status.empty();
  BsonPtr humanFilter = NewBson();
  if (anyFilter) {
    std::set<std::string> withMatches;
    BsonPtr match = AgentFilter(query, regex, promptHits, true, true);
    BsonPtr group = NewBson();
    AppendString(group.get(), "_id", "$humanTaskId");
    Status st = EachDocument(*client, *Aggregate(kAgentTasks, *match, *group), [&](const bson_t* doc) -> Status {
      withMatches.insert(mongo_history::TextField(doc, "_id"));
      return Status::Ok();
    });
    if (!st) return st.error().Wrap(kFailed);
    if (byPromptToo) withMatches.insert(promptHits.begin(), promptHits.end());
    AppendIn(humanFilter.get(), "taskId", std::vector<std::string>(withMatches.begin(), withMatches.end()));
  }
  {
    BsonPtr command = NewBson();
    BSON_APPEND_UTF8(command.get(), "count", kHumanTasks);
    BSON_APPEND_DOCUMENT(command.get(), "query", humanFilter.get());
    Reply reply;
    if (Status st = ReadCommand(*client, *command, reply.get()); !st) return st.error().Wrap(kFailed);
    Result<int64_t> n = ReadCount(reply.get(), "n");
    if (!n) return n.error().Wrap(kFailed);
    result.Totals.HumanTasks = *n;
  }

  // The page, newest first by the documents' ids, below the cursor's.
  if (!query.BeforeID.empty()) {
    BsonPtr filter = NewBson();
    AppendString(filter.get(), "taskId", query.BeforeID);
    BsonPtr command = FindCommand(kHumanTasks, *filter);
    AppendProjection(command.get(), {});
    BSON_APPEND_INT64(command.get(), "limit", 1);
    BSON_APPEND_BOOL(command.get(), "singleBatch", true);
    std::optional<bson_oid_t> bound;
    Status st = ForEachInSingleBatch(*client, *command, [&](const bson_t* doc) -> Status {
      bson_iter_t it;
      if (bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_OID(&it)) {
        bound.emplace();
        bson_oid_copy(bson_iter_oid(&it), &*bound);
      }
      return Status::Ok();
    });
    if (!st) return st.error().Wrap(kFailed);
    if (!bound) return task_rules::HumanTaskNotFound(query.BeforeID);
    bson_t below;
    BSON_APPEND_DOCUMENT_BEGIN(humanFilter.get(), "_id", &below);
    BSON_APPEND_OID(&below, "$lt", &*bound);
    bson_append_document_end(humanFilter.get(), &below);
  }
  {
    BsonPtr command = FindCommand(kHumanTasks, *humanFilter);
    bson_t sort;
    BSON_APPEND_DOCUMENT_BEGIN(command.get(), "sort", &sort);
    BSON_APPEND_INT32(&sort, "_id", -1);
    bson_append_document_end(command.get(), &sort);
    BSON_APPEND_INT64(command.get(), "limit", query.Limit == INT64_MAX ? query.Limit : query.Limit + 1);
    Status st = EachDocument(*client, *command, [&](const bson_t* doc) -> Status {
      if (static_cast<int64_t>(result.Page.HumanTasks.size()) == query.Limit) {
        result.Page.More = true;
        return Status::Ok();
      }
      Result<HumanTask> task = DecodeHumanTask(doc);
      if (!task) return task.error();
      result.Page.HumanTasks.push_back(std::move(task).value());
      return Status::Ok();
    });
    if (!st) return st.error().Wrap(kFailed);
  }
  if (result.Page.HumanTasks.empty()) return result;

  std::vector<std::string> pageIds;
  for (const HumanTask& h : result.Page.HumanTasks) pageIds.push_back(h.ID);
  BsonPtr filter = AgentFilter(query, regex, promptHits, true, true);
  AppendIn(filter.get(), "humanTaskId", pageIds);
  BsonPtr command = FindCommand(kAgentTasks, *filter);
  bson_t sort;
  BSON_APPEND_DOCUMENT_BEGIN(command.get(), "sort", &sort);
  BSON_APPEND_INT32(&sort, "_id", 1);
  bson_append_document_end(command.get(), &sort);
  Status st = EachDocument(*client, *command, [&](const bson_t* doc) -> Status {
    Result<AgentTask> task = DecodeAgentTask(doc);
    if (!task) return task.error();
    result.Page.AgentTasks.push_back(std::move(task).value());
    return Status::Ok();
  });
  if (!st) return st.error().Wrap(kFailed);
  return result;
}

}  // namespace qc
