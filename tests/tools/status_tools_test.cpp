#include <string>

#include "tool_test_support.h"

namespace qc::tools_test {
namespace {

constexpr const char* kTaskStatus = "coordinator_update_task_status";
constexpr const char* kTodoStatus = "coordinator_update_todo_status";
constexpr const char* kFourValues =
    "status parameter is required and must be one of: pending, in_progress, completed, blocked";
constexpr const char* kThreeValues = "status parameter is required and must be one of: pending, in_progress, completed";

class StatusToolsTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    human_ = NewHumanTask();
    agent_ = NewAgentTask(human_, "backend", {"first", "second"});
  }
  std::string TodoId(size_t i) const { return (*agent_.Todos)[i].ID; }
  // Every occurrence of each placeholder is replaced, pair by pair. For example, with human_ "h1",
  // {"taskId": "$H"} becomes {"taskId": "h1"}.
  std::string Fill(std::string text) const {
    for (auto [from, to] : {std::pair<std::string, std::string>{"$H", human_}, {"$A", agent_.ID},
                            {"$T0", TodoId(0)}, {"$T1", TodoId(1)}}) {
      for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    }
    return text;
  }

  std::string human_;
  AgentTask agent_;
};

// taskId is checked first, so {"taskId": 3, "status": "bogus"} reports taskId. Status must match a
// listed value exactly: case, surrounding spaces and non-string types all fail.
TEST_F(StatusToolsTest, TaskStatusChecksIdThenStatusExactly) {
  const struct {
    const char* Args;
    const char* Message;
  } kCases[] = {
      {R"({})", "taskId parameter is required and must be a non-empty string"},
      {R"({"taskId": "", "status": "pending"})", "taskId parameter is required and must be a non-empty string"},
      {R"({"taskId": 3, "status": "bogus"})", "taskId parameter is required and must be a non-empty string"},
      {R"({"taskId": "$H"})", kFourValues},
      {R"({"taskId": "$H", "status": ""})", kFourValues},
      {R"({"taskId": "$H", "status": "Completed"})", kFourValues},
      {R"({"taskId": "$H", "status": "done"})", kFourValues},
      {R"({"taskId": "$H", "status": " pending"})", kFourValues},
      {R"({"taskId": "$H", "status": 1})", kFourValues},
      {R"({"taskId": "$H", "status": ["pending"]})", kFourValues},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Args);
    EXPECT_TOOL_ERROR(Call(kTaskStatus, Fill(c.Args)), c.Message);
  }
  // plan_ has no calls, and the human task keeps its initial pending status.
  EXPECT_EQ(plan_.calls(), 0);
  EXPECT_EQ(tasks_->GetHumanTask(human_)->Status, "pending");
}

// The cases run in order on the same tasks. The notes stored by the second case must survive the
// third and fourth, whose numeric or empty notes count as none.
TEST_F(StatusToolsTest, TaskStatusConfirmsAndStoresForEitherKindOfTask) {
  const struct {
    const char* Args;
    const char* Text;
  } kCases[] = {
      {R"({"taskId": "$H", "status": "in_progress"})",
       "✓ Task status updated successfully\n\nTask ID: $H\nNew Status: in_progress"},
      {R"({"taskId": "$H", "status": "blocked", "notes": "waiting on review"})",
       "✓ Task status updated successfully\n\nTask ID: $H\nNew Status: blocked\nNotes: waiting on review"},
      // Same status again is fine; notes as a number count as none.
      {R"({"taskId": "$H", "status": "blocked", "notes": 42})",
       "✓ Task status updated successfully\n\nTask ID: $H\nNew Status: blocked"},
      {R"({"taskId": "$H", "status": "blocked", "notes": ""})",
       "✓ Task status updated successfully\n\nTask ID: $H\nNew Status: blocked"},
      {R"({"taskId": "$A", "status": "completed"})",
       "✓ Task status updated successfully\n\nTask ID: $A\nNew Status: completed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Args);
    EXPECT_TOOL_OK(Call(kTaskStatus, Fill(c.Args)), Fill(c.Text));
  }
  auto human = tasks_->GetHumanTask(human_);
  EXPECT_EQ(human->Status, "blocked");
  EXPECT_EQ(human->Notes, "waiting on review") << "numeric or empty notes must leave stored notes alone";
  auto agent = tasks_->GetAgentTask(agent_.ID);
  EXPECT_EQ(agent->Status, "completed");
  for (const TodoItem& item : *agent->Todos) EXPECT_EQ(item.Status, "pending");
}

TEST_F(StatusToolsTest, TaskStatusOfAnUnknownIdGivesTheStoresMessage) {
  EXPECT_TOOL_ERROR(Call(kTaskStatus, R"({"taskId": "nope", "status": "pending"})"),
                    "failed to update task status: task with ID nope not found");
}

TEST_F(StatusToolsTest, TodoStatusChecksAgentTaskThenTodoThenStatus) {
  const struct {
    const char* Args;
    const char* Message;
  } kCases[] = {
      {R"({})", "agentTaskId parameter is required and must be a non-empty string"},
      {R"({"agentTaskId": "", "todoId": "", "status": "x"})",
       "agentTaskId parameter is required and must be a non-empty string"},
      {R"({"agentTaskId": "$A", "status": "completed"})", "todoId parameter is required and must be a non-empty string"},
      {R"({"agentTaskId": "$A", "todoId": null, "status": "x"})",
       "todoId parameter is required and must be a non-empty string"},
      {R"({"agentTaskId": "$A", "todoId": "$T0"})", kThreeValues},
      {R"({"agentTaskId": "$A", "todoId": "$T0", "status": "blocked"})", kThreeValues},
      {R"({"agentTaskId": "$A", "todoId": "$T0", "status": "COMPLETED"})", kThreeValues},
      {R"({"agentTaskId": "$A", "todoId": "$T0", "status": true})", kThreeValues},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Args);
    EXPECT_TOOL_ERROR(Call(kTodoStatus, Fill(c.Args)), c.Message);
  }
  EXPECT_EQ(plan_.calls(), 0);
}

TEST_F(StatusToolsTest, TodoStatusOfUnknownTaskOrItemGivesTheStoresMessage) {
  AgentTask another = NewAgentTask(human_, "frontend", {"x"});
  const struct {
    std::string Args;
    std::string Message;
  } kCases[] = {
      {Fill(R"({"agentTaskId": "nope", "todoId": "$T0", "status": "completed"})"),
       "failed to update TODO status: agent task with ID nope not found"},
      {Fill(R"({"agentTaskId": "$A", "todoId": "nope", "status": "completed"})"),
       Fill("failed to update TODO status: todo item with ID nope not found in agent task $A")},
      // An item of another task is not an item of this one.
      {Fill(R"({"agentTaskId": "$A", "todoId": ")" + (*another.Todos)[0].ID + R"(", "status": "completed"})"),
       Fill("failed to update TODO status: todo item with ID " + (*another.Todos)[0].ID + " not found in agent task $A")},
      // A human task is not an agent task.
      {Fill(R"({"agentTaskId": "$H", "todoId": "$T0", "status": "completed"})"),
       Fill("failed to update TODO status: agent task with ID $H not found")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Args);
    EXPECT_TOOL_ERROR(Call(kTodoStatus, c.Args), c.Message);
  }
}

TEST_F(StatusToolsTest, CompletingTheLastTodoAnswersOnlyTheTodoConfirmation) {
  EXPECT_TOOL_OK(Call(kTodoStatus, Fill(R"({"agentTaskId": "$A", "todoId": "$T0", "status": "completed",
                                           "notes": "done, see PR 7"})")),
                 Fill("✓ TODO status updated successfully\n\nAgent Task ID: $A\nTODO ID: $T0\nNew Status: "
                      "completed\nNotes: done, see PR 7"));
  EXPECT_EQ(tasks_->GetAgentTask(agent_.ID)->Status, "pending");
  EXPECT_TOOL_OK(Call(kTodoStatus, Fill(R"({"agentTaskId": "$A", "todoId": "$T1", "status": "completed",
                                           "notes": 5})")),
                 Fill("✓ TODO status updated successfully\n\nAgent Task ID: $A\nTODO ID: $T1\nNew Status: completed"));
  auto task = tasks_->GetAgentTask(agent_.ID);
  EXPECT_EQ(task->Status, "completed");
  EXPECT_EQ(task->Notes, "All TODO items completed");
  EXPECT_EQ((*task->Todos)[0].Notes, "done, see PR 7");
  EXPECT_EQ((*task->Todos)[1].Notes, "");
}

}  // namespace
}  // namespace qc::tools_test
