#include <string>

#include "tool_test_support.h"

namespace qc::tools_test {
namespace {

constexpr const char* kAddTask = "coordinator_add_task_prompt_notes";
constexpr const char* kUpdateTask = "coordinator_update_task_prompt_notes";
constexpr const char* kClearTask = "coordinator_clear_task_prompt_notes";
constexpr const char* kAddTodo = "coordinator_add_todo_prompt_notes";
constexpr const char* kUpdateTodo = "coordinator_update_todo_prompt_notes";
constexpr const char* kClearTodo = "coordinator_clear_todo_prompt_notes";

// Expected messages for a missing or invalid required key; each uses the same wording built from
// the key name.
constexpr const char* kNeedTask = "agentTaskId parameter is required and must be a non-empty string";
constexpr const char* kNeedTodo = "todoId parameter is required and must be a non-empty string";
constexpr const char* kNeedNotes = "promptNotes parameter is required and must be a non-empty string";

class PromptNotesToolsTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    human_ = NewHumanTask();
    agent_ = NewAgentTask(human_, "backend", {"first", "second"});
    other_ = NewAgentTask(human_, "frontend", {"elsewhere"});
  }
  // Replaces $H, $A, $T0, $T1 and $OT (an item of the other task).
  std::string Fill(std::string text) const {
    const std::pair<std::string, std::string> kVars[] = {
        {"$H", human_}, {"$A", agent_.ID}, {"$T0", (*agent_.Todos)[0].ID}, {"$T1", (*agent_.Todos)[1].ID},
        {"$OT", (*other_.Todos)[0].ID}};
    for (const auto& [from, to] : kVars) {
      // Every occurrence of each placeholder is replaced, with a fresh scan from the start after
      // each replacement.
      for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    }
    return text;
  }
  // Reads the agent task back from the store rather than relying on a tool's reply. On a failed
  // read it records a non-fatal failure and returns an empty task.
  AgentTask Stored() {
    auto t = tasks_->GetAgentTask(agent_.ID);
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : AgentTask{};
  }

  std::string human_;
  AgentTask agent_;
  AgentTask other_;
};

TEST_F(PromptNotesToolsTest, ArgumentsAreCheckedInOrderBeforeTheStore) {
  // 5001 is one past the bound; exactly 5000 passes in the last test.
  const std::string tooLong(5001, 'a');
  const struct {
    const char* Tool;
    std::string Args;
    std::string Message;
  } kCases[] = {
      {kAddTask, R"({})", kNeedTask},
      {kAddTask, R"({"agentTaskId": "", "promptNotes": ""})", kNeedTask},
      {kAddTask, R"({"agentTaskId": 5, "promptNotes": "n"})", kNeedTask},
      {kAddTask, R"({"agentTaskId": "$A"})", kNeedNotes},
      {kAddTask, R"({"agentTaskId": "$A", "promptNotes": ""})", kNeedNotes},
      {kAddTask, R"({"agentTaskId": "$A", "promptNotes": 7})", kNeedNotes},
      {kUpdateTask, R"({"promptNotes": "n"})", kNeedTask},
      {kUpdateTask, R"({"agentTaskId": "$A", "promptNotes": null})", kNeedNotes},
      {kClearTask, R"({"todoId": "$T0", "promptNotes": "n"})", kNeedTask},
      {kAddTodo, R"({})", kNeedTask},
      {kAddTodo, R"({"agentTaskId": "", "todoId": "", "promptNotes": ""})", kNeedTask},
      {kAddTodo, R"({"agentTaskId": "$A", "promptNotes": "n"})", kNeedTodo},
      {kAddTodo, R"({"agentTaskId": "$A", "todoId": "", "promptNotes": ""})", kNeedTodo},
      {kAddTodo, R"({"agentTaskId": "$A", "todoId": "$T0"})", kNeedNotes},
      {kUpdateTodo, R"({"agentTaskId": "$A", "todoId": ["$T0"], "promptNotes": "n"})", kNeedTodo},
      {kUpdateTodo, R"({"agentTaskId": "$A", "todoId": "$T0", "promptNotes": false})", kNeedNotes},
      {kClearTodo, R"({"agentTaskId": "$A"})", kNeedTodo},
      {kClearTodo, R"({"todoId": "$T0"})", kNeedTask},
      // The length bound is checked before the store, so even an unknown
      // task gets the validation message.
      {kAddTask, R"({"agentTaskId": "nope", "promptNotes": ")" + tooLong + R"("})",
       "Validation error: prompt notes exceed maximum length of 5000 characters"},
      {kUpdateTask, R"({"agentTaskId": "$A", "promptNotes": ")" + tooLong + R"("})",
       "Validation error: prompt notes exceed maximum length of 5000 characters"},
      {kAddTodo, R"({"agentTaskId": "$A", "todoId": "nope", "promptNotes": ")" + tooLong + R"("})",
       "Validation error: prompt notes exceed maximum length of 5000 characters"},
      {kUpdateTodo, R"({"agentTaskId": "$A", "todoId": "$T0", "promptNotes": ")" + tooLong + R"("})",
       "Validation error: prompt notes exceed maximum length of 5000 characters"},
  };
  for (const auto& c : kCases) {
    // The trace keeps the first 120 characters of the arguments, so the long-notes rows stay
    // readable.
    SCOPED_TRACE(std::string(c.Tool) + " " + c.Args.substr(0, 120));
    EXPECT_TOOL_ERROR(Call(c.Tool, Fill(c.Args)), c.Message);
  }
  // After every rejected call, no store call was made, and the stored task still has no notes and
  // no notes timestamps.
  EXPECT_EQ(plan_.calls(), 0);
  const AgentTask stored = Stored();
  EXPECT_EQ(stored.HumanPromptNotes, "");
  EXPECT_FALSE(stored.HumanPromptNotesUpdatedAt.has_value());
  EXPECT_FALSE((*stored.Todos)[0].HumanPromptNotesUpdatedAt.has_value());
}

TEST_F(PromptNotesToolsTest, EachToolConfirmsWithItsOwnText) {
  const struct {
    const char* Tool;
    const char* Args;
    const char* Text;
  } kCases[] = {
      {kAddTask, R"({"agentTaskId": "$A", "promptNotes": "Prefer **small** commits"})",
       "✓ Added prompt notes to task $A"},
      {kUpdateTask, R"({"agentTaskId": "$A", "promptNotes": "   "})", "✓ Updated prompt notes for task $A"},
      {kClearTask, R"({"agentTaskId": "$A"})", "✓ Cleared prompt notes from task $A"},
      {kAddTodo, R"({"agentTaskId": "$A", "todoId": "$T0", "promptNotes": "n"})",
       "✓ Added prompt notes to TODO $T0 in task $A"},
      {kUpdateTodo, R"({"agentTaskId": "$A", "todoId": "$T0", "promptNotes": "m"})",
       "✓ Updated prompt notes for TODO $T0 in task $A"},
      {kClearTodo, R"({"agentTaskId": "$A", "todoId": "$T0"})", "✓ Cleared prompt notes from TODO $T0 in task $A"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Tool);
    EXPECT_TOOL_OK(Call(c.Tool, Fill(c.Args)), Fill(c.Text));
  }
}

TEST_F(PromptNotesToolsTest, AHumanTaskOrAStrangersItemIsReportedBehindTheToolsPrefix) {
  const struct {
    const char* Tool;
    const char* Args;
    const char* Message;
  } kCases[] = {
      {kAddTask, R"({"agentTaskId": "$H", "promptNotes": "n"})",
       "Failed to add prompt notes: agent task with ID $H not found"},
      {kUpdateTask, R"({"agentTaskId": "$H", "promptNotes": "n"})",
       "Failed to update prompt notes: agent task with ID $H not found"},
      {kClearTask, R"({"agentTaskId": "$H"})", "Failed to clear prompt notes: agent task with ID $H not found"},
      {kAddTodo, R"({"agentTaskId": "$H", "todoId": "$T0", "promptNotes": "n"})",
       "Failed to add TODO prompt notes: agent task with ID $H not found"},
      {kUpdateTodo, R"({"agentTaskId": "$H", "todoId": "$T0", "promptNotes": "n"})",
       "Failed to update TODO prompt notes: agent task with ID $H not found"},
      {kClearTodo, R"({"agentTaskId": "$H", "todoId": "$T0"})",
       "Failed to clear TODO prompt notes: agent task with ID $H not found"},
      {kAddTodo, R"({"agentTaskId": "$A", "todoId": "$OT", "promptNotes": "n"})",
       "Failed to add TODO prompt notes: todo item with ID $OT not found in agent task $A"},
      {kUpdateTodo, R"({"agentTaskId": "$A", "todoId": "$OT", "promptNotes": "n"})",
       "Failed to update TODO prompt notes: todo item with ID $OT not found in agent task $A"},
      {kClearTodo, R"({"agentTaskId": "$A", "todoId": "$OT"})",
       "Failed to clear TODO prompt notes: todo item with ID $OT not found in agent task $A"},
  };
  // The task is read once before the loop; UpdatedAt staying the same afterwards shows that no
  // failed call touched it.
  const AgentTask before = Stored();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Tool);
    EXPECT_TOOL_ERROR(Call(c.Tool, Fill(c.Args)), Fill(c.Message));
  }
  EXPECT_EQ(Stored().UpdatedAt, before.UpdatedAt);
}

TEST_F(PromptNotesToolsTest, TheStoreReceivesTheCleanedNotes) {
  ASSERT_FALSE(Call(kAddTask, Fill(R"({"agentTaskId": "$A",
      "promptNotes": "it's <b>bold</b> <script>alert(1)</script>\r\n> quoted"})")).IsError);
  EXPECT_EQ(Stored().HumanPromptNotes, "it&#39;s <b>bold</b> \n&gt; quoted");

  ASSERT_FALSE(Call(kAddTodo, Fill(R"({"agentTaskId": "$A", "todoId": "$T1",
      "promptNotes": "<i class=\"x\" onclick=\"y()\">careful</i>"})")).IsError);
  const AgentTask stored = Stored();
  EXPECT_EQ((*stored.Todos)[1].HumanPromptNotes, "<i>careful</i>");
  EXPECT_EQ((*stored.Todos)[0].HumanPromptNotes, "") << "other items keep their notes";
}

// Notes made only of a script element clean down to the empty string. The call still confirms, and
// both the added and the updated time are set.
TEST_F(PromptNotesToolsTest, NotesThatCleanToNothingAreStoredEmpty) {
  EXPECT_TOOL_OK(Call(kAddTask, Fill(R"({"agentTaskId": "$A", "promptNotes": "<script>alert(1)</script>"})")),
                 Fill("✓ Added prompt notes to task $A"));
  const AgentTask stored = Stored();
  EXPECT_EQ(stored.HumanPromptNotes, "");
  EXPECT_TRUE(stored.HumanPromptNotesAddedAt.has_value());
  EXPECT_TRUE(stored.HumanPromptNotesUpdatedAt.has_value());
}

// An update on a task or item that had no notes stores the new notes and sets only the updated
// time; the added time stays empty for both.
TEST_F(PromptNotesToolsTest, UpdatingWithoutEarlierNotesSetsNoAddedTime) {
  EXPECT_TOOL_OK(Call(kUpdateTask, Fill(R"({"agentTaskId": "$A", "promptNotes": "late"})")),
                 Fill("✓ Updated prompt notes for task $A"));
  EXPECT_TOOL_OK(Call(kUpdateTodo, Fill(R"({"agentTaskId": "$A", "todoId": "$T0", "promptNotes": "later"})")),
                 Fill("✓ Updated prompt notes for TODO $T0 in task $A"));
  const AgentTask stored = Stored();
  EXPECT_EQ(stored.HumanPromptNotes, "late");
  EXPECT_FALSE(stored.HumanPromptNotesAddedAt.has_value());
  EXPECT_TRUE(stored.HumanPromptNotesUpdatedAt.has_value());
  const TodoItem& item = (*stored.Todos)[0];
  EXPECT_EQ(item.HumanPromptNotes, "later");
  EXPECT_FALSE(item.HumanPromptNotesAddedAt.has_value());
  EXPECT_TRUE(item.HumanPromptNotesUpdatedAt.has_value());
}

// Clear ignores promptNotes entirely: neither a 6000-character string over the bound nor a number
// is rejected. Afterwards the notes, and the timestamps checked here, are empty again.
TEST_F(PromptNotesToolsTest, ClearingDisregardsAStrayPromptNotesArgument) {
  ASSERT_FALSE(Call(kAddTask, Fill(R"({"agentTaskId": "$A", "promptNotes": "keep?"})")).IsError);
  ASSERT_FALSE(Call(kAddTodo, Fill(R"({"agentTaskId": "$A", "todoId": "$T0", "promptNotes": "keep?"})")).IsError);
  const std::string tooLong(6000, 'x');
  EXPECT_TOOL_OK(Call(kClearTask, Fill(R"({"agentTaskId": "$A", "promptNotes": ")" + tooLong + R"("})")),
                 Fill("✓ Cleared prompt notes from task $A"));
  EXPECT_TOOL_OK(Call(kClearTodo, Fill(R"({"agentTaskId": "$A", "todoId": "$T0", "promptNotes": 5})")),
                 Fill("✓ Cleared prompt notes from TODO $T0 in task $A"));
  const AgentTask stored = Stored();
  EXPECT_EQ(stored.HumanPromptNotes, "");
  EXPECT_FALSE(stored.HumanPromptNotesAddedAt.has_value());
  EXPECT_EQ((*stored.Todos)[0].HumanPromptNotes, "");
  EXPECT_FALSE((*stored.Todos)[0].HumanPromptNotesUpdatedAt.has_value());
  // Clearing what is already clear still confirms.
  EXPECT_TOOL_OK(Call(kClearTask, Fill(R"({"agentTaskId": "$A"})")), Fill("✓ Cleared prompt notes from task $A"));
}

// The bound counts characters, not bytes: 5000 copies of é take 10000 bytes in UTF-8, yet they
// pass and are stored unchanged. CallJson builds the arguments as JSON values, so the long string
// needs no hand quoting.
TEST_F(PromptNotesToolsTest, ExactlyFiveThousandCharactersPass) {
  std::string notes;
  for (int i = 0; i < 5000; ++i) notes += "é";
  EXPECT_TOOL_OK(CallJson(kAddTask, {{"agentTaskId", agent_.ID}, {"promptNotes", notes}}),
                 "✓ Added prompt notes to task " + agent_.ID);
  EXPECT_EQ(Stored().HumanPromptNotes, notes);
}

}  // namespace
}  // namespace qc::tools_test
