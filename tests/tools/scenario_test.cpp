// The board driven only through the tools, by several agents at once: each
// creates its work, reads its TODO ids back from the listing (the creation
// answer does not carry them) and completes every item.

#include <string>
#include <thread>
#include <vector>

#include "json/json_reader.h"
#include "tool_test_support.h"

namespace qc::tools_test {
namespace {

using ScenarioTest = ToolTest;

TEST_F(ScenarioTest, AgentsWorkingAtOnceEachCompleteTheirOwnTask) {
  constexpr int kAgents = 4;
  constexpr int kTodos = 5;
  auto human = Call("coordinator_create_human_task", R"({"prompt": "Ship the release"})");
  ASSERT_FALSE(human.IsError) << human.Text;
  const std::string humanId = Field(human.Text, "Task ID");

  // There is one slot per agent, so each thread writes only its own element and needs no lock. An
  // empty string means that agent succeeded.
  std::vector<std::string> failures(kAgents);
  std::vector<std::thread> workers;
  for (int a = 0; a < kAgents; ++a) {
    // Everything is captured by reference except a, which is copied because the loop variable
    // changes while the threads run.
    workers.emplace_back([&, a] {
      const std::string agent = "agent-" + std::to_string(a);
      nlohmann::json todos = nlohmann::json::array();
      for (int t = 0; t < kTodos; ++t) todos.push_back("step " + std::to_string(t));
      auto created = CallJson("coordinator_create_agent_task",
                              {{"humanTaskId", humanId}, {"agentName", agent}, {"role", "r"}, {"todos", todos}});
      if (created.IsError) {
        failures[a] = created.Text;
        return;
      }
      auto listed = CallJson("coordinator_list_agent_tasks", {{"agentName", agent}});
      // The JSON array follows the 9-byte marker "\n\nTasks:\n" ("\n\n" is 2 bytes, "Tasks:" is 6
      // and "\n" is 1).
      auto tasks = ParseJson(listed.Text.substr(listed.Text.find("\n\nTasks:\n") + 9));
      if (!tasks.ok() || tasks->size() != 1) {
        failures[a] = "listing: " + listed.Text;
        return;
      }
      const nlohmann::json& task = (*tasks)[0];
      for (const auto& item : task["todos"]) {
        auto done = CallJson("coordinator_update_todo_status", {{"agentTaskId", task["id"]},
                                                                {"todoId", item["id"]},
                                                                {"status", "completed"}});
        // A later successful update does not clear an earlier failure. The slot keeps the last
        // failing text.
        if (done.IsError) failures[a] = done.Text;
      }
    });
  }
  for (auto& w : workers) w.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");

  auto listing = Call("coordinator_list_agent_tasks", R"({"humanTaskId": ")" + humanId + R"("})");
  // A prefix test: the filtered listing must count all 4 agent tasks and name the filter.
  EXPECT_EQ(listing.Text.rfind("✓ Retrieved 4 agent tasks (filtered by humanTaskId: " + humanId + ")", 0), 0u);
  auto all = AgentTasks();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), static_cast<size_t>(kAgents));
  for (const AgentTask& t : *all) {
    EXPECT_EQ(t.Status, "completed") << t.AgentName;
    EXPECT_EQ(t.Notes, "All TODO items completed") << t.AgentName;
  }
  // Completing agent tasks leaves the human task as it was.
  EXPECT_EQ(tasks_->GetHumanTask(humanId)->Status, "pending");
}

}  // namespace
}  // namespace qc::tools_test
