/*
 * Writes and reads the task event history in the embedded store. Each Record function runs one
 * INSERT ... SELECT through `Run`, inside the caller's write transaction. The SELECT copies the
 * agent name and the current status out of the task rows, so a status event must be written before
 * the row changes. A creation event must be written after the row exists. When no row matches,
 * nothing is inserted and the call still reports success. `ListTaskHistory` pages one task's
 * events newest first, using the event's decimal seq as the cursor. `ListLastToolChanges` gives
 * each agent's newest tool-origin event.
 */
#include "storage/tasks/sqlite_task_history.h"

#include <algorithm>
#include <charconv>

#include "storage/tasks/sqlite_task_storage.h"
#include "storage/tasks/task_history.h"
#include "storage/tasks/task_rules.h"
#include "storage/tasks/task_storage.h"

namespace qc {

namespace {

using sqlite::Statement;

// A human task's event carries no item id, agent name or old value; those columns are not set.
constexpr const char* kInsertHumanEvent =
    "INSERT INTO task_events (at, task_id, kind, new_value, origin) VALUES (?1, ?2, ?3, ?4, ?5)";
// The agent name and task id come from the agent task row, so when no agent task has id ?2 the
// SELECT yields no row and no event is written.
constexpr const char* kInsertAgentEvent =
    "INSERT INTO task_events (at, task_id, todo_id, agent_name, kind, new_value, origin) "
    "SELECT ?1, task_id, ?3, agent_name, ?4, ?5, ?6 FROM agent_tasks WHERE task_id = ?2";
// One SELECT per task kind, joined by UNION ALL; task ids are unique across kinds, so at most one
// row is inserted. old_value is the status stored now, which is why this must run before the
// update.
constexpr const char* kInsertStatusEvent =
    "INSERT INTO task_events (at, task_id, agent_name, kind, old_value, new_value, origin) "
    "SELECT ?1, task_id, '', ?3, status, ?4, ?5 FROM human_tasks WHERE task_id = ?2 "
    "UNION ALL SELECT ?1, task_id, agent_name, ?3, status, ?4, ?5 FROM agent_tasks WHERE task_id = ?2";
// The item is found by its task's row key and position, and the join supplies the task id and
// agent name; old_value is the item's status before the change.
constexpr const char* kInsertTodoStatusEvent =
    "INSERT INTO task_events (at, task_id, todo_id, agent_name, kind, old_value, new_value, origin) "
    "SELECT ?1, a.task_id, t.todo_id, a.agent_name, ?4, t.status, ?5, ?6 "
    "FROM todo_items t JOIN agent_tasks a ON a.seq = t.task_seq WHERE t.task_seq = ?2 AND t.position = ?3";
// Keyed by the agent task's row key rather than its id; old_value is the task status before
// automatic completion.
constexpr const char* kInsertAutoCompletionEvent =
    "INSERT INTO task_events (at, task_id, agent_name, kind, old_value, new_value, origin) "
    "SELECT ?1, task_id, agent_name, ?3, status, ?4, ?5 FROM agent_tasks WHERE seq = ?2";
constexpr const char* kDeleteEvents = "DELETE FROM task_events";

#define QC_EVENT_COLUMNS "seq, at, task_id, todo_id, agent_name, kind, old_value, new_value, origin"
// Yields a row when either table holds the id, so an existing task with no events can be told from
// an unknown one.
constexpr const char* kTaskExists =
    "SELECT 1 FROM human_tasks WHERE task_id = ?1 UNION ALL SELECT 1 FROM agent_tasks WHERE task_id = ?1";
// ?2 is the exclusive cursor bound and ?3 the row cap; descending seq gives newest first.
constexpr const char* kSelectTaskEvents =
    "SELECT " QC_EVENT_COLUMNS " FROM task_events WHERE task_id = ?1 AND seq < ?2 ORDER BY seq DESC LIMIT ?3";
// The newest event of each agent among the events of one origin: the index
// on (origin, agent_name, seq) gives each group's largest seq directly.
constexpr const char* kSelectLastChanges =
    "SELECT agent_name, at, task_id FROM task_events WHERE seq IN (SELECT MAX(seq) FROM task_events "
    "WHERE origin = ?1 AND agent_name <> '' GROUP BY agent_name) ORDER BY agent_name";
#undef QC_EVENT_COLUMNS

constexpr const char* kReadHistoryFailed = "failed to read task history";

// Prepares, binds and runs one statement; a prepare failure is returned unwrapped and the caller
// adds its own context.
template <typename BindFn>
Status Run(sqlite::Connection& conn, const char* sql, BindFn bind) {
  Result<Statement> stmt = conn.Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  bind(*stmt);
  return stmt->Run();
}

// Column indices follow QC_EVENT_COLUMNS. The ID is the seq in decimal, which is the form
// `ListTaskHistory` parses back as its cursor.
TaskEvent ReadEvent(const Statement& s) {
  TaskEvent e;
  e.ID = std::to_string(s.Int64(0));
  e.At = FromUnixMillis(s.Int64(1));
  e.TaskID = s.Text(2);
  e.TodoID = s.Text(3);
  e.AgentName = s.Text(4);
  e.Kind = s.Text(5);
  e.OldValue = s.Text(6);
  e.NewValue = s.Text(7);
  e.Origin = s.Text(8);
  return e;
}

}  // namespace

namespace sqlite_history {

// The event time is the task's own CreatedAt, so the event and the row carry the same timestamp.
Status RecordHumanTaskCreated(sqlite::Connection& conn, const HumanTask& task, const char* origin) {
  return Run(conn, kInsertHumanEvent, [&](Statement& st) {
    st.Bind(1, ToUnixMillis(task.CreatedAt)).Bind(2, task.ID).Bind(3, task_event::kCreated).Bind(4, task.Status);
    st.Bind(5, origin);
  });
}

Status RecordAgentTaskEvent(sqlite::Connection& conn, int64_t atMillis, const std::string& agentTaskID,
                            const std::string& todoID, const char* kind, const std::string& newValue,
                            const char* origin) {
  return Run(conn, kInsertAgentEvent, [&](Statement& st) {
    st.Bind(1, atMillis).Bind(2, agentTaskID).Bind(3, todoID).Bind(4, kind).Bind(5, newValue).Bind(6, origin);
  });
}

Status RecordTaskStatus(sqlite::Connection& conn, int64_t atMillis, const std::string& taskID,
                        const std::string& newStatus, const char* origin) {
  return Run(conn, kInsertStatusEvent, [&](Statement& st) {
    st.Bind(1, atMillis).Bind(2, taskID).Bind(3, task_event::kStatus).Bind(4, newStatus).Bind(5, origin);
  });
}

Status RecordTodoStatus(sqlite::Connection& conn, int64_t atMillis, int64_t taskSeq, int64_t position,
                        const std::string& newStatus, const char* origin) {
  return Run(conn, kInsertTodoStatusEvent, [&](Statement& st) {
    st.Bind(1, atMillis).Bind(2, taskSeq).Bind(3, position).Bind(4, task_event::kTodoStatus);
    st.Bind(5, newStatus).Bind(6, origin);
  });
}

// The new value is always the completed status; the old value is read from the row by the SELECT.
Status RecordAutoCompletion(sqlite::Connection& conn, int64_t atMillis, int64_t taskSeq, const char* origin) {
  return Run(conn, kInsertAutoCompletionEvent, [&](Statement& st) {
    st.Bind(1, atMillis).Bind(2, taskSeq).Bind(3, task_event::kAutoCompleted).Bind(4, task_status::kCompleted);
    st.Bind(5, origin);
  });
}

Status DeleteAllEvents(sqlite::Connection& conn) {
  return Run(conn, kDeleteEvents, [](Statement&) {});
}

}  // namespace sqlite_history

// `limit` is raised to at least 1. `beforeID` must be a whole positive decimal: "42" lists events
// with seq below 42, and "4x", "0" or "-3" are rejected. An empty cursor means no bound
// (INT64_MAX).
Result<TaskHistoryPage> SqliteTaskStorage::ListTaskHistory(const std::string& taskID, int64_t limit,
                                                           const std::string& beforeID) {
  limit = std::max<int64_t>(limit, 1);
  int64_t bound = INT64_MAX;
  if (!beforeID.empty()) {
    auto [end, ec] = std::from_chars(beforeID.data(), beforeID.data() + beforeID.size(), bound);
    if (ec != std::errc() || end != beforeID.data() + beforeID.size() || bound < 1) {
      return Error(ErrorCode::kInvalidArgument, "unknown history cursor: " + beforeID);
    }
  }
  Result<SqliteDatabase::Lease> lease = db_->Acquire();
  if (!lease.ok()) return lease.error().Wrap(kReadHistoryFailed);
  sqlite::Connection& conn = **lease;
  // A read transaction makes the existence check and the event query see one snapshot.
  Result<sqlite::Transaction> tx = sqlite::Transaction::BeginRead(conn);
  if (!tx.ok()) return tx.error().Wrap(kReadHistoryFailed);
  {
    Result<Statement> exists = conn.Prepare(kTaskExists);
    if (!exists.ok()) return exists.error().Wrap(kReadHistoryFailed);
    exists->Bind(1, taskID);
    Result<bool> row = exists->Step();
    if (!row.ok()) return row.error().Wrap(kReadHistoryFailed);
    // An unknown task is an error, while a known task without events yields an empty page.
    if (!*row) return task_rules::TaskNotFound(taskID);
  }
  Result<Statement> stmt = conn.Prepare(kSelectTaskEvents);
  if (!stmt.ok()) return stmt.error().Wrap(kReadHistoryFailed);
  // One more than asked tells whether older events follow.
  stmt->Bind(1, taskID).Bind(2, bound).Bind(3, limit == INT64_MAX ? limit : limit + 1);
  TaskHistoryPage page;
  while (true) {
    Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error().Wrap(kReadHistoryFailed);
    if (!*row) break;
    // With limit 2 the query asks for 3 rows; if a third arrives, it is not kept and More is set.
    // The INT64_MAX guard above keeps limit + 1 from overflowing.
    if (static_cast<int64_t>(page.Events.size()) == limit) {
      page.More = true;
      break;
    }
    page.Events.push_back(ReadEvent(*stmt));
  }
  return page;
}

// A single statement, so no read transaction is opened. The result has one entry per agent name,
// in name order, and agents with an empty name are left out.
Result<std::vector<AgentLastChange>> SqliteTaskStorage::ListLastToolChanges() {
  Result<SqliteDatabase::Lease> lease = db_->Acquire();
  if (!lease.ok()) return lease.error().Wrap(kReadHistoryFailed);
  Result<Statement> stmt = (*lease)->Prepare(kSelectLastChanges);
  if (!stmt.ok()) return stmt.error().Wrap(kReadHistoryFailed);
  stmt->Bind(1, ChangeOriginName(ChangeOrigin::kTool));
  std::vector<AgentLastChange> out;
  while (true) {
    Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error().Wrap(kReadHistoryFailed);
    if (!*row) break;
    out.push_back(AgentLastChange{stmt->Text(0), FromUnixMillis(stmt->Int64(1)), stmt->Text(2)});
  }
  return out;
}

}  // namespace qc
