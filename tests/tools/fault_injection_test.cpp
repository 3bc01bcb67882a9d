// Every tool's whole failure chain, from one table: the store's Nth call
// fails with a store-shaped message, and the client must see exactly the
// tool's prefix (if any) before it, behind "❌ Error: ".

#include <string>

#include "tool_test_support.h"

namespace qc::tools_test {
namespace {

class FaultInjectionTest : public ToolTest {
 protected:
  // The ids created here are what every $H, $A and $T0 in the table below is replaced with.
  void SetUp() override {
    ToolTest::SetUp();
    human_ = NewHumanTask();
    agent_ = NewAgentTask(human_, "backend", {"first"});
  }
  std::string Fill(std::string text) const {
    const std::pair<std::string, std::string> kVars[] = {
        {"$H", human_}, {"$A", agent_.ID}, {"$T0", (*agent_.Todos)[0].ID}};
    for (const auto& [from, to] : kVars) {
      for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    }
    return text;
  }
  std::string human_;
  AgentTask agent_;
};

// Each row gives a tool, its arguments, the message that the store's first call fails with, and
// the exact text the client must get. The client text is the tool's prefix, if it has one,
// followed by the store message unchanged. So when the store message already starts with the same
// words, as in the query row, they appear twice.
TEST_F(FaultInjectionTest, EachToolPutsItsPrefixBeforeTheStoresMessage) {
  const struct {
    const char* Tool;
    const char* Args;
    const char* StoreMessage;
    const char* ClientMessage;
  } kCases[] = {
      {"coordinator_upsert_knowledge", R"({"collection": "adr", "text": "t"})",
       "failed to insert knowledge entry: disk I/O error",
       "failed to upsert knowledge: failed to insert knowledge entry: disk I/O error"},
      {"coordinator_query_knowledge", R"({"collection": "adr", "query": "q"})",
       "failed to query knowledge: database is locked",
       "failed to query knowledge: failed to query knowledge: database is locked"},
      {"coordinator_get_popular_collections", R"({})", "failed to aggregate collections: no such table",
       "failed to get popular collections: failed to aggregate collections: no such table"},
      {"coordinator_create_human_task", R"({"prompt": "p"})", "failed to insert human task: disk full",
       "failed to create human task: failed to insert human task: disk full"},
      {"coordinator_create_agent_task", R"({"humanTaskId": "$H", "agentName": "a", "role": "r", "todos": ["t"]})",
       "failed to validate human task: database is locked",
       "failed to create agent task: failed to validate human task: database is locked"},
      {"coordinator_update_task_status", R"({"taskId": "$H", "status": "blocked"})",
       "failed to update task status: database is locked",
       "failed to update task status: failed to update task status: database is locked"},
      {"coordinator_update_todo_status", R"({"agentTaskId": "$A", "todoId": "$T0", "status": "completed"})",
       "failed to update todo status: database is locked",
       "failed to update TODO status: failed to update todo status: database is locked"},
      // A failed listing is an error, not an empty board, and carries no
      // prefix of the tool's own.
      {"coordinator_list_human_tasks", R"({})", "failed to list human tasks: database disk image is malformed",
       "failed to list human tasks: database disk image is malformed"},
      {"coordinator_list_agent_tasks", R"({"agentName": "backend"})",
       "failed to list agent tasks: database disk image is malformed",
       "failed to list agent tasks: database disk image is malformed"},
      {"coordinator_add_task_prompt_notes", R"({"agentTaskId": "$A", "promptNotes": "n"})",
       "failed to add task prompt notes: disk full",
       "Failed to add prompt notes: failed to add task prompt notes: disk full"},
      {"coordinator_update_task_prompt_notes", R"({"agentTaskId": "$A", "promptNotes": "n"})",
       "failed to update task prompt notes: disk full",
       "Failed to update prompt notes: failed to update task prompt notes: disk full"},
      {"coordinator_clear_task_prompt_notes", R"({"agentTaskId": "$A"})",
       "failed to clear task prompt notes: disk full",
       "Failed to clear prompt notes: failed to clear task prompt notes: disk full"},
      {"coordinator_add_todo_prompt_notes", R"({"agentTaskId": "$A", "todoId": "$T0", "promptNotes": "n"})",
       "failed to add todo prompt notes: disk full",
       "Failed to add TODO prompt notes: failed to add todo prompt notes: disk full"},
      {"coordinator_update_todo_prompt_notes", R"({"agentTaskId": "$A", "todoId": "$T0", "promptNotes": "n"})",
       "failed to update todo prompt notes: disk full",
       "Failed to update TODO prompt notes: failed to update todo prompt notes: disk full"},
      {"coordinator_clear_todo_prompt_notes", R"({"agentTaskId": "$A", "todoId": "$T0"})",
       "failed to clear todo prompt notes: disk full",
       "Failed to clear TODO prompt notes: failed to clear todo prompt notes: disk full"},
      // Last: its healthy run empties the board.
      {"coordinator_clear_task_board", R"({"confirm": true})", "failed to delete agent tasks: disk I/O error",
       "Failed to clear tasks: failed to delete agent tasks: disk I/O error"},
  };
  // Rows run in table order against the fixture's one real store, and each healthy run really
  // changes it. The board-clearing row empties it, which is why that row must stay last.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Tool);
    // A fresh plan for each row means the call count starts at zero and one row's fault cannot
    // reach the next. Both wrappers are given this same plan.
    FaultPlan plan;
    FaultInjectingTaskStorage tasks(*tasks_, plan);
    FaultInjectingKnowledgeStorage knowledge(*knowledge_, plan);
    // The handler is rebuilt around the wrappers, so the tool under test reaches the stores only
    // through them.
    handler_ = std::make_unique<ToolHandler>(tasks, knowledge);
    // Only call number 1 fails. The count check below then confirms that the tool turned it into
    // an error without making a second store call.
    plan.FailCall(1, c.StoreMessage);
    EXPECT_TOOL_ERROR(Call(c.Tool, Fill(c.Args)), c.ClientMessage);
    EXPECT_EQ(plan.calls(), 1) << "one store call per tool call";

    // The same call with a healthy store succeeds, again with one call.
    FaultPlan healthy;
    FaultInjectingTaskStorage okTasks(*tasks_, healthy);
    FaultInjectingKnowledgeStorage okKnowledge(*knowledge_, healthy);
    handler_ = std::make_unique<ToolHandler>(okTasks, okKnowledge);
    auto r = Call(c.Tool, Fill(c.Args));
    EXPECT_FALSE(r.IsError) << r.Text;
    EXPECT_EQ(healthy.calls(), 1);
    // Released while this iteration's wrappers still exist, so the handler built from them never
    // outlives them.
    handler_.reset();
  }
}

}  // namespace
}  // namespace qc::tools_test
