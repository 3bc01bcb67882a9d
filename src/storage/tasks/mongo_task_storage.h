#pragma once

#include <memory>
#include <string>

#include "storage/mongo/mongo_connection.h"
#include "common/result.h"
#include "storage/tasks/task_storage.h"

namespace qc {

// The task board in MongoDB: human tasks in `human_tasks`, agent tasks with
// their TODO items embedded in `agent_tasks`. Holds only the connection and
// the two collection names; every call borrows a client from the pool.
class MongoTaskStorage : public TaskStorage {
 public:
  explicit MongoTaskStorage(std::shared_ptr<MongoConnection> connection, ChangeOrigin origin = ChangeOrigin::kTool);

  // The four indexes, one at a time, stopping at the first refusal.
  Status CreateIndexes();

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
  Result<NotesWriteOutcome> ReplacePromptNotes(const std::string& agentTaskID, const NotesWrite& write,
                                               const std::optional<Instant>& replaces,
                                               std::optional<task_rules::NotesChange>& chosen) override;
  Result<HumanTaskPage> GetHumanTaskItem(const std::string& humanTaskID) override;
  Status UpdateTaskPromptNotes(const std::string& agentTaskID, const std::string& notes) override;
  Status UpdateTaskStatus(const std::string& taskID, const TaskStatus& status, const std::string& notes) override;
  Status UpdateTodoPromptNotes(const std::string& agentTaskID, const std::string& todoID,
                               const std::string& notes) override;
  Status UpdateTodoStatus(const std::string& agentTaskID, const std::string& todoID, const TodoStatus& status,
                          const std::string& notes) override;
  Result<HumanTaskPage> ListHumanTaskPage(int64_t limit, const std::string& beforeID) override;
  // mongo_board_query.cpp
  Result<BoardQueryResult> QueryBoard(const BoardQuery& query) override;
  // mongo_board_roster.cpp
  Result<BoardRoster> ReadRoster(const std::vector<std::string>& requestsFor) override;
  // mongo_task_history.cpp
  Result<TaskHistoryPage> ListTaskHistory(const std::string& taskID, int64_t limit,
                                          const std::string& beforeID) override;
  Result<std::vector<AgentLastChange>> ListLastToolChanges() override;
  // A store on the same connection, without the index step.
  std::unique_ptr<TaskStorage> WithOrigin(ChangeOrigin origin) override;

 private:
  std::shared_ptr<MongoConnection> connection_;
  std::string humanTasksCollection_;
  std::string agentTasksCollection_;
  ChangeOrigin origin_;  // of every event this object writes
};

// Opens the store and creates its indexes; start-up stops when this fails.
// The history's index follows; its refusal is only logged.
Result<std::unique_ptr<TaskStorage>> NewMongoTaskStorage(std::shared_ptr<MongoConnection> connection);

}  // namespace qc
