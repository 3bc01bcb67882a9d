#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/sqlite/sqlite_database.h"
#include "storage/tasks/task_rules.h"
#include "storage/tasks/task_storage.h"

namespace qc {

// The task board in the embedded store. Each operation that reads before it
// writes (an agent task under its parent, a TODO status change with its
// automatic completion, clearing the board) is one write transaction, so
// concurrent callers, in this process or another sharing the file, never see
// it half done: a task completes by itself exactly once, and a TODO change
// never lands on a task that was cleared meanwhile.
class SqliteTaskStorage : public TaskStorage {
 public:
  using NotesChange = task_rules::NotesChange;

  explicit SqliteTaskStorage(std::shared_ptr<SqliteDatabase> db, ChangeOrigin origin = ChangeOrigin::kTool);

  Status AddTaskPromptNotes(const std::string& agentTaskID, const std::string& notes) override;
  Status AddTodoPromptNotes(const std::string& agentTaskID, const std::string& todoID,
                            const std::string& notes) override;
  Result<ClearResult> ClearAllTasks() override;
  Status ClearTaskPromptNotes(const std::string& agentTaskID) override;
  Status ClearTodoPromptNotes(const std::string& agentTaskID, const std::string& todoID) override;
  Result<AgentTask> CreateAgentTask(const NewAgentTask& input) override;
  Result<HumanTask> CreateHumanTask(const std::string& prompt) override;
  Result<AgentTask> GetAgentTask(const std::string& taskID) override;
  Result<HumanTask> GetHumanTask(const std::string& taskID) override;
  Result<std::optional<std::vector<AgentTask>>> ListAllAgentTasks() override;
  Result<std::optional<std::vector<HumanTask>>> ListAllHumanTasks() override;
  Result<AgentTask> SavePromptNotes(const std::string& agentTaskID, const std::string& todoID,
                                    const std::string& notes, std::optional<NotesChange>& chosen) override;
  Result<NotesWriteOutcome> ReplacePromptNotes(const std::string& agentTaskID, const NotesWrite& write,
                                               const std::optional<Instant>& replaces,
                                               std::optional<NotesChange>& chosen) override;
  Status UpdateTaskPromptNotes(const std::string& agentTaskID, const std::string& notes) override;
  Status UpdateTaskStatus(const std::string& taskID, const TaskStatus& status, const std::string& notes) override;
  Status UpdateTodoPromptNotes(const std::string& agentTaskID, const std::string& todoID,
                               const std::string& notes) override;
  Status UpdateTodoStatus(const std::string& agentTaskID, const std::string& todoID, const TodoStatus& status,
                          const std::string& notes) override;
  Result<HumanTaskPage> ListHumanTaskPage(int64_t limit, const std::string& beforeID) override;
  Result<HumanTaskPage> GetHumanTaskItem(const std::string& humanTaskID) override;
  // sqlite_board_roster.cpp
  Result<BoardRoster> ReadRoster(const std::vector<std::string>& requestsFor) override;
  Result<std::string> HistoryPosition() override;
  Result<HistoryChanges> HumanTasksChangedSince(const std::string& position) override;
  // sqlite_board_query.cpp
  Result<BoardQueryResult> QueryBoard(const BoardQuery& query) override;
  // sqlite_task_history.cpp
  Result<TaskHistoryPage> ListTaskHistory(const std::string& taskID, int64_t limit,
                                          const std::string& beforeID) override;
  Result<std::vector<AgentLastChange>> ListLastToolChanges() override;
  std::unique_ptr<TaskStorage> WithOrigin(ChangeOrigin origin) override;

 private:
  Status ChangeTaskPromptNotes(NotesChange change, const std::string& agentTaskID, const std::string& notes);
  Status ChangeTodoPromptNotes(NotesChange change, const std::string& agentTaskID, const std::string& todoID,
                               const std::string& notes);

  // A save (or clear) of notes, compared with `*replaces` first when that
  // is given: SavePromptNotes and ReplacePromptNotes.
  Result<NotesWriteOutcome> WriteNotes(const std::string& agentTaskID, const NotesWrite& write,
                                       const std::optional<Instant>* replaces, std::optional<NotesChange>& chosen);

  std::shared_ptr<SqliteDatabase> db_;
  const ChangeOrigin origin_;  // of every event this object writes
};

// The store on an open database (whose schema Open() has already made).
Result<std::unique_ptr<TaskStorage>> NewSqliteTaskStorage(std::shared_ptr<SqliteDatabase> db);

}  // namespace qc
