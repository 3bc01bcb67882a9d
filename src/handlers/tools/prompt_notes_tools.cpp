// Human guidance notes on an agent task or on one of its TODO items. The
// notes are bounded and cleaned before the store sees them
// (storage/validation/prompt_notes.h); the store writes what it is given.

#include <string>
#include <string_view>
#include <vector>

#include "handlers/tools/tool_definitions.h"
#include "handlers/tools/tool_handler.h"
#include "storage/validation/prompt_notes.h"

namespace qc {
namespace {

using tool_schema::Definition;
using tool_schema::Effect;
using tool_schema::ObjectSchema;
using tool_schema::Property;
using task_rules::NotesChange;

nlohmann::json AgentTaskIdProperty() { return Property("string", "Agent task UUID"); }
nlohmann::json TodoIdProperty() { return Property("string", "TODO item UUID"); }
nlohmann::json PromptNotesProperty() { return Property("string", "Human guidance notes, markdown supported"); }

// Builds the schema of a tool aimed at the agent task alone; `withNotes` is true for add and
// update, which also require promptNotes, and false for clear, whose schema holds agentTaskId
// only.
mcp::ToolDefinition TaskNotesDefinition(const char* name, const char* description, bool withNotes, const char* title,
                                        Effect effect) {
  if (withNotes) {
    return Definition(name, description,
                      ObjectSchema({{"agentTaskId", AgentTaskIdProperty()}, {"promptNotes", PromptNotesProperty()}},
                                   {"agentTaskId", "promptNotes"}),
                      title, effect);
  }
  return Definition(name, description, ObjectSchema({{"agentTaskId", AgentTaskIdProperty()}}, {"agentTaskId"}),
                    title, effect);
}

mcp::ToolDefinition TodoNotesDefinition(const char* name, const char* description, bool withNotes, const char* title,
                                        Effect effect) {
  if (withNotes) {
    return Definition(name, description,
                      ObjectSchema(
                          {
                              {"agentTaskId", AgentTaskIdProperty()},
                              {"todoId", TodoIdProperty()},
                              {"promptNotes", PromptNotesProperty()},
                          },
                          {"agentTaskId", "todoId", "promptNotes"}),
                      title, effect);
  }
  return Definition(
      name, description,
      ObjectSchema({{"agentTaskId", AgentTaskIdProperty()}, {"todoId", TodoIdProperty()}}, {"agentTaskId", "todoId"}),
      title, effect);
}

// What varies between the six tools; the order of checks does not, and the
// change itself (bound, cleaning, store call, failure wording) is the one
// the board makes too.
struct NotesTool {
  bool TakesTodo;
  // Chooses the store action and whether promptNotes is read: every action except clear requires
  // it.
  NotesChange Action;
  // Builds the success text from the agent task id and the TODO id.
  std::string (*Success)(const std::string& agentTaskId, const std::string& todoId);
};

// Checks the arguments, hands the change to ChangePromptNotes, and answers with its error or with
// the tool's own success text; the cleaned text that ChangePromptNotes returns is never shown to
// the caller.
mcp::ToolResult ServeNotes(const NotesTool& tool, const Arguments& args, TaskStorage& store) {
  // The keys this tool requires, in the order they are checked.
  std::vector<std::string_view> keys{"agentTaskId"};
  if (tool.TakesTodo) keys.push_back("todoId");
  if (tool.Action != NotesChange::kClear) keys.push_back("promptNotes");
  // The values come back in the order of `keys`, and the indexing below depends on that order.
  Result<std::vector<std::string>> required = RequiredStrings(args, keys);
  if (!required.ok()) return createErrorResult(required.error());
  const std::string& agentTaskId = (*required)[0];
  const std::string todoId = tool.TakesTodo ? (*required)[1] : std::string();
  const std::string raw = tool.Action != NotesChange::kClear ? required->back() : std::string();
  Result<std::string> changed = ChangePromptNotes(store, tool.Action, agentTaskId, todoId, raw);
  // The error already carries the tools' wording (a validation message or the action's failure
  // prefix), so it is passed on without wrapping.
  if (!changed.ok()) return createErrorResult(changed.error());
  return mcp::ToolResult{tool.Success(agentTaskId, todoId)};
}

constexpr NotesTool kAddTaskNotes{false, NotesChange::kAdd, [](const std::string& task, const std::string&) {
                                    return "✓ Added prompt notes to task " + task;
                                  }};
constexpr NotesTool kUpdateTaskNotes{false, NotesChange::kUpdate, [](const std::string& task, const std::string&) {
                                       return "✓ Updated prompt notes for task " + task;
                                     }};
constexpr NotesTool kClearTaskNotes{false, NotesChange::kClear, [](const std::string& task, const std::string&) {
                                      return "✓ Cleared prompt notes from task " + task;
                                    }};
constexpr NotesTool kAddTodoNotes{true, NotesChange::kAdd, [](const std::string& task, const std::string& todo) {
                                    return "✓ Added prompt notes to TODO " + todo + " in task " + task;
                                  }};
constexpr NotesTool kUpdateTodoNotes{true, NotesChange::kUpdate, [](const std::string& task, const std::string& todo) {
                                       return "✓ Updated prompt notes for TODO " + todo + " in task " + task;
                                     }};
constexpr NotesTool kClearTodoNotes{true, NotesChange::kClear, [](const std::string& task, const std::string& todo) {
                                      return "✓ Cleared prompt notes from TODO " + todo + " in task " + task;
                                    }};

// Each definition is a function-local static, built on its first call and shared after. Add is
// kSets, which Annotations turns into an idempotent, non-destructive hint.
const mcp::ToolDefinition& AddTaskPromptNotesDefinition() {
  static const mcp::ToolDefinition kDefinition = TaskNotesDefinition(
      "coordinator_add_task_prompt_notes", "Add human guidance notes to an agent task", true,
      "Add task prompt notes", Effect::kSets);
  return kDefinition;
}

const mcp::ToolDefinition& UpdateTaskPromptNotesDefinition() {
  // Update and clear are kOverwrites, which the annotations mark as destructive and idempotent,
  // since they replace or remove the notes already there.
  static const mcp::ToolDefinition kDefinition = TaskNotesDefinition(
      "coordinator_update_task_prompt_notes", "Update existing human guidance notes on an agent task", true,
      "Replace task prompt notes", Effect::kOverwrites);
  return kDefinition;
}

const mcp::ToolDefinition& ClearTaskPromptNotesDefinition() {
  // Passes false for withNotes, so the clear schema asks for agentTaskId only.
  static const mcp::ToolDefinition kDefinition = TaskNotesDefinition(
      "coordinator_clear_task_prompt_notes", "Clear/remove human guidance notes from an agent task", false,
      "Clear task prompt notes", Effect::kOverwrites);
  return kDefinition;
}

const mcp::ToolDefinition& AddTodoPromptNotesDefinition() {
  static const mcp::ToolDefinition kDefinition = TodoNotesDefinition(
      "coordinator_add_todo_prompt_notes", "Add human guidance notes to a specific TODO item", true,
      "Add TODO prompt notes", Effect::kSets);
  return kDefinition;
}

const mcp::ToolDefinition& UpdateTodoPromptNotesDefinition() {
  static const mcp::ToolDefinition kDefinition = TodoNotesDefinition(
      "coordinator_update_todo_prompt_notes", "Update existing human guidance notes on a TODO item", true,
      "Replace TODO prompt notes", Effect::kOverwrites);
  return kDefinition;
}

const mcp::ToolDefinition& ClearTodoPromptNotesDefinition() {
  static const mcp::ToolDefinition kDefinition = TodoNotesDefinition(
      "coordinator_clear_todo_prompt_notes", "Clear/remove human guidance notes from a TODO item", false,
      "Clear TODO prompt notes", Effect::kOverwrites);
  return kDefinition;
}

// The third member is TakesArguments; all six entries set it, since each tool needs at least
// agentTaskId from the decoded arguments.
constexpr ToolHandler::Tool kAddTaskPromptNotes{
    &AddTaskPromptNotesDefinition, &ToolHandler::handleAddTaskPromptNotes, true};
constexpr ToolHandler::Tool kUpdateTaskPromptNotes{
    &UpdateTaskPromptNotesDefinition, &ToolHandler::handleUpdateTaskPromptNotes, true};
constexpr ToolHandler::Tool kClearTaskPromptNotes{
    &ClearTaskPromptNotesDefinition, &ToolHandler::handleClearTaskPromptNotes, true};
constexpr ToolHandler::Tool kAddTodoPromptNotes{
    &AddTodoPromptNotesDefinition, &ToolHandler::handleAddTodoPromptNotes, true};
constexpr ToolHandler::Tool kUpdateTodoPromptNotes{
    &UpdateTodoPromptNotesDefinition, &ToolHandler::handleUpdateTodoPromptNotes, true};
constexpr ToolHandler::Tool kClearTodoPromptNotes{
    &ClearTodoPromptNotesDefinition, &ToolHandler::handleClearTodoPromptNotes, true};

// This file's tools in registration order.
constexpr ToolHandler::Tool kPromptNotesTools[] = {
    kAddTaskPromptNotes,
    kUpdateTaskPromptNotes,
    kClearTaskPromptNotes,
    kAddTodoPromptNotes,
    kUpdateTodoPromptNotes,
    kClearTodoPromptNotes,
};

}  // namespace

// The span views a static array, so it stays valid for the whole run; AllTools copies its entries
// in this order.
std::span<const ToolHandler::Tool> PromptNotesTools() { return kPromptNotesTools; }

// Each handle method only picks its NotesTool entry and passes the handler's task store, so the
// six tools differ only in the entries above.
mcp::ToolResult ToolHandler::handleAddTaskPromptNotes(const Arguments& args) const {
  return ServeNotes(kAddTaskNotes, args, taskStorage_);
}

mcp::ToolResult ToolHandler::handleUpdateTaskPromptNotes(const Arguments& args) const {
  return ServeNotes(kUpdateTaskNotes, args, taskStorage_);
}

mcp::ToolResult ToolHandler::handleClearTaskPromptNotes(const Arguments& args) const {
  return ServeNotes(kClearTaskNotes, args, taskStorage_);
}

mcp::ToolResult ToolHandler::handleAddTodoPromptNotes(const Arguments& args) const {
  return ServeNotes(kAddTodoNotes, args, taskStorage_);
}

mcp::ToolResult ToolHandler::handleUpdateTodoPromptNotes(const Arguments& args) const {
  return ServeNotes(kUpdateTodoNotes, args, taskStorage_);
}

mcp::ToolResult ToolHandler::handleClearTodoPromptNotes(const Arguments& args) const {
  return ServeNotes(kClearTodoNotes, args, taskStorage_);
}

}  // namespace qc
