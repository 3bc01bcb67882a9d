/*
 * Wraps a task store so that each call that changes tasks or notes runs with the change origin set
 * to the board, while reads pass straight through. The write methods of BoardOriginStorage open a
 * ChangeOriginScope before forwarding, and the scope lasts until the method returns.
 * MarkBoardChanges hands the wrapper back as a plain TaskStorage, so callers cannot tell it from
 * the store itself.
 */
#include "board/board_origin.h"

namespace qc::board {

namespace {

// Holds no state besides the wrapped store; arguments and results pass through untouched, so the
// origin is the only thing the wrapper adds.
class BoardOriginStorage : public TaskStorage {
 public:
  explicit BoardOriginStorage(TaskStorage& inner) : inner_(inner) {}

  Status AddTaskPromptNotes(const std::string& agentTaskID, const std::string& notes) override {
    // The scope is created before the call and destroyed at the closing brace, after the inner
    // call has returned. The inner call and anything it records therefore run under the board
    // origin. Each write method below repeats this pattern.
    ChangeOriginScope scope(ChangeOrigin::kBoard);
    return inner_.AddTaskPromptNotes(agentTaskID, notes);
  }
  Status AddTodoPromptNotes(const std::string& agentTaskID, const std::string& todoID,
                            const std::string& notes) override {
    ChangeOriginScope scope(ChangeOrigin::kBoard);
    return inner_.AddTodoPromptNotes(agentTaskID, todoID, notes);
  }
  Result<ClearResult> ClearAllTasks() override {
    ChangeOriginScope scope(ChangeOrigin::kBoard);
    return inner_.ClearAllTasks();
  }
  Status ClearTaskPromptNotes(const std::string& agentTaskID) override {
    ChangeOriginScope scope(ChangeOrigin::kBoard);
    return inner_.ClearTaskPromptNotes(agentTaskID);
  }
  Status ClearTodoPromptNotes(const std::string& agentTaskID, const std::string& todoID) override {
    ChangeOriginScope scope(ChangeOrigin::kBoard);
    return inner_.ClearTodoPromptNotes(agentTaskID, todoID);
  }
  Result<AgentTask> CreateAgentTask(const NewAgentTask& input) override {
    ChangeOriginScope scope(ChangeOrigin::kBoard);
    return inner_.CreateAgentTask(input);
  }
  Result<HumanTask> CreateHumanTask(const std::string& prompt) override {
    ChangeOriginScope scope(ChangeOrigin::kBoard);
    return inner_.CreateHumanTask(prompt);
  }
  // Reads, pages, queries and history lookups open no scope, since they record no change.
  Result<AgentTask> GetAgentTask(const std::string& taskID) override { return inner_.GetAgentTask(taskID); }
  Result<HumanTask> GetHumanTask(const std::string& taskID) override { return inner_.GetHumanTask(taskID); }
  Result<std::optional<std::vector<AgentTask>>> ListAllAgentTasks() override { return inner_.ListAllAgentTasks(); }
  Result<std::optional<std::vector<HumanTask>>> ListAllHumanTasks() override { return inner_.ListAllHumanTasks(); }
  Status UpdateTaskPromptNotes(const std::string& agentTaskID, const std::string& notes) override {
    ChangeOriginScope scope(ChangeOrigin::kBoard);
    return inner_.UpdateTaskPromptNotes(agentTaskID, notes);
  }
  Status UpdateTaskStatus(const std::string& taskID, const TaskStatus& status, const std::string& notes) override {
    ChangeOriginScope scope(ChangeOrigin::kBoard);
    return inner_.UpdateTaskStatus(taskID, status, notes);
  }
  Status UpdateTodoPromptNotes(const std::string& agentTaskID, const std::string& todoID,
                               const std::string& notes) override {
    ChangeOriginScope scope(ChangeOrigin::kBoard);
    return inner_.UpdateTodoPromptNotes(agentTaskID, todoID, notes);
  }
  Status UpdateTodoStatus(const std::string& agentTaskID, const std::string& todoID, const TodoStatus& status,
                          const std::string& notes) override {
    ChangeOriginScope scope(ChangeOrigin::kBoard);
    return inner_.UpdateTodoStatus(agentTaskID, todoID, status, notes);
  }
  Result<HumanTaskPage> ListHumanTaskPage(int64_t limit, const std::string& beforeID) override {
    return inner_.ListHumanTaskPage(limit, beforeID);
  }
  Result<BoardQueryResult> QueryBoard(const BoardQuery& query) override { return inner_.QueryBoard(query); }
  Result<TaskHistoryPage> ListTaskHistory(const std::string& taskID, int64_t limit,
                                          const std::string& beforeID) override {
    return inner_.ListTaskHistory(taskID, limit, beforeID);
  }
  Result<std::vector<AgentLastChange>> ListLastToolChanges() override { return inner_.ListLastToolChanges(); }

 private:
  // A reference, not owned: the store passed to MarkBoardChanges must outlive the wrapper it
  // returns.
  TaskStorage& inner_;
};

}  // namespace

// Each call makes a new wrapper; several wrappers over one store each mark their own writes.
std::unique_ptr<TaskStorage> MarkBoardChanges(TaskStorage& inner) {
  return std::make_unique<BoardOriginStorage>(inner);
}

}  // namespace qc::board
