/*
 * Covers the two listing tools, for human tasks and for agent tasks, and the tool that clears the
 * whole board. A listing reply is a count line with optional filter notes, a blank line, "Tasks:",
 * and then either indented JSON or the literal null when nothing is listed. ListedIds reads the
 * ids back out of that JSON, so tests can check which tasks came back and in what order. The
 * clearing tool requires confirm to be the boolean true and reports how many tasks of each kind it
 * deleted.
 */
#include <string>
#include <vector>

#include "json/json_reader.h"
#include "tool_test_support.h"

namespace qc::tools_test {
namespace {

using ListingToolsTest = ToolTest;

constexpr const char* kListHuman = "coordinator_list_human_tasks";
constexpr const char* kListAgent = "coordinator_list_agent_tasks";
constexpr const char* kClear = "coordinator_clear_task_board";

// The ids of the tasks in a listing's JSON part, in order; "null" gives none.
std::vector<std::string> ListedIds(const std::string& text) {
  // The JSON begins right after the first occurrence of this marker.
  const std::string marker = "\n\nTasks:\n";
  size_t at = text.find(marker);
  EXPECT_NE(at, std::string::npos) << text;
  auto parsed = ParseJson(std::string_view(text).substr(at + marker.size()));
  EXPECT_TRUE(parsed.ok()) << text;
  std::vector<std::string> ids;
  // A parsed null is not an array and yields no ids. Each array element must carry an "id" key,
  // since at() throws when the key is missing.
  if (parsed.ok() && parsed->is_array()) {
    for (const auto& task : *parsed) ids.push_back(task.at("id").get<std::string>());
  }
  return ids;
}

// An empty board still reports a count of 0, and the list is null, not []. A call with no
// arguments object behaves like {}.
TEST_F(ListingToolsTest, AnEmptyBoardListsZeroAndNull) {
  EXPECT_TOOL_OK(Call(kListHuman, "{}"), "✓ Retrieved 0 human tasks\n\nTasks:\nnull");
  EXPECT_TOOL_OK(Call(kListAgent, "{}"), "✓ Retrieved 0 agent tasks\n\nTasks:\nnull");
  EXPECT_TOOL_OK(CallWithoutArguments(kListAgent), "✓ Retrieved 0 agent tasks\n\nTasks:\nnull");
}

TEST_F(ListingToolsTest, HumanTasksAreWrittenAsIndentedJson) {
  const std::string id = NewHumanTask("a < b & c > d 🚀");
  auto stored = tasks_->GetHumanTask(id);
  ASSERT_TRUE(stored.ok());
  EXPECT_TOOL_OK(Call(kListHuman, "{}"),
                 "✓ Retrieved 1 human tasks\n\nTasks:\n"
                 "[\n"
                 "  {\n"
                 "    \"id\": \"" + id + "\",\n"
                 "    \"prompt\": \"a \\u003c b \\u0026 c \\u003e d 🚀\",\n"
                 "    \"createdAt\": \"" + FormatRfc3339(stored->CreatedAt) + "\",\n"
                 "    \"updatedAt\": \"" + FormatRfc3339(stored->UpdatedAt) + "\",\n"
                 "    \"status\": \"pending\"\n"
                 "  }\n"
                 "]");
  NewHumanTask("second");
  auto two = Call(kListHuman, "{}");
  // With two tasks only the head of the reply and the number of ids are checked; the order of the
  // two tasks is not.
  EXPECT_EQ(two.Text.rfind("✓ Retrieved 2 human tasks\n\nTasks:\n[\n  {\n", 0), 0u) << two.Text;
  EXPECT_EQ(ListedIds(two.Text).size(), 2u);
}

// Three agent tasks sit under two parents and carry two agent names. Filters match exactly, so
// "Backend" and "backend " (with a trailing space) find nothing. Each filter in use is added to
// the count line, humanTaskId first, whatever the key order in the arguments. An empty or
// non-string filter is ignored as if it were absent, which gives all three tasks in creation
// order.
TEST_F(ListingToolsTest, AgentTasksAreFilteredExactlyByParentAndAgent) {
  const std::string h1 = NewHumanTask("one");
  const std::string h2 = NewHumanTask("two");
  const std::string a1 = NewAgentTask(h1, "backend", {"x"}).ID;
  const std::string a2 = NewAgentTask(h1, "frontend", {"y"}).ID;
  const std::string a3 = NewAgentTask(h2, "backend", {"z"}).ID;
  const struct {
    std::string Args;
    std::string Head;
    std::vector<std::string> Ids;
  } kCases[] = {
      {R"({})", "✓ Retrieved 3 agent tasks", {a1, a2, a3}},
      {R"({"humanTaskId": ")" + h1 + R"("})", "✓ Retrieved 2 agent tasks (filtered by humanTaskId: " + h1 + ")",
       {a1, a2}},
      {R"({"agentName": "backend"})", "✓ Retrieved 2 agent tasks (filtered by agentName: backend)", {a1, a3}},
      {R"({"agentName": "backend", "humanTaskId": ")" + h1 + R"("})",
       "✓ Retrieved 1 agent tasks (filtered by humanTaskId: " + h1 + ") (filtered by agentName: backend)",
       {a1}},
      {R"({"agentName": "frontend", "humanTaskId": ")" + h2 + R"("})",
       "✓ Retrieved 0 agent tasks (filtered by humanTaskId: " + h2 + ") (filtered by agentName: frontend)",
       {}},
      {R"({"agentName": "Backend"})", "✓ Retrieved 0 agent tasks (filtered by agentName: Backend)", {}},
      {R"({"agentName": "backend "})", "✓ Retrieved 0 agent tasks (filtered by agentName: backend )", {}},
      {R"({"humanTaskId": "nope"})", "✓ Retrieved 0 agent tasks (filtered by humanTaskId: nope)", {}},
      {R"({"humanTaskId": "", "agentName": 5})", "✓ Retrieved 3 agent tasks", {a1, a2, a3}},
      {R"({"humanTaskId": null, "agentName": ["backend"]})", "✓ Retrieved 3 agent tasks", {a1, a2, a3}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Args);
    auto r = Call(kListAgent, c.Args);
    EXPECT_FALSE(r.IsError);
    // The head is everything before the Tasks marker, so it includes any filter notes.
    EXPECT_EQ(r.Text.substr(0, r.Text.find("\n\nTasks:\n")), c.Head);
    EXPECT_EQ(ListedIds(r.Text), c.Ids);
    // Nothing kept prints null, never [].
    if (c.Ids.empty()) {
      EXPECT_EQ(r.Text, c.Head + "\n\nTasks:\nnull");
    }
  }
}

TEST_F(ListingToolsTest, AgentTaskListingShowsWholeRecordsWithTodoIds) {
  const std::string h = NewHumanTask();
  AgentTask a = NewAgentTask(h, "backend", {"write <it>"});
  auto r = Call(kListAgent, "{}");
  EXPECT_EQ(Normalize(r.Text),
            "✓ Retrieved 1 agent tasks\n\nTasks:\n"
            "[\n"
            "  {\n"
            "    \"id\": \"<UUID>\",\n"
            "    \"humanTaskId\": \"<UUID>\",\n"
            "    \"agentName\": \"backend\",\n"
            "    \"role\": \"role\",\n"
            "    \"todos\": [\n"
            "      {\n"
            "        \"id\": \"<UUID>\",\n"
            "        \"description\": \"write \\u003cit\\u003e\",\n"
            "        \"status\": \"pending\",\n"
            "        \"createdAt\": \"<TIME>\"\n"
            "      }\n"
            "    ],\n"
            "    \"createdAt\": \"<TIME>\",\n"
            "    \"updatedAt\": \"<TIME>\",\n"
            "    \"status\": \"pending\"\n"
            "  }\n"
            "]");
  EXPECT_NE(r.Text.find((*a.Todos)[0].ID), std::string::npos);
}

// Any confirm other than the boolean true is refused, including the key spelled with a capital C.
// No store call is made, and both tasks remain.
TEST_F(ListingToolsTest, ClearingNeedsTheBooleanTrue) {
  const std::string h = NewHumanTask();
  NewAgentTask(h, "a", {"t"});
  for (const char* args : {R"({})", R"({"confirm": false})", R"({"confirm": null})", R"({"confirm": "true"})",
                           R"({"confirm": 1})", R"({"confirm": [true]})", R"({"Confirm": true})"}) {
    SCOPED_TRACE(args);
    EXPECT_TOOL_ERROR(Call(kClear, args), "Confirmation required: set confirm=true to clear all tasks");
  }
  EXPECT_EQ(plan_.calls(), 0);
  EXPECT_EQ(HumanTasks()->size(), 1u);
  EXPECT_EQ(AgentTasks()->size(), 1u);
}

// One agent task is placed under h1 and two under h2, so clearing must report 2 human tasks and 3
// agent tasks deleted. Afterwards both listings are empty, and a second clear reports zero for
// both without an error.
TEST_F(ListingToolsTest, ClearingReportsTheCountsThenTheBoardListsEmpty) {
  const std::string h1 = NewHumanTask();
  const std::string h2 = NewHumanTask();
  for (int i = 0; i < 3; ++i) NewAgentTask(i == 0 ? h1 : h2, "a", {"t"});

  auto r = Call(kClear, R"({"confirm": true})");
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(Normalize(r.Text),
            "✓ Task board cleared successfully\n\n"
            "{\n"
            "  \"humanTasksDeleted\": 2,\n"
            "  \"agentTasksDeleted\": 3,\n"
            "  \"clearedAt\": \"<TIME>\"\n"
            "}");
  EXPECT_TOOL_OK(Call(kListHuman, "{}"), "✓ Retrieved 0 human tasks\n\nTasks:\nnull");
  EXPECT_TOOL_OK(Call(kListAgent, "{}"), "✓ Retrieved 0 agent tasks\n\nTasks:\nnull");

  EXPECT_EQ(Normalize(Call(kClear, R"({"confirm": true})").Text),
            "✓ Task board cleared successfully\n\n"
            "{\n"
            "  \"humanTasksDeleted\": 0,\n"
            "  \"agentTasksDeleted\": 0,\n"
            "  \"clearedAt\": \"<TIME>\"\n"
            "}");
}

}  // namespace
}  // namespace qc::tools_test
