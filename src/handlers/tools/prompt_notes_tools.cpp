// Human guidance notes on an agent task or on one of its TODO items. The
// notes are bounded and cleaned before the store sees them
// (prompt_notes_change.h); the store writes what it is given.

#include <string>

#include "handlers/tools/tool_definitions.h"
#include "handlers/tools/prompt_notes_change.h"
#include "handlers/tools/tool_handler.h"

namespace qc {
namespace {

using tool_schema::Definition;
using tool_schema::Effect;
using tool_schema::ObjectSchema;
using tool_schema::Property;

nlohmann::json AgentTaskIdProperty() { return Property("string", "Agent task UUID"); }
nlohmann::json TodoIdProperty() { return Property("string", "TODO item UUID"); }
nlohmann::json PromptNotesProperty() { return Property("string", "Human guidance notes, markdown supported"); }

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
  NotesAction Action;
  // Builds the success text from the agent task id and the TODO id.
  std::string (*Success)(const std::string& agentTaskId, const std::string& todoId);
};

mcp::ToolResult ServeNotes(const NotesTool& tool, const Arguments& args, TaskStorage& store) {
  Result<std::string> agentTaskId = RequiredString(args, "agentTaskId");
  if (!agentTaskId.ok()) return createErrorResult(agentTaskId.error().message());
  std::string todoId;
  if (tool.TakesTodo) {
    Result<std::string> id = RequiredString(args, "todoId");
    if (!id.ok()) return createErrorResult(id.error().message());
    todoId = std::move(*id);
  }
  std::string raw;
  if (tool.Action != NotesAction::kClear) {
    Result<std::string> notes = RequiredString(args, "promptNotes");
    if (!notes.ok()) return createErrorResult(notes.error().message());
    raw = std::move(*notes);
  }
  Result<std::string> changed = ChangePromptNotes(store, tool.Action, *agentTaskId, todoId, raw);
  if (!changed.ok()) return createErrorResult(changed.error().message());
  return mcp::ToolResult{tool.Success(*agentTaskId, todoId)};
}

constexpr NotesTool kAddTaskNotes{false, NotesAction::kAdd, [](const std::string& task, const std::string&) {
                                    return "✓ Added prompt notes to task " + task;
                                  }};
constexpr NotesTool kUpdateTaskNotes{false, NotesAction::kUpdate, [](const std::string& task, const std::string&) {
                                       return "✓ Updated prompt notes for task " + task;
                                     }};
constexpr NotesTool kClearTaskNotes{false, NotesAction::kClear, [](const std::string& task, const std::string&) {
                                      return "✓ Cleared prompt notes from task " + task;
                                    }};
constexpr NotesTool kAddTodoNotes{true, NotesAction::kAdd, [](const std::string& task, const std::string& todo) {
                                    return "✓ Added prompt notes to TODO " + todo + " in task " + task;
                                  }};
constexpr NotesTool kUpdateTodoNotes{true, NotesAction::kUpdate, [](const std::string& task, const std::string& todo) {
                                       return "✓ Updated prompt notes for TODO " + todo + " in task " + task;
                                     }};
constexpr NotesTool kClearTodoNotes{true, NotesAction::kClear, [](const std::string& task, const std::string& todo) {
                                      return "✓ Cleared prompt notes from TODO " + todo + " in task " + task;
                                    }};

const mcp::ToolDefinition& AddTaskPromptNotesDefinition() {
  static const mcp::ToolDefinition kDefinition = TaskNotesDefinition(
      "coordinator_add_task_prompt_notes", "Add human guidance notes to an agent task", true,
      "Add task prompt notes", Effect::kSets);
  return kDefinition;
}

const mcp::ToolDefinition& UpdateTaskPromptNotesDefinition() {
  static const mcp::ToolDefinition kDefinition = TaskNotesDefinition(
      "coordinator_update_task_prompt_notes", "Update existing human guidance notes on an agent task", true,
      "Replace task prompt notes", Effect::kOverwrites);
  return kDefinition;
}

const mcp::ToolDefinition& ClearTaskPromptNotesDefinition() {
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

std::span<const ToolHandler::Tool> PromptNotesTools() { return kPromptNotesTools; }

Status ToolHandler::registerAddTaskPromptNotes(mcp::Server& server) { return Register(server, kAddTaskPromptNotes); }

Status ToolHandler::registerUpdateTaskPromptNotes(mcp::Server& server) {
  return Register(server, kUpdateTaskPromptNotes);
}

Status ToolHandler::registerClearTaskPromptNotes(mcp::Server& server) {
  return Register(server, kClearTaskPromptNotes);
}

Status ToolHandler::registerAddTodoPromptNotes(mcp::Server& server) { return Register(server, kAddTodoPromptNotes); }

Status ToolHandler::registerUpdateTodoPromptNotes(mcp::Server& server) {
  return Register(server, kUpdateTodoPromptNotes);
}

Status ToolHandler::registerClearTodoPromptNotes(mcp::Server& server) {
  return Register(server, kClearTodoPromptNotes);
}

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
