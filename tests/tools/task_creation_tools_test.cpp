/*
 * Tests the two creation tools end to end through tool calls and then reads the stored records
 * back. For each invalid input, they check which argument error wins and that nothing is stored.
 * For valid calls, the answer text is rebuilt from the stored record: AgentHead produces the fixed
 * head, and each case supplies the optional sections that must follow it. The tests also pin which
 * values are stored but never shown, which are replaced, and how odd element types in lists are
 * kept.
 */
#include <string>

#include "tool_test_support.h"

namespace qc::tools_test {
namespace {

using TaskCreationToolsTest = ToolTest;

constexpr const char* kHuman = "coordinator_create_human_task";
constexpr const char* kAgent = "coordinator_create_agent_task";

// The fixed head of an agent-task answer for `task`.
std::string AgentHead(const AgentTask& task) {
  return "✓ Agent task created successfully\n\nTask ID: " + task.ID + "\nAgent: " + task.AgentName +
         "\nRole: " + task.Role + "\nParent Task: " + task.HumanTaskID +
         "\nCreated: " + FormatCreationTime(task.CreatedAt) + "\nStatus: pending\n";
}

// Missing, null, empty, non-string and wrongly cased keys ("Prompt") all fail the same way. A
// missing arguments member fails too.
TEST_F(TaskCreationToolsTest, HumanTaskNeedsANonEmptyStringPrompt) {
  for (const char* args : {R"({})", R"({"prompt": null})", R"({"prompt": ""})", R"({"prompt": 7})",
                           R"({"prompt": ["p"]})", R"({"Prompt": "p"})"}) {
    SCOPED_TRACE(args);
    EXPECT_TOOL_ERROR(Call(kHuman, args), "prompt parameter is required and must be a non-empty string");
  }
  EXPECT_TOOL_ERROR(CallWithoutArguments(kHuman), "prompt parameter is required and must be a non-empty string");
  EXPECT_EQ(plan_.calls(), 0);
  EXPECT_FALSE(HumanTasks().has_value());
}

// A blank prompt is accepted. The prompt is echoed verbatim at the end of the answer: newlines,
// emoji, "<" and "&" are left unescaped.
TEST_F(TaskCreationToolsTest, HumanTaskRestatesTheStoredRecordBlankPromptIncluded) {
  for (const char* prompt : {"   ", "Build the <login> page & tests\nsecond line 🚀"}) {
    SCOPED_TRACE(prompt);
    auto r = CallJson(kHuman, nlohmann::json{{"prompt", prompt}});
    auto stored = tasks_->GetHumanTask(Field(r.Text, "Task ID"));
    ASSERT_TRUE(stored.ok()) << r.Text;
    EXPECT_EQ(stored->Prompt, prompt);
    EXPECT_TOOL_OK(r, "✓ Human task created successfully\n\nTask ID: " + stored->ID + "\nCreated: " +
                          FormatCreationTime(stored->CreatedAt) + "\nStatus: pending\n\nPrompt: " + prompt);
  }
}

TEST_F(TaskCreationToolsTest, AgentTaskChecksArgumentsInOrderAndStoresNothingOnFailure) {
  const std::string h = NewHumanTask();
  const std::string base = R"("humanTaskId": ")" + h + R"(", "agentName": "api-dev", "role": "r")";
  const struct {
    std::string Args;
    std::string Message;
  } kCases[] = {
      {R"({})", "humanTaskId parameter is required and must be a non-empty string"},
      {R"({"humanTaskId": "", "agentName": "", "role": "", "todos": []})",
       "humanTaskId parameter is required and must be a non-empty string"},
      {R"({"humanTaskId": 5, "agentName": "a", "role": "r", "todos": ["t"]})",
       "humanTaskId parameter is required and must be a non-empty string"},
      {R"({"humanTaskId": "h", "role": "r", "todos": ["t"]})",
       "agentName parameter is required and must be a non-empty string"},
      {R"({"humanTaskId": "h", "agentName": "a", "role": null, "todos": ["t"]})",
       "role parameter is required and must be a non-empty string"},
      {"{" + base + "}", "todos parameter is required and must be a non-empty array"},
      {"{" + base + R"(, "todos": null})", "todos parameter is required and must be a non-empty array"},
      {"{" + base + R"(, "todos": "write it"})", "todos parameter is required and must be a non-empty array"},
      {"{" + base + R"(, "todos": {"description": "x"}})", "todos parameter is required and must be a non-empty array"},
      {"{" + base + R"(, "todos": []})", "todos parameter is required and must be a non-empty array"},
      {"{" + base + R"(, "todos": ["a", 5]})", "todos[1] must be a string or an object with description field"},
      {"{" + base + R"(, "todos": [null]})", "todos[0] must be a string or an object with description field"},
      {"{" + base + R"(, "todos": [["a"]]})", "todos[0] must be a string or an object with description field"},
      {"{" + base + R"(, "todos": ["a", "b", true]})", "todos[2] must be a string or an object with description field"},
      {"{" + base + R"(, "todos": [{"description": ""}]})",
       "todos[0].description is required and must be a non-empty string"},
      {"{" + base + R"(, "todos": ["a", {"description": 5}]})",
       "todos[1].description is required and must be a non-empty string"},
      {"{" + base + R"(, "todos": ["a", {"filePath": "f"}]})",
       "todos[1].description is required and must be a non-empty string"},
      // The first bad member decides, whatever follows.
      {"{" + base + R"(, "todos": ["ok", {"description": ""}, 5]})",
       "todos[1].description is required and must be a non-empty string"},
      {"{" + base + R"(, "todos": ["ok", 5, {"description": ""}]})",
       "todos[1] must be a string or an object with description field"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Args);
    EXPECT_TOOL_ERROR(Call(kAgent, c.Args), c.Message);
  }
  EXPECT_TOOL_ERROR(CallWithoutArguments(kAgent), "humanTaskId parameter is required and must be a non-empty string");
  EXPECT_EQ(plan_.calls(), 0);
  EXPECT_FALSE(AgentTasks().has_value());
}

// The parent's existence is checked by the store, and its message comes through with a prefix.
TEST_F(TaskCreationToolsTest, AgentTaskUnderAMissingHumanTaskGivesTheStoresMessage) {
  EXPECT_TOOL_ERROR(Call(kAgent, R"({"humanTaskId": "no-such-task", "agentName": "a", "role": "r", "todos": ["t"]})"),
                    "failed to create agent task: human task with ID no-such-task not found");
  EXPECT_FALSE(AgentTasks().has_value());
}

TEST_F(TaskCreationToolsTest, AgentTaskAnswerMatchesTheWorkedExample) {
  const std::string h = NewHumanTask();
  auto r = CallJson(kAgent, {{"humanTaskId", h},
                             {"agentName", "api-dev"},
                             {"role", "Build the endpoint"},
                             {"contextSummary", "Reuse the existing router."},
                             {"todos", nlohmann::json::array({"Write the handler",
                                                              nlohmann::json{{"description", "Add the test"},
                                                                             {"filePath", "api/routes_test"},
                                                                             {"contextHint", "One case per status code."}}})}});
  auto task = tasks_->GetAgentTask(Field(r.Text, "Task ID"));
  ASSERT_TRUE(task.ok()) << r.Text;
  EXPECT_EQ(task->HumanTaskID, h);
  EXPECT_TOOL_OK(r, AgentHead(*task) +
                        "\nContext Summary: Reuse the existing router.\n"
                        "\nTODOs:\n"
                        "  1. Write the handler\n"
                        "  2. Add the test (File: api/routes_test)\n"
                        "     Hint: One case per status code.\n");
}

TEST_F(TaskCreationToolsTest, AgentTaskOptionalPartsAndTheirSections) {
  const std::string h = NewHumanTask();
  const struct {
    const char* Extra;  // members added to a valid call
    const char* Sections;
    std::vector<std::string> FilesModified;
    std::vector<std::string> QdrantCollections;
  } kCases[] = {
      {R"("todos": [""])", "\nTODOs:\n  1. \n", {}, {}},
      {R"("todos": ["t"], "contextSummary": "", "priorWorkSummary": "phase one done")", "\nTODOs:\n  1. t\n", {}, {}},
      {R"("todos": ["t"], "contextSummary": 12)", "\nTODOs:\n  1. t\n", {}, {}},
      {R"("todos": ["t"], "filesModified": ["a.go", 5, "b.go"])",
       "\nFiles to Modify: [a.go  b.go]\n\nTODOs:\n  1. t\n",
       {"a.go", "", "b.go"},
       {}},
      {R"("todos": ["t"], "filesModified": [5])", "\nFiles to Modify: []\n\nTODOs:\n  1. t\n", {""}, {}},
      {R"("todos": ["t"], "filesModified": "a.go")", "\nTODOs:\n  1. t\n", {}, {}},
      {R"("todos": ["t"], "filesModified": [], "qdrantCollections": ["adr", "api"])",
       "\nSuggested Qdrant Collections: [adr api]\n\nTODOs:\n  1. t\n",
       {},
       {"adr", "api"}},
      {R"("todos": ["t"], "contextSummary": "ctx", "filesModified": ["x"], "qdrantCollections": [null])",
       "\nContext Summary: ctx\n\nFiles to Modify: [x]\n\nSuggested Qdrant Collections: []\n\nTODOs:\n  1. t\n",
       {"x"},
       {""}},
      {R"("todos": [{"description": "d", "filePath": 5, "functionName": "Run", "contextHint": "", "notes": "n", "extra": 1}])",
       "\nTODOs:\n  1. d (Function: Run)\n",
       {},
       {}},
      {R"("todos": [{"description": "d", "filePath": "", "functionName": "F", "contextHint": "h"}, "e"])",
       "\nTODOs:\n  1. d (Function: F)\n     Hint: h\n  2. e\n",
       {},
       {}},
      {R"("todos": [{"description": "d", "filePath": "p", "functionName": "F"}])",
       "\nTODOs:\n  1. d (File: p) (Function: F)\n",
       {},
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Extra);
    const std::string args =
        R"({"humanTaskId": ")" + h + R"(", "agentName": "a", "role": "r", )" + c.Extra + "}";
    auto r = Call(kAgent, args);
    auto task = tasks_->GetAgentTask(Field(r.Text, "Task ID"));
    ASSERT_TRUE(task.ok()) << r.Text;
    EXPECT_TOOL_OK(r, AgentHead(*task) + c.Sections);
    EXPECT_EQ(task->FilesModified, c.FilesModified);
    EXPECT_EQ(task->QdrantCollections, c.QdrantCollections);
  }
}

TEST_F(TaskCreationToolsTest, AgentTaskStoresEveryTodoFieldAndTheSummaries) {
  const std::string h = NewHumanTask();
  auto r = Call(kAgent, R"({"humanTaskId": ")" + h + R"(", "agentName": "a", "role": "r",
      "contextSummary": "c", "priorWorkSummary": "phase-one-done",
      "todos": ["legacy", {"description": "d", "filePath": "f", "functionName": "fn", "contextHint": "h",
                           "notes": "todo-notes", "status": "completed", "id": "mine"}]})");
  auto task = tasks_->GetAgentTask(Field(r.Text, "Task ID"));
  ASSERT_TRUE(task.ok()) << r.Text;
  EXPECT_EQ(task->ContextSummary, "c");
  EXPECT_EQ(task->PriorWorkSummary, "phase-one-done");
  EXPECT_EQ(r.Text.find("phase-one-done"), std::string::npos) << "prior work is never shown";
  EXPECT_EQ(r.Text.find("todo-notes"), std::string::npos) << "TODO notes are never shown";
  ASSERT_TRUE(task->Todos.has_value());
  ASSERT_EQ(task->Todos->size(), 2u);
  const TodoItem& legacy = (*task->Todos)[0];
  EXPECT_EQ(legacy.Description, "legacy");
  EXPECT_EQ(legacy.FilePath, "");
  const TodoItem& item = (*task->Todos)[1];
  EXPECT_EQ(item.Description, "d");
  EXPECT_EQ(item.FilePath, "f");
  EXPECT_EQ(item.FunctionName, "fn");
  EXPECT_EQ(item.ContextHint, "h");
  EXPECT_EQ(item.Notes, "todo-notes");
  EXPECT_EQ(item.Status, "pending");
  EXPECT_NE(item.ID, "mine");
}

// The numbers are not padded: item 9 reads "  9." and item 10 reads "  10.".
TEST_F(TaskCreationToolsTest, TenTodosAreNumberedWithoutPadding) {
  const std::string h = NewHumanTask();
  nlohmann::json todos = nlohmann::json::array();
  std::string lines;
  for (int i = 1; i <= 10; ++i) {
    todos.push_back("step " + std::to_string(i));
    lines += "  " + std::to_string(i) + ". step " + std::to_string(i) + "\n";
  }
  auto r = CallJson(kAgent, {{"humanTaskId", h}, {"agentName", "a"}, {"role", "r"}, {"todos", todos}});
  auto task = tasks_->GetAgentTask(Field(r.Text, "Task ID"));
  ASSERT_TRUE(task.ok()) << r.Text;
  EXPECT_TOOL_OK(r, AgentHead(*task) + "\nTODOs:\n" + lines);
  EXPECT_NE(r.Text.find("\n  10. step 10\n"), std::string::npos);
}

}  // namespace
}  // namespace qc::tools_test
