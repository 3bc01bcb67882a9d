#include "storage/tasks/sqlite_task_storage.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "storage/tasks/sqlite_task_history.h"
#include "storage/tasks/task_rules.h"
#include "common/time.h"

namespace qc {
namespace {

using sqlite::Statement;
using sqlite::Transaction;
using namespace task_rules;

// Column order is fixed: `ReadHumanTask` reads by index 0-5, and page queries append seq as index
// 6.
#define QC_HUMAN_COLUMNS "task_id, prompt, created_at, updated_at, status, notes"
// Indices 0-15 are what `ReadAgentTask` reads; seq comes first so the join key is column 0.
#define QC_AGENT_COLUMNS                                                                                    \
  "seq, task_id, human_task_id, agent_name, role, created_at, updated_at, status, notes, context_summary, " \
  "files_modified, qdrant_collections, prior_work_summary, prompt_notes, prompt_notes_added_at, "          \
  "prompt_notes_updated_at"
// Indices 0-12 are what `ReadTodoItem` reads; task_seq comes first as the join key.
#define QC_TODO_COLUMNS                                                                                        \
  "task_seq, todo_id, description, status, created_at, completed_at, notes, file_path, function_name, "       \
  "context_hint, prompt_notes, prompt_notes_added_at, prompt_notes_updated_at"

// created_at and updated_at both take ?3, so a new task starts with equal times.
constexpr const char* kInsertHumanTask =
    "INSERT INTO human_tasks (task_id, prompt, created_at, updated_at, status) VALUES (?1, ?2, ?3, ?3, ?4)";
constexpr const char* kSelectHumanTask = "SELECT " QC_HUMAN_COLUMNS " FROM human_tasks WHERE task_id = ?1";
constexpr const char* kSelectAllHumanTasks = "SELECT " QC_HUMAN_COLUMNS " FROM human_tasks ORDER BY seq";
constexpr const char* kHumanTaskExists = "SELECT 1 FROM human_tasks WHERE task_id = ?1";
// ?5 fills both time columns; the two list columns (?8, ?9) take encoded BLOBs or NULL.
constexpr const char* kInsertAgentTask =
    "INSERT INTO agent_tasks (task_id, human_task_id, agent_name, role, created_at, updated_at, status, "
    "context_summary, files_modified, qdrant_collections, prior_work_summary) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7, ?8, ?9, ?10)";
// position is the item's index in the list; it orders the items on every read and keys status
// updates.
constexpr const char* kInsertTodoItem =
    "INSERT INTO todo_items (task_seq, position, todo_id, description, status, created_at, notes, file_path, "
    "function_name, context_hint) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr const char* kSelectAgentTask = "SELECT " QC_AGENT_COLUMNS " FROM agent_tasks WHERE task_id = ?1";
constexpr const char* kSelectAllAgentTasks = "SELECT " QC_AGENT_COLUMNS " FROM agent_tasks ORDER BY seq";
constexpr const char* kSelectTodoItems =
    "SELECT " QC_TODO_COLUMNS " FROM todo_items WHERE task_seq = ?1 ORDER BY position";
constexpr const char* kSelectAllTodoItems =
    "SELECT " QC_TODO_COLUMNS " FROM todo_items ORDER BY task_seq, position";
constexpr const char* kSelectAgentTaskSeq = "SELECT seq FROM agent_tasks WHERE task_id = ?1";
// If two items of a task share an id, the one with the lowest position is taken.
constexpr const char* kFindTodoPosition =
    "SELECT position FROM todo_items WHERE task_seq = ?1 AND todo_id = ?2 ORDER BY position LIMIT 1";
// Empty notes are bound as NULL and keep what is stored.
constexpr const char* kUpdateHumanTaskStatus =
    "UPDATE human_tasks SET status = ?2, updated_at = ?3, notes = COALESCE(?4, notes) WHERE task_id = ?1";
constexpr const char* kUpdateAgentTaskStatus =
    "UPDATE agent_tasks SET status = ?2, updated_at = ?3, notes = COALESCE(?4, notes) WHERE task_id = ?1";
// A NULL ?4 keeps the stored completion time, and a NULL ?5 keeps the stored notes.
constexpr const char* kUpdateTodoStatus =
    "UPDATE todo_items SET status = ?3, completed_at = COALESCE(?4, completed_at), notes = COALESCE(?5, notes) "
    "WHERE task_seq = ?1 AND position = ?2";
// Moves only the task's update time, for changes made to its items.
constexpr const char* kTouchAgentTask = "UPDATE agent_tasks SET updated_at = ?2 WHERE seq = ?1";
// Returns the task's status and whether any item is not in status ?2. A task with no items yields
// 0 for the second column.
constexpr const char* kCompletionState =
    "SELECT status, EXISTS (SELECT 1 FROM todo_items WHERE task_seq = ?1 AND status <> ?2) "
    "FROM agent_tasks WHERE seq = ?1";
// Unlike the status updates above, this replaces notes outright rather than through COALESCE.
constexpr const char* kCompleteAgentTask =
    "UPDATE agent_tasks SET status = ?2, updated_at = ?3, notes = ?4 WHERE seq = ?1";
constexpr const char* kDeleteHumanTasks = "DELETE FROM human_tasks";
constexpr const char* kDeleteTodoItems = "DELETE FROM todo_items";
constexpr const char* kDeleteAgentTasks = "DELETE FROM agent_tasks";
// Adding stamps the added, notes-updated and task-updated times with the same ?3.
constexpr const char* kAddTaskPromptNotes =
    "UPDATE agent_tasks SET prompt_notes = ?2, prompt_notes_added_at = ?3, prompt_notes_updated_at = ?3, "
    "updated_at = ?3 WHERE task_id = ?1";
// Updating keeps prompt_notes_added_at and moves only the update times.
constexpr const char* kUpdateTaskPromptNotes =
    "UPDATE agent_tasks SET prompt_notes = ?2, prompt_notes_updated_at = ?3, updated_at = ?3 WHERE task_id = ?1";
// Clearing empties the text and sets both notes stamps to NULL; only the task's updated_at takes
// ?2.
constexpr const char* kClearTaskPromptNotes =
    "UPDATE agent_tasks SET prompt_notes = '', prompt_notes_added_at = NULL, prompt_notes_updated_at = NULL, "
    "updated_at = ?2 WHERE task_id = ?1";
// The item statements leave the task's updated_at alone; callers move it with kTouchAgentTask.
constexpr const char* kAddTodoPromptNotes =
    "UPDATE todo_items SET prompt_notes = ?3, prompt_notes_added_at = ?4, prompt_notes_updated_at = ?4 "
    "WHERE task_seq = ?1 AND todo_id = ?2";
constexpr const char* kUpdateTodoPromptNotes =
    "UPDATE todo_items SET prompt_notes = ?3, prompt_notes_updated_at = ?4 WHERE task_seq = ?1 AND todo_id = ?2";
// Has no time parameter, so only ?1 and ?2 are bound for it.
constexpr const char* kClearTodoPromptNotes =
    "UPDATE todo_items SET prompt_notes = '', prompt_notes_added_at = NULL, prompt_notes_updated_at = NULL "
    "WHERE task_seq = ?1 AND todo_id = ?2";

// A page of human tasks is a run of row keys: newest first, below a bound.
constexpr const char* kSelectHumanTaskSeq = "SELECT seq FROM human_tasks WHERE task_id = ?1";
// Same columns as kSelectHumanTask plus seq at index 6, for pages that need the row key.
constexpr const char* kSelectHumanTaskWithSeq =
    "SELECT " QC_HUMAN_COLUMNS ", seq FROM human_tasks WHERE task_id = ?1";
// ?1 is the exclusive bound, ?2 the row cap.
constexpr const char* kSelectHumanTaskPage =
    "SELECT " QC_HUMAN_COLUMNS ", seq FROM human_tasks WHERE seq < ?1 ORDER BY seq DESC LIMIT ?2";
// Both ends are inclusive. A page is a contiguous run of seq values below its bound, so every
// human task with seq between its oldest and newest is in the page.
#define QC_PAGE_HUMAN_IDS "(SELECT task_id FROM human_tasks WHERE seq BETWEEN ?1 AND ?2)"
constexpr const char* kSelectPageAgentTasks =
    "SELECT " QC_AGENT_COLUMNS " FROM agent_tasks WHERE human_task_id IN " QC_PAGE_HUMAN_IDS " ORDER BY seq";
constexpr const char* kSelectPageTodoItems =
    "SELECT " QC_TODO_COLUMNS " FROM todo_items WHERE task_seq IN (SELECT seq FROM agent_tasks WHERE "
    "human_task_id IN " QC_PAGE_HUMAN_IDS ") ORDER BY task_seq, position";
#undef QC_PAGE_HUMAN_IDS

// The board query: the filters as common table expressions, ?1 the text's
// LIKE pattern (NULL for no text), ?2 the agent and ?3 the status (NULL for
// none). text_agents are the agent tasks the text finds (in their own
// texts, their items' or their human task's prompt), matched those that
// pass every filter, matched_humans the human tasks shown.
#define QC_TEXT_AGENTS                                                                                          \
  "text_agents AS (SELECT a.seq, a.human_task_id, a.agent_name, a.status FROM agent_tasks a WHERE ?1 IS NULL " \
  "OR a.agent_name LIKE ?1 ESCAPE '\\' OR a.role LIKE ?1 ESCAPE '\\' "                                     \
  "OR a.context_summary LIKE ?1 ESCAPE '\\' OR a.notes LIKE ?1 ESCAPE '\\' "                               \
  "OR a.prompt_notes LIKE ?1 ESCAPE '\\' OR EXISTS (SELECT 1 FROM todo_items t WHERE t.task_seq = a.seq "    \
  "AND (t.description LIKE ?1 ESCAPE '\\' OR t.notes LIKE ?1 ESCAPE '\\' "                                 \
  "OR t.prompt_notes LIKE ?1 ESCAPE '\\')) "                                                                 \
  "OR a.human_task_id IN (SELECT task_id FROM human_tasks WHERE prompt LIKE ?1 ESCAPE '\\'))"
// text_agents narrowed by the agent (?2) and status (?3) filters; a NULL filter lets every row
// through.
#define QC_MATCHED                                                                           \
  "matched AS (SELECT seq, human_task_id FROM text_agents WHERE (?2 IS NULL OR agent_name = ?2) " \
  "AND (?3 IS NULL OR status = ?3))"
// With neither agent nor status filter, a human task shows when there is no text or its prompt
// matches. It also shows, with any filters, when one of its agent tasks is in matched. With status
// "done" set, a human task shows only if one of its agent tasks has that status and passes the
// text and agent filters.
#define QC_MATCHED_HUMANS                                                                          \
  "matched_humans AS (SELECT seq, task_id FROM human_tasks WHERE (?2 IS NULL AND ?3 IS NULL AND " \
  "(?1 IS NULL OR prompt LIKE ?1 ESCAPE '\\')) OR task_id IN (SELECT human_task_id FROM matched))"
#define QC_ALL_FILTERS "WITH " QC_TEXT_AGENTS ", " QC_MATCHED ", " QC_MATCHED_HUMANS " "
// The aggregate subqueries always produce exactly one row: the matched human and agent task
// counts.
constexpr const char* kBoardCounts =
    QC_ALL_FILTERS "SELECT (SELECT COUNT(*) FROM matched_humans), (SELECT COUNT(*) FROM matched)";
// Binds ?1 and ?2 only.
constexpr const char* kBoardStatusCounts =
    "WITH " QC_TEXT_AGENTS " SELECT status, COUNT(*) FROM text_agents WHERE (?2 IS NULL OR agent_name = ?2) "
    "GROUP BY status ORDER BY status";
// Binds ?1 and ?3 (?2 unused).
constexpr const char* kBoardAgentCounts =
    "WITH " QC_TEXT_AGENTS " SELECT agent_name, COUNT(*) FROM text_agents WHERE (?3 IS NULL OR status = ?3) "
    "GROUP BY agent_name ORDER BY agent_name";
// ?4 the bound (exclusive), ?5 how many rows.
constexpr const char* kBoardPageHumans = QC_ALL_FILTERS "SELECT " QC_HUMAN_COLUMNS
                                         ", seq FROM human_tasks WHERE seq IN (SELECT seq FROM matched_humans) "
                                         "AND seq < ?4 ORDER BY seq DESC LIMIT ?5";
// The page is the run of matched human tasks with seq from ?4 to ?5.
#define QC_PAGE_MATCHED                                                                               \
  "(SELECT seq FROM matched WHERE human_task_id IN (SELECT task_id FROM matched_humans WHERE seq " \
  "BETWEEN ?4 AND ?5))"
// Only matched agent tasks of the page's human tasks, so the page shows the agent tasks that
// satisfied the filters, not every child.
constexpr const char* kBoardPageAgents =
    QC_ALL_FILTERS "SELECT " QC_AGENT_COLUMNS " FROM agent_tasks WHERE seq IN " QC_PAGE_MATCHED " ORDER BY seq";
// Items of the same matched agent tasks, in task then position order, as `ReadAgentTasksBound`
// expects.
constexpr const char* kBoardPageTodos = QC_ALL_FILTERS "SELECT " QC_TODO_COLUMNS
                                        " FROM todo_items WHERE task_seq IN " QC_PAGE_MATCHED
                                        " ORDER BY task_seq, position";
#undef QC_PAGE_MATCHED
#undef QC_ALL_FILTERS
#undef QC_MATCHED_HUMANS
#undef QC_MATCHED
#undef QC_TEXT_AGENTS

#undef QC_HUMAN_COLUMNS
#undef QC_AGENT_COLUMNS
#undef QC_TODO_COLUMNS

int64_t Millis(Instant t) { return ToUnixMillis(t); }
// A NULL column (nullopt) stays absent instead of becoming the epoch.
std::optional<Instant> OptionalInstant(std::optional<int64_t> millis) {
  if (!millis) return std::nullopt;
  return FromUnixMillis(*millis);
}
// Empty texts mean "leave the stored value": bound as NULL for COALESCE.
std::optional<std::string_view> NonEmpty(const std::string& s) {
  // The empty string becomes nullopt, which `BindOptionalText` binds as NULL so COALESCE keeps the
  // stored value.
  if (s.empty()) return std::nullopt;
  return s;
}
Statement& BindOptionalText(Statement& stmt, int index, std::optional<std::string_view> text) {
  return text ? stmt.Bind(index, *text) : stmt.BindNull(index);
}

// A list of texts as one BLOB: each text as its decimal byte length, ':' and
// its bytes. Byte-exact for any text (NUL and invalid UTF-8 included). An
// empty list is not stored at all (NULL), as the record leaves it out.
std::optional<std::string> EncodeTexts(const std::vector<std::string>& texts) {
  // An empty list is stored as NULL.
  if (texts.empty()) return std::nullopt;
  // Example: {"ab", ""} encodes as "2:ab0:", and {"a:b"} as "3:a:b", since the length, not a
  // separator, ends each text.
  std::string out;
  for (const std::string& t : texts) {
    out += std::to_string(t.size());
    out += ':';
    out += t;
  }
  return out;
}

// Reverses `EncodeTexts`: "2:ab0:" yields "ab" then "". An empty blob yields an empty list. A
// missing colon, a length prefix that is not all read as digits, or a length past the end fails
// the whole list.
Result<std::vector<std::string>> DecodeTexts(std::string_view blob) {
  std::vector<std::string> texts;
  while (!blob.empty()) {
    size_t colon = blob.find(':');
    size_t len = 0;
    if (colon == std::string_view::npos ||
        std::from_chars(blob.data(), blob.data() + colon, len).ptr != blob.data() + colon ||
        len > blob.size() - colon - 1) {
      return Error("malformed list of texts");
    }
    texts.emplace_back(blob.substr(colon + 1, len));
    // Drops the prefix, the colon and the text, leaving the next entry at the front.
    blob.remove_prefix(colon + 1 + len);
  }
  return texts;
}

// Indices follow QC_HUMAN_COLUMNS; a trailing seq column, when selected, is ignored here.
HumanTask ReadHumanTask(const Statement& s) {
  HumanTask t;
  t.ID = s.Text(0);
  t.Prompt = s.Text(1);
  t.CreatedAt = FromUnixMillis(s.Int64(2));
  t.UpdatedAt = FromUnixMillis(s.Int64(3));
  t.Status = s.Text(4);
  t.Notes = s.Text(5);
  return t;
}

// The task row with an empty TODO list; the items are read separately.
Result<std::pair<int64_t, AgentTask>> ReadAgentTask(const Statement& s) {
  AgentTask t;
  int64_t seq = s.Int64(0);
  t.ID = s.Text(1);
  t.HumanTaskID = s.Text(2);
  t.AgentName = s.Text(3);
  t.Role = s.Text(4);
  // An empty list is made present, so a task without items reads as an empty list rather than an
  // absent one.
  t.Todos.emplace();
  t.CreatedAt = FromUnixMillis(s.Int64(5));
  t.UpdatedAt = FromUnixMillis(s.Int64(6));
  t.Status = s.Text(7);
  t.Notes = s.Text(8);
  t.ContextSummary = s.Text(9);
  // A malformed list fails the whole task read, not just that field.
  Result<std::vector<std::string>> files = DecodeTexts(s.Blob(10));
  if (!files.ok()) return files.error();
  t.FilesModified = std::move(*files);
  Result<std::vector<std::string>> collections = DecodeTexts(s.Blob(11));
  if (!collections.ok()) return collections.error();
  t.QdrantCollections = std::move(*collections);
  t.PriorWorkSummary = s.Text(12);
  t.HumanPromptNotes = s.Text(13);
  t.HumanPromptNotesAddedAt = OptionalInstant(s.OptionalInt64(14));
  t.HumanPromptNotesUpdatedAt = OptionalInstant(s.OptionalInt64(15));
  return std::make_pair(seq, std::move(t));
}

std::pair<int64_t, TodoItem> ReadTodoItem(const Statement& s) {
  TodoItem item;
  int64_t taskSeq = s.Int64(0);
  item.ID = s.Text(1);
  item.Description = s.Text(2);
  item.Status = s.Text(3);
  item.CreatedAt = FromUnixMillis(s.Int64(4));
  item.CompletedAt = OptionalInstant(s.OptionalInt64(5));
  item.Notes = s.Text(6);
  item.FilePath = s.Text(7);
  item.FunctionName = s.Text(8);
  item.ContextHint = s.Text(9);
  item.HumanPromptNotes = s.Text(10);
  item.HumanPromptNotesAddedAt = OptionalInstant(s.OptionalInt64(11));
  item.HumanPromptNotesUpdatedAt = OptionalInstant(s.OptionalInt64(12));
  return {taskSeq, std::move(item)};
}

// Reads the agent tasks selected by `taskSql` and their items selected by
// `todoSql` (both in task order, binding `key` when given) and joins them:
// two range scans, linear in the rows read.
template <typename BindFn>
Result<std::vector<AgentTask>> ReadAgentTasksBound(sqlite::Connection& conn, const char* taskSql,
                                                   const char* todoSql, BindFn bind) {
  Result<Statement> tasks = conn.Prepare(taskSql);
  if (!tasks.ok()) return tasks.error();
  bind(*tasks);
  std::vector<AgentTask> result;
  // Maps each task's row key to its index in `result`, so each item finds its task in constant
  // time.
  std::unordered_map<int64_t, size_t> indexBySeq;
  while (true) {
    Result<bool> row = tasks->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    Result<std::pair<int64_t, AgentTask>> task = ReadAgentTask(*tasks);
    if (!task.ok()) return task.error();
    indexBySeq.emplace(task->first, result.size());
    result.push_back(std::move(task->second));
  }
  // With no tasks there are no items to read, so the second statement is never prepared.
  if (result.empty()) return result;
  Result<Statement> todos = conn.Prepare(todoSql);
  if (!todos.ok()) return todos.error();
  // The same binder runs on both statements, so the two SQL texts must take the same parameters.
  bind(*todos);
  while (true) {
    Result<bool> row = todos->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    auto [taskSeq, item] = ReadTodoItem(*todos);
    auto it = indexBySeq.find(taskSeq);
    // Items arrive in task_seq, position order, so each list keeps item order. Items of tasks not
    // read are skipped.
    if (it != indexBySeq.end()) result[it->second].Todos->push_back(std::move(item));
  }
  return result;
}

Result<std::vector<AgentTask>> ReadAgentTasks(sqlite::Connection& conn, const char* taskSql, const char* todoSql,
                                              const std::optional<std::string>& key) {
  // `key` binds ?1 only when given; the whole-table queries take no parameter.
  return ReadAgentTasksBound(conn, taskSql, todoSql, [&key](Statement& st) {
    if (key) st.Bind(1, *key);
  });
}

// Looks an agent task's row key up; absent when there is no such task.
Result<std::optional<int64_t>> FindAgentTaskSeq(sqlite::Connection& conn, const std::string& agentTaskID) {
  Result<Statement> stmt = conn.Prepare(kSelectAgentTaskSeq);
  if (!stmt.ok()) return stmt.error();
  stmt->Bind(1, agentTaskID);
  Result<bool> row = stmt->Step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>(stmt->Int64(0));
}

// An agent task with its items, and its row key; absent when there is no
// such task. The caller holds the transaction that makes it one snapshot.
Result<std::optional<std::pair<int64_t, AgentTask>>> FindAgentTask(sqlite::Connection& conn,
                                                                    const std::string& taskID) {
  using Found = std::optional<std::pair<int64_t, AgentTask>>;
  // Reads the task row first and stops if it is absent, then reads its items by the row key, in
  // position order.
  Result<Statement> stmt = conn.Prepare(kSelectAgentTask);
  if (!stmt.ok()) return stmt.error();
  stmt->Bind(1, taskID);
  Result<bool> row = stmt->Step();
  if (!row.ok()) return row.error();
  if (!*row) return Found();
  Result<std::pair<int64_t, AgentTask>> task = ReadAgentTask(*stmt);
  if (!task.ok()) return task.error();
  Result<Statement> todos = conn.Prepare(kSelectTodoItems);
  if (!todos.ok()) return todos.error();
  todos->Bind(1, task->first);
  while (true) {
    Result<bool> r = todos->Step();
    if (!r.ok()) return r.error();
    if (!*r) break;
    task->second.Todos->push_back(ReadTodoItem(*todos).second);
  }
  return Found(std::move(*task));
}

// Any change other than add or update maps to the cleared event.
const char* NotesEvent(NotesChange change) {
  return change == NotesChange::kAdd      ? task_event::kNotesAdded
         : change == NotesChange::kUpdate ? task_event::kNotesUpdated
                                          : task_event::kNotesCleared;
}

// Runs one statement prepared from `sql`, bound by `bind`, to its end.
template <typename BindFn>
Status RunStatement(sqlite::Connection& conn, const char* sql, BindFn bind) {
  Result<Statement> stmt = conn.Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  bind(*stmt);
  return stmt->Run();
}

}  // namespace

// `origin_` is only used to name the origin of the events this instance writes.
SqliteTaskStorage::SqliteTaskStorage(std::shared_ptr<SqliteDatabase> db, ChangeOrigin origin)
    : db_(std::move(db)), origin_(origin) {}

// The new storage shares the same database; only the origin recorded on its events differs.
std::unique_ptr<TaskStorage> SqliteTaskStorage::WithOrigin(ChangeOrigin origin) {
  return std::make_unique<SqliteTaskStorage>(db_, origin);
}

// A null database is refused up front so no method dereferences a null `db_`.
Result<std::unique_ptr<TaskStorage>> NewSqliteTaskStorage(std::shared_ptr<SqliteDatabase> db) {
  if (db == nullptr) return Error("no embedded store database");
  return std::unique_ptr<TaskStorage>(new SqliteTaskStorage(std::move(db)));
}

// `BuildHumanTask` validates the prompt and builds the task before any database work. The insert
// and its creation event share one write transaction, so a failure of either stores neither.
Result<HumanTask> SqliteTaskStorage::CreateHumanTask(const std::string& prompt) {
  const char* kFailed = kInsertHumanTaskFailed;
  Instant now = NowUtc();
  Result<HumanTask> built = BuildHumanTask(prompt, now);
  if (!built.ok()) return built.error();
  HumanTask& task = *built;
  const char* origin = ChangeOriginName(origin_);

  Status s = db_->Write(kFailed, kFailed, [&](sqlite::Connection& conn) -> Status {
    Status inserted = RunStatement(conn, kInsertHumanTask, [&](Statement& st) {
      st.Bind(1, task.ID).Bind(2, task.Prompt).Bind(3, Millis(now)).Bind(4, task.Status);
    });
    if (inserted.ok()) inserted = sqlite_history::RecordHumanTaskCreated(conn, task, origin);
    if (!inserted.ok()) return inserted.error().Wrap(kFailed);
    return Status::Ok();
  });
  if (!s.ok()) return s.error();
  // The returned task is the one built before the write, with the same `now` that was stored.
  return built;
}

// Validation and list encoding happen before the transaction; inside it, the parent check, the
// task row, every item and the creation event succeed or fail together.
Result<AgentTask> SqliteTaskStorage::CreateAgentTask(const NewAgentTask& input) {
  const char* kValidateFailed = kValidateHumanTaskFailed;
  const char* kInsertFailed = kInsertAgentTaskFailed;
  Instant now = NowUtc();
  Result<AgentTask> built = BuildAgentTask(input, now);
  if (!built.ok()) return built.error();
  AgentTask& task = *built;
  int64_t millis = Millis(now);
  // Empty lists encode as nullopt and are bound as NULL below.
  std::optional<std::string> files = EncodeTexts(input.FilesModified);
  std::optional<std::string> collections = EncodeTexts(input.QdrantCollections);
  const char* origin = ChangeOriginName(origin_);

  // The parent check and the insertion share one write transaction, so the
  // parent cannot be cleared away between them.
  Status s = db_->Write(kValidateFailed, kInsertFailed, [&](sqlite::Connection& conn) -> Status {
    {
      Result<Statement> exists = conn.Prepare(kHumanTaskExists);
      if (!exists.ok()) return exists.error().Wrap(kValidateFailed);
      exists->Bind(1, input.HumanTaskID);
      Result<bool> row = exists->Step();
      if (!row.ok()) return row.error().Wrap(kValidateFailed);
      if (!*row) return HumanTaskNotFound(input.HumanTaskID);
    }
    Status inserted = RunStatement(conn, kInsertAgentTask, [&](Statement& st) {
      st.Bind(1, task.ID).Bind(2, task.HumanTaskID).Bind(3, task.AgentName).Bind(4, task.Role).Bind(5, millis);
      st.Bind(6, task.Status).Bind(7, task.ContextSummary);
      files ? st.BindBlob(8, *files) : st.BindNull(8);
      collections ? st.BindBlob(9, *collections) : st.BindNull(9);
      st.Bind(10, task.PriorWorkSummary);
    });
    if (!inserted.ok()) return inserted.error().Wrap(kInsertFailed);
    // The new row's seq is the key every item row is stored under; item i gets position i.
    int64_t seq = conn.LastInsertRowId();
    for (size_t i = 0; i < task.Todos->size(); ++i) {
      const TodoItem& item = (*task.Todos)[i];
      inserted = RunStatement(conn, kInsertTodoItem, [&](Statement& st) {
        st.Bind(1, seq).Bind(2, static_cast<int64_t>(i)).Bind(3, item.ID).Bind(4, item.Description);
        st.Bind(5, item.Status).Bind(6, millis).Bind(7, item.Notes).Bind(8, item.FilePath);
        st.Bind(9, item.FunctionName).Bind(10, item.ContextHint);
      });
      if (!inserted.ok()) return inserted.error().Wrap(kInsertFailed);
    }
    // Must follow the insert: the event's INSERT ... SELECT reads the agent row for its name, and
    // without that row no event would be written.
    inserted =
        sqlite_history::RecordAgentTaskEvent(conn, millis, task.ID, "", task_event::kCreated, task.Status, origin);
    if (!inserted.ok()) return inserted.error().Wrap(kInsertFailed);
    return Status::Ok();
  });
  if (!s.ok()) return s.error();
  return built;
}

// A single statement, so no read transaction is needed.
Result<HumanTask> SqliteTaskStorage::GetHumanTask(const std::string& taskID) {
  const char* kFailed = kRetrieveHumanTaskFailed;
  Result<SqliteDatabase::Lease> conn = db_->Acquire();
  if (!conn.ok()) return conn.error().Wrap(kFailed);
  Result<Statement> stmt = (*conn)->Prepare(kSelectHumanTask);
  if (!stmt.ok()) return stmt.error().Wrap(kFailed);
  stmt->Bind(1, taskID);
  Result<bool> row = stmt->Step();
  if (!row.ok()) return row.error().Wrap(kFailed);
  if (!*row) return HumanTaskNotFound(taskID);
  return ReadHumanTask(*stmt);
}

Result<AgentTask> SqliteTaskStorage::GetAgentTask(const std::string& taskID) {
  const char* kFailed = kRetrieveAgentTaskFailed;
  Result<SqliteDatabase::Lease> lease = db_->Acquire();
  if (!lease.ok()) return lease.error().Wrap(kFailed);
  // One snapshot for the task and its items.
  Result<Transaction> tx = Transaction::BeginRead(**lease);
  if (!tx.ok()) return tx.error().Wrap(kFailed);
  Result<std::optional<std::pair<int64_t, AgentTask>>> task = FindAgentTask(**lease, taskID);
  if (!task.ok()) return task.error().Wrap(kFailed);
  if (!*task) return AgentTaskNotFound(taskID);
  return std::move((*task)->second);
}

// An empty table yields an absent list rather than an empty one.
Result<std::optional<std::vector<HumanTask>>> SqliteTaskStorage::ListAllHumanTasks() {
  const char* kFailed = kListHumanTasksFailed;
  Result<SqliteDatabase::Lease> conn = db_->Acquire();
  if (!conn.ok()) return conn.error().Wrap(kFailed);
  Result<Statement> stmt = (*conn)->Prepare(kSelectAllHumanTasks);
  if (!stmt.ok()) return stmt.error().Wrap(kFailed);
  std::vector<HumanTask> tasks;
  while (true) {
    Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error().Wrap(kFailed);
    if (!*row) break;
    tasks.push_back(ReadHumanTask(*stmt));
  }
  if (tasks.empty()) return std::optional<std::vector<HumanTask>>();
  return std::optional<std::vector<HumanTask>>(std::move(tasks));
}

// The task and item queries share one read transaction, so no item can appear without its task.
Result<std::optional<std::vector<AgentTask>>> SqliteTaskStorage::ListAllAgentTasks() {
  const char* kFailed = kListAgentTasksFailed;
  Result<SqliteDatabase::Lease> lease = db_->Acquire();
  if (!lease.ok()) return lease.error().Wrap(kFailed);
  Result<Transaction> tx = Transaction::BeginRead(**lease);
  if (!tx.ok()) return tx.error().Wrap(kFailed);
  Result<std::vector<AgentTask>> tasks =
      ReadAgentTasks(**lease, kSelectAllAgentTasks, kSelectAllTodoItems, std::nullopt);
  if (!tasks.ok()) return tasks.error().Wrap(kFailed);
  if (tasks->empty()) return std::optional<std::vector<AgentTask>>();
  return std::optional<std::vector<AgentTask>>(std::move(*tasks));
}

// The event is written first so it captures the old status. Then the human update runs, and only
// if it changed no row does the agent update run. If neither changes a row, the result is
// TaskNotFound, and the event SELECT inserted nothing.
Status SqliteTaskStorage::UpdateTaskStatus(const std::string& taskID, const TaskStatus& status,
                                           const std::string& notes) {
  const char* kFailed = kUpdateTaskStatusFailed;
  Instant now = NowUtc();
  const char* origin = ChangeOriginName(origin_);
  auto bind = [&](Statement& st) {
    st.Bind(1, taskID).Bind(2, status).Bind(3, Millis(now));
    // Empty notes bind as NULL, keeping the stored notes.
    BindOptionalText(st, 4, NonEmpty(notes));
  };
  // Task ids are unique across both kinds: at most one of the two updates
  // finds its row.
  return db_->Write(kFailed, kFailed, [&](sqlite::Connection& conn) -> Status {
    Status s = sqlite_history::RecordTaskStatus(conn, Millis(now), taskID, status, origin);
    if (s.ok()) s = RunStatement(conn, kUpdateHumanTaskStatus, bind);
    if (!s.ok()) return s.error().Wrap(kFailed);
    // `Changes` counts the most recent statement, here the human update, not the event insert
    // before it.
    if (conn.Changes() > 0) return Status::Ok();
    s = RunStatement(conn, kUpdateAgentTaskStatus, bind);
    if (!s.ok()) return s.error().Wrap(kFailed);
    if (conn.Changes() == 0) return TaskNotFound(taskID);
    return Status::Ok();
  });
}

Status SqliteTaskStorage::UpdateTodoStatus(const std::string& agentTaskID, const std::string& todoID,
                                           const TodoStatus& status, const std::string& notes) {
  const char* kRetrieveFailed = kRetrieveAgentTaskFailed;
  const char* kUpdateFailed = kUpdateTodoStatusFailed;
  const char* origin = ChangeOriginName(origin_);
  // Lookup, change and automatic completion in one write transaction: two
  // callers completing the last two items are serialised, so exactly one of
  // them sees every item completed and completes the task.
  return db_->Write(kRetrieveFailed, kUpdateFailed, [&](sqlite::Connection& conn) -> Status {
    Result<std::optional<int64_t>> seq = FindAgentTaskSeq(conn, agentTaskID);
    if (!seq.ok()) return seq.error().Wrap(kRetrieveFailed);
    if (!*seq) return AgentTaskNotFound(agentTaskID);
    // The item's position, not its id, keys the event and the update below.
    int64_t position;
    {
      Result<Statement> find = conn.Prepare(kFindTodoPosition);
      if (!find.ok()) return find.error().Wrap(kRetrieveFailed);
      find->Bind(1, **seq).Bind(2, todoID);
      Result<bool> row = find->Step();
      if (!row.ok()) return row.error().Wrap(kRetrieveFailed);
      if (!*row) return TodoNotFound(todoID, agentTaskID);
      position = find->Int64(0);
    }

    Instant now = NowUtc();
    std::optional<int64_t> completedAt;
    // Only a completion sets completed_at. Any other status binds NULL, which COALESCE turns into
    // keeping the stored value.
    if (status == task_status::kCompleted) completedAt = Millis(now);
    // The event precedes the update so its old_value is the item's status before the change.
    Status s = sqlite_history::RecordTodoStatus(conn, Millis(now), **seq, position, status, origin);
    if (s.ok()) {
      s = RunStatement(conn, kUpdateTodoStatus, [&](Statement& st) {
        st.Bind(1, **seq).Bind(2, position).Bind(3, status).Bind(4, completedAt);
        BindOptionalText(st, 5, NonEmpty(notes));
      });
    }
    // The task's updated_at moves with any item change; a failure here undoes the item change too.
    if (s.ok()) s = RunStatement(conn, kTouchAgentTask, [&](Statement& st) { st.Bind(1, **seq).Bind(2, Millis(now)); });
    if (!s.ok()) return s.error().Wrap(kUpdateFailed);

    // Automatic completion. A failure here leaves the TODO change standing.
    bool complete = false;
    {
      Result<Statement> state = conn.Prepare(kCompletionState);
      if (state.ok()) {
        state->Bind(1, **seq).Bind(2, task_status::kCompleted);
        Result<bool> row = state->Step();
        // Completion is decided by `CompletesAutomatically` from the task's stored status and
        // whether every item is completed. A failed prepare or step, or a missing row, means no
        // completion.
        complete = row.ok() && *row && CompletesAutomatically(state->Text(0), state->Int64(1) == 0);
      }
    }
    if (complete) {
      Instant completedNow = NowUtc();
      // The event is written before the update, to capture the status before completion. If the
      // event fails, the update is skipped; either failure is dropped.
      Status ignored = sqlite_history::RecordAutoCompletion(conn, Millis(completedNow), **seq, origin);
      if (ignored.ok()) ignored = RunStatement(conn, kCompleteAgentTask, [&](Statement& st) {
        st.Bind(1, **seq).Bind(2, task_status::kCompleted).Bind(3, Millis(completedNow)).Bind(4, kAutoCompletionNotes);
      });
      (void)ignored;
    }
    // Reports success once the item change stands, whether or not automatic completion happened.
    return Status::Ok();
  });
}

Result<ClearResult> SqliteTaskStorage::ClearAllTasks() {
  const char* kHumanFailed = kDeleteHumanTasksFailed;
  const char* kAgentFailed = kDeleteAgentTasksFailed;
  ClearResult result;
  result.ClearedAt = NowUtc();
  // The time and its local offset are fixed before the transaction and returned with the counts.
  result.ClearedAtOffsetSeconds = LocalOffsetSeconds(result.ClearedAt);
  // Both kinds go together or not at all, so no agent task is left behind
  // without its human task, and none is created under a vanishing parent. A
  // failed commit deletes nothing, human tasks included.
  Status cleared = db_->Write(kHumanFailed, kHumanFailed, [&](sqlite::Connection& conn) -> Status {
    Status s = RunStatement(conn, kDeleteHumanTasks, [](Statement&) {});
    if (!s.ok()) return s.error().Wrap(kHumanFailed);
    // Read right after the human delete, so it counts human task rows only.
    result.HumanTasksDeleted = conn.Changes();
    s = RunStatement(conn, kDeleteTodoItems, [](Statement&) {});
    if (s.ok()) s = RunStatement(conn, kDeleteAgentTasks, [](Statement&) {});
    if (!s.ok()) return s.error().Wrap(kAgentFailed);
    // Counts only the agent rows; the item delete's count was not read.
    result.AgentTasksDeleted = conn.Changes();
    // The history goes with the tasks, in the same transaction.
    s = sqlite_history::DeleteAllEvents(conn);
    if (!s.ok()) return s.error().Wrap(kAgentFailed);
    return Status::Ok();
  });
  if (!cleared.ok()) return cleared.error();
  return result;
}

namespace {

// One prompt-notes change of the agent task `agentTaskID` inside the
// caller's write transaction. Failures read "<the change's words>: <cause>",
// or "agent task with ID %s not found".
Status ApplyTaskNotes(sqlite::Connection& conn, NotesChange change, const std::string& agentTaskID,
                      const std::string& notes, int64_t now, const char* origin) {
  // `kFailed` gives errors from this change their wording. `sql` picks the statement matching
  // `change`.
  const char* kFailed = TaskNotesFailed(change);
  const char* sql = change == NotesChange::kAdd      ? kAddTaskPromptNotes
                    : change == NotesChange::kUpdate ? kUpdateTaskPromptNotes
                                                     : kClearTaskPromptNotes;
  Status s = RunStatement(conn, sql, [&](Statement& st) {
    st.Bind(1, agentTaskID);
    if (change == NotesChange::kClear) {
      // The clear statement has no notes parameter, so its time is ?2.
      st.Bind(2, now);
    } else {
      st.Bind(2, notes).Bind(3, now);
    }
  });
  if (!s.ok()) return s.error().Wrap(kFailed);
  // `Changes` reflects the notes update just run; zero means no agent task has that id.
  if (conn.Changes() == 0) return AgentTaskNotFound(agentTaskID);
  // The notes event carries an empty new value and no item id.
  s = sqlite_history::RecordAgentTaskEvent(conn, now, agentTaskID, "", NotesEvent(change), "", origin);
  if (!s.ok()) return s.error().Wrap(kFailed);
  return Status::Ok();
}

// The same for the item `todoID` of the task whose row key is `seq`; the
// task's update time moves with it. "todo item with ID %s not found in
// agent task %s" when the task has no such item.
Status ApplyTodoNotes(sqlite::Connection& conn, NotesChange change, int64_t seq, const std::string& agentTaskID,
                      const std::string& todoID, const std::string& notes, int64_t now, const char* origin) {
  const char* kFailed = TodoNotesFailed(change);
  const char* sql = change == NotesChange::kAdd      ? kAddTodoPromptNotes
                    : change == NotesChange::kUpdate ? kUpdateTodoPromptNotes
                                                     : kClearTodoPromptNotes;
  Status s = RunStatement(conn, sql, [&](Statement& st) {
    st.Bind(1, seq).Bind(2, todoID);
    // For a clear, only ?1 and ?2 are bound, since that statement takes no text or time.
    if (change != NotesChange::kClear) st.Bind(3, notes).Bind(4, now);
  });
  if (!s.ok()) return s.error().Wrap(kFailed);
  // Zero changed rows means the task has no item with that id.
  if (conn.Changes() == 0) return TodoNotFound(todoID, agentTaskID);
  // The touch and the event run only after the item changed, and the event names the item.
  s = RunStatement(conn, kTouchAgentTask, [&](Statement& st) { st.Bind(1, seq).Bind(2, now); });
  if (s.ok()) s = sqlite_history::RecordAgentTaskEvent(conn, now, agentTaskID, todoID, NotesEvent(change), "", origin);
  if (!s.ok()) return s.error().Wrap(kFailed);
  return Status::Ok();
}

}  // namespace

// The time is taken once, before the transaction, and used for every stamp and the event.
Status SqliteTaskStorage::ChangeTaskPromptNotes(NotesChange change, const std::string& agentTaskID,
                                                const std::string& notes) {
  const char* kFailed = TaskNotesFailed(change);
  int64_t now = Millis(NowUtc());
  const char* origin = ChangeOriginName(origin_);
  return db_->Write(kFailed, kFailed, [&](sqlite::Connection& conn) -> Status {
    return ApplyTaskNotes(conn, change, agentTaskID, notes, now, origin);
  });
}

Status SqliteTaskStorage::ChangeTodoPromptNotes(NotesChange change, const std::string& agentTaskID,
                                                const std::string& todoID, const std::string& notes) {
  const char* kFailed = TodoNotesFailed(change);
  int64_t now = Millis(NowUtc());
  const char* origin = ChangeOriginName(origin_);
  // The item and the task's update time change together; when the item is
  // missing the operation rolls back and the task keeps its updatedAt.
  return db_->Write(kFailed, kFailed, [&](sqlite::Connection& conn) -> Status {
    // The task's row key is looked up inside the same transaction, so it cannot vanish before the
    // item update.
    Result<std::optional<int64_t>> seq = FindAgentTaskSeq(conn, agentTaskID);
    if (!seq.ok()) return seq.error().Wrap(kFailed);
    if (!*seq) return AgentTaskNotFound(agentTaskID);
    return ApplyTodoNotes(conn, change, **seq, agentTaskID, todoID, notes, now, origin);
  });
}

// No version is passed, so the write is never skipped; `chosen` reports which change was made.
Result<AgentTask> SqliteTaskStorage::SavePromptNotes(const std::string& agentTaskID, const std::string& todoID,
                                                     const std::string& notes, std::optional<NotesChange>& chosen) {
  Result<NotesWriteOutcome> outcome = WriteNotes(agentTaskID, NotesWrite{todoID, notes}, nullptr, chosen);
  if (!outcome.ok()) return outcome.error();
  return std::move(outcome->Task);
}

// Writes only if the current notes version equals `replaces`. Otherwise, it returns Written false
// with the task as stored and `chosen` reset.
Result<NotesWriteOutcome> SqliteTaskStorage::ReplacePromptNotes(const std::string& agentTaskID,
                                                                const NotesWrite& write,
                                                                const std::optional<Instant>& replaces,
                                                                std::optional<NotesChange>& chosen) {
  return WriteNotes(agentTaskID, write, &replaces, chosen);
}

// Reads the task, picks the change with `SaveChangeFor`, checks the version, writes, and reads the
// task back, all in one write transaction. `chosen` is an out parameter the caller can use to word
// errors, and it is set even on not-found errors. Absent notes always mean a clear.
Result<NotesWriteOutcome> SqliteTaskStorage::WriteNotes(const std::string& agentTaskID, const NotesWrite& write,
                                                        const std::optional<Instant>* replaces,
                                                        std::optional<NotesChange>& chosen) {
  const char* kReadFailed = kRetrieveAgentTaskFailed;
  const std::string& todoID = write.TodoID;
  const bool onTodo = !todoID.empty();
  int64_t now = Millis(NowUtc());
  const char* origin = ChangeOriginName(origin_);
  NotesWriteOutcome outcome;
  // `ran` shows whether the transaction body started. `own` holds the body's own result, so
  // failures of the transaction itself can be told from the body's.
  bool ran = false;
  Status own;
  // The look, the comparison, the choice, the write and the read back in
  // one transaction: nothing can change the notes between the look and the
  // write.
  Status s = db_->Write([&](sqlite::Connection& conn) -> Status {
    ran = true;
    // An immediately invoked lambda, so every early return lands in `own`.
    own = [&]() -> Status {
      Result<std::optional<std::pair<int64_t, AgentTask>>> before = FindAgentTask(conn, agentTaskID);
      if (!before.ok()) return before.error().Wrap(kReadFailed);
      if (!*before) {
        // With no task, the change is guessed from the input alone: add if notes are given, clear
        // if not.
        chosen = write.Notes ? NotesChange::kAdd : NotesChange::kClear;
        return AgentTaskNotFound(agentTaskID);
      }
      bool itemFound = false;
      chosen = SaveChangeFor((*before)->second, todoID, itemFound);
      if (!write.Notes) chosen = NotesChange::kClear;
      if (!itemFound) return TodoNotFound(todoID, agentTaskID);
      // A version mismatch is not an error: the task is returned unchanged, Written false, and
      // nothing is chosen.
      if (replaces != nullptr && NotesVersionOf((*before)->second, todoID) != *replaces) {
        chosen.reset();
        outcome.Written = false;
        outcome.Task = std::move((*before)->second);
        return Status::Ok();
      }
      // A clear writes no text, so an empty string stands in for the absent notes.
      const std::string& notes = write.Notes ? *write.Notes : std::string();
      Status written = onTodo ? ApplyTodoNotes(conn, *chosen, (*before)->first, agentTaskID, todoID, notes, now, origin)
                              : ApplyTaskNotes(conn, *chosen, agentTaskID, notes, now, origin);
      if (!written.ok()) return written;
      // A failure of the read back is the read's, not the save's.
      Result<std::optional<std::pair<int64_t, AgentTask>>> reread = FindAgentTask(conn, agentTaskID);
      // After a failed or empty read back, no change is reported as chosen.
      if (!reread.ok() || !*reread) chosen.reset();
      if (!reread.ok()) return reread.error().Wrap(kReadFailed);
      if (!*reread) return AgentTaskNotFound(agentTaskID);
      outcome.Written = true;
      outcome.Task = std::move((*reread)->second);
      return Status::Ok();
    }();
    return own;
  });
  if (!s.ok()) {
    // The body already wrapped its error, so it is returned as is.
    if (!own.ok()) return s.error();
    // The transaction around the save failed: before it ran, nothing was
    // chosen; after, the commit of the chosen change failed.
    if (!ran || !chosen) return s.error().Wrap(kReadFailed);
    return s.error().Wrap(onTodo ? TodoNotesFailed(*chosen) : TaskNotesFailed(*chosen));
  }
  return outcome;
}

// Returns one human task as a one-entry page, with all its agent tasks and their items, from one
// snapshot.
Result<HumanTaskPage> SqliteTaskStorage::GetHumanTaskItem(const std::string& humanTaskID) {
  const char* kFailed = kRetrieveHumanTaskFailed;
  Result<SqliteDatabase::Lease> lease = db_->Acquire();
  if (!lease.ok()) return lease.error().Wrap(kFailed);
  sqlite::Connection& conn = **lease;
  // One snapshot for the task and the tasks under it.
  Result<Transaction> tx = Transaction::BeginRead(conn);
  if (!tx.ok()) return tx.error().Wrap(kFailed);
  Result<Statement> stmt = conn.Prepare(kSelectHumanTaskWithSeq);
  if (!stmt.ok()) return stmt.error().Wrap(kFailed);
  stmt->Bind(1, humanTaskID);
  Result<bool> row = stmt->Step();
  if (!row.ok()) return row.error().Wrap(kFailed);
  if (!*row) return HumanTaskNotFound(humanTaskID);
  HumanTaskPage item;
  item.HumanTasks.push_back(ReadHumanTask(*stmt));
  // Column 6 is the seq appended by kSelectHumanTaskWithSeq.
  const int64_t seq = stmt->Int64(6);
  // The page's reads over a run of one row key.
  Result<std::vector<AgentTask>> agents = ReadAgentTasksBound(
      conn, kSelectPageAgentTasks, kSelectPageTodoItems, [&](Statement& st) { st.Bind(1, seq).Bind(2, seq); });
  if (!agents.ok()) return agents.error().Wrap(kFailed);
  item.AgentTasks = std::move(*agents);
  return item;
}

Status SqliteTaskStorage::AddTaskPromptNotes(const std::string& agentTaskID, const std::string& notes) {
  return ChangeTaskPromptNotes(NotesChange::kAdd, agentTaskID, notes);
}

Status SqliteTaskStorage::UpdateTaskPromptNotes(const std::string& agentTaskID, const std::string& notes) {
  return ChangeTaskPromptNotes(NotesChange::kUpdate, agentTaskID, notes);
}

Status SqliteTaskStorage::ClearTaskPromptNotes(const std::string& agentTaskID) {
  return ChangeTaskPromptNotes(NotesChange::kClear, agentTaskID, "");
}

Status SqliteTaskStorage::AddTodoPromptNotes(const std::string& agentTaskID, const std::string& todoID,
                                             const std::string& notes) {
  return ChangeTodoPromptNotes(NotesChange::kAdd, agentTaskID, todoID, notes);
}

Status SqliteTaskStorage::UpdateTodoPromptNotes(const std::string& agentTaskID, const std::string& todoID,
                                                const std::string& notes) {
  return ChangeTodoPromptNotes(NotesChange::kUpdate, agentTaskID, todoID, notes);
}

Status SqliteTaskStorage::ClearTodoPromptNotes(const std::string& agentTaskID, const std::string& todoID) {
  return ChangeTodoPromptNotes(NotesChange::kClear, agentTaskID, todoID, "");
}

// `beforeID` is the id of a human task whose seq is the exclusive bound; an unknown id is an
// error. Example with limit 2 and seqs 9, 7, 4: rows 9 and 7 are kept, and 4 sets More. Agent
// tasks are then read for seq 7 to 9, and the next page passes the id of seq 7.
Result<HumanTaskPage> SqliteTaskStorage::ListHumanTaskPage(int64_t limit, const std::string& beforeID) {
  const char* kFailed = kListHumanTasksFailed;
  limit = std::max<int64_t>(limit, 1);
  Result<SqliteDatabase::Lease> lease = db_->Acquire();
  if (!lease.ok()) return lease.error().Wrap(kFailed);
  sqlite::Connection& conn = **lease;
  // One snapshot for the page and the tasks under it.
  Result<Transaction> tx = Transaction::BeginRead(conn);
  if (!tx.ok()) return tx.error().Wrap(kFailed);

  int64_t bound = INT64_MAX;
  if (!beforeID.empty()) {
    Result<Statement> stmt = conn.Prepare(kSelectHumanTaskSeq);
    if (!stmt.ok()) return stmt.error().Wrap(kFailed);
    stmt->Bind(1, beforeID);
    Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error().Wrap(kFailed);
    if (!*row) return HumanTaskNotFound(beforeID);
    bound = stmt->Int64(0);
  }

  HumanTaskPage page;
  int64_t newest = 0;
  int64_t oldest = 0;
  {
    Result<Statement> stmt = conn.Prepare(kSelectHumanTaskPage);
    if (!stmt.ok()) return stmt.error().Wrap(kFailed);
    // One more than asked tells whether older tasks follow.
    stmt->Bind(1, bound).Bind(2, limit == INT64_MAX ? limit : limit + 1);
    while (true) {
      Result<bool> row = stmt->Step();
      if (!row.ok()) return row.error().Wrap(kFailed);
      if (!*row) break;
      if (static_cast<int64_t>(page.HumanTasks.size()) == limit) {
        page.More = true;
        break;
      }
      page.HumanTasks.push_back(ReadHumanTask(*stmt));
      const int64_t seq = stmt->Int64(6);
      // Rows come newest first, so the first row gives the upper end of the range and the last
      // kept row the lower.
      if (page.HumanTasks.size() == 1) newest = seq;
      oldest = seq;
    }
  }
  // An empty page skips the agent read, whose range would be meaningless.
  if (page.HumanTasks.empty()) return page;
  Result<std::vector<AgentTask>> agents =
      ReadAgentTasksBound(conn, kSelectPageAgentTasks, kSelectPageTodoItems,
                          [&](Statement& st) { st.Bind(1, oldest).Bind(2, newest); });
  if (!agents.ok()) return agents.error().Wrap(kFailed);
  page.AgentTasks = std::move(*agents);
  return page;
}

// The whole query in one read snapshot: the totals, then the page.
Result<BoardQueryResult> SqliteTaskStorage::QueryBoard(const BoardQuery& query) {
  const char* kFailed = "failed to search the board";
  // `CheckBoardQuery` runs before any database work, so a rejected query costs no lease.
  if (Status s = CheckBoardQuery(query); !s.ok()) return s.error();
  Result<SqliteDatabase::Lease> lease = db_->Acquire();
  if (!lease.ok()) return lease.error().Wrap(kFailed);
  sqlite::Connection& conn = **lease;
  Result<Transaction> tx = Transaction::BeginRead(conn);
  if (!tx.ok()) return tx.error().Wrap(kFailed);

  // The text is outside input: it only ever reaches SQLite as a bound
  // pattern whose own wildcards are escaped.
  const std::optional<std::string> pattern =
      query.Text.empty() ? std::nullopt : std::optional<std::string>(LikePatternFor(query.Text));
  // `agent` and `status` choose whether ?2 and ?3 are bound; ?1 is bound always, NULL when there
  // is no text.
  auto bindFilters = [&](Statement& st, bool agent, bool status) {
    BindOptionalText(st, 1, pattern ? std::optional<std::string_view>(*pattern) : std::nullopt);
    if (agent) BindOptionalText(st, 2, NonEmpty(query.Agent));
    if (status) BindOptionalText(st, 3, NonEmpty(query.Status));
  };
  // Reads (name, count) rows until the end; errors are returned unwrapped and wrapped by the
  // caller.
  auto readCounts = [&](const char* sql, bool agent, bool status, std::vector<BoardCount>& out) -> Status {
    Result<Statement> stmt = conn.Prepare(sql);
    if (!stmt.ok()) return stmt.error();
    bindFilters(*stmt, agent, status);
    while (true) {
      Result<bool> row = stmt->Step();
      if (!row.ok()) return row.error();
      if (!*row) return Status::Ok();
      out.push_back(BoardCount{stmt->Text(0), stmt->Int64(1)});
    }
  };

  BoardQueryResult result;
  {
    Result<Statement> stmt = conn.Prepare(kBoardCounts);
    if (!stmt.ok()) return stmt.error().Wrap(kFailed);
    bindFilters(*stmt, true, true);
    Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error().Wrap(kFailed);
    // The counts statement yields one row; the check only guards a step that found none.
    if (*row) {
      result.Totals.HumanTasks = stmt->Int64(0);
      result.Totals.AgentTasks = stmt->Int64(1);
    }
  }
  // Counts per status use the text and agent filters but not the status filter.
  if (Status s = readCounts(kBoardStatusCounts, true, false, result.Totals.Statuses); !s.ok()) {
    return s.error().Wrap(kFailed);
  }
  if (Status s = readCounts(kBoardAgentCounts, true, true, result.Totals.Agents); !s.ok()) {
    return s.error().Wrap(kFailed);
  }

  // The cursor is any human task's id; its seq is looked up in all human tasks, not just the
  // matched ones.
  int64_t bound = INT64_MAX;
  if (!query.BeforeID.empty()) {
    Result<Statement> stmt = conn.Prepare(kSelectHumanTaskSeq);
    if (!stmt.ok()) return stmt.error().Wrap(kFailed);
    stmt->Bind(1, query.BeforeID);
    Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error().Wrap(kFailed);
    if (!*row) return HumanTaskNotFound(query.BeforeID);
    bound = stmt->Int64(0);
  }
  const int64_t limit = query.Limit;
  int64_t newest = 0;
  int64_t oldest = 0;
  {
    Result<Statement> stmt = conn.Prepare(kBoardPageHumans);
    if (!stmt.ok()) return stmt.error().Wrap(kFailed);
    bindFilters(*stmt, true, true);
    // One more than asked tells whether older tasks follow.
    stmt->Bind(4, bound).Bind(5, limit == INT64_MAX ? limit : limit + 1);
    while (true) {
      Result<bool> row = stmt->Step();
      if (!row.ok()) return row.error().Wrap(kFailed);
      if (!*row) break;
      if (static_cast<int64_t>(result.Page.HumanTasks.size()) == limit) {
        result.Page.More = true;
        break;
      }
      result.Page.HumanTasks.push_back(ReadHumanTask(*stmt));
      const int64_t seq = stmt->Int64(6);
      if (result.Page.HumanTasks.size() == 1) newest = seq;
      oldest = seq;
    }
  }
  // With no human tasks on the page, there is no seq range to read agent tasks for.
  if (result.Page.HumanTasks.empty()) return result;
  Result<std::vector<AgentTask>> agents =
      ReadAgentTasksBound(conn, kBoardPageAgents, kBoardPageTodos, [&](Statement& st) {
        bindFilters(st, true, true);
        // The page is a run of matched human tasks with consecutive matched seqs, so oldest to
        // newest covers exactly the page's human tasks.
        st.Bind(4, oldest).Bind(5, newest);
      });
  if (!agents.ok()) return agents.error().Wrap(kFailed);
  result.Page.AgentTasks = std::move(*agents);
  return result;
}

}  // namespace qc
