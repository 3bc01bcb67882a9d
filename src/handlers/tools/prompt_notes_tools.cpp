// Human guidance notes on an agent task or on one of its TODO items. The
// tools bound and clean the notes before the store sees them; the store
// writes what it is given.

#include <functional>
#include <string>

#include "handlers/tools/tool_definitions.h"
#include "handlers/tools/tool_handler.h"
#include "storage/validation/prompt_notes.h"

namespace qc {
namespace {

using tool_schema::Definition;
using tool_schema::ObjectSchema;
using tool_schema::Property;

nlohmann::json AgentTaskIdProperty() { return Property("string", "Agent task UUID"); }
nlohmann::json TodoIdProperty() { return Property("string", "TODO item UUID"); }
nlohmann::json PromptNotesProperty() { return Property("string", "Human guidance notes, markdown supported"); }

mcp::ToolDefinition TaskNotesDefinition(const char* name, const char* description, bool withNotes) {
  if (withNotes) {
    return Definition(name, description,
                      ObjectSchema({{"agentTaskId", AgentTaskIdProperty()}, {"promptNotes", PromptNotesProperty()}},
                                   {"agentTaskId", "promptNotes"}));
  }
  return Definition(name, description, ObjectSchema({{"agentTaskId", AgentTaskIdProperty()}}, {"agentTaskId"}));
}

mcp::ToolDefinition TodoNotesDefinition(const char* name, const char* description, bool withNotes) {
  if (withNotes) {
    return Definition(name, description,
                      ObjectSchema(
                          {
                              {"agentTaskId", AgentTaskIdProperty()},
                              {"todoId", TodoIdProperty()},
                              {"promptNotes", PromptNotesProperty()},
                          },
                          {"agentTaskId", "todoId", "promptNotes"}));
  }
  return Definition(
      name, description,
      ObjectSchema({{"agentTaskId", AgentTaskIdProperty()}, {"todoId", TodoIdProperty()}}, {"agentTaskId", "todoId"}));
}

// What varies between the six tools; the order of checks does not.
struct NotesTool {
  bool takesTodo;
  bool takesNotes;
  const char* failurePrefix;  // "Failed to ...: " + the store's message
  // Builds the success text from the agent task id and the TODO id.
  std::string (*success)(const std::string& agentTaskId, const std::string& todoId);
};

struct NotesRequest {
  std::string agentTaskId;
  std::string todoId;  // empty for the task tools
  std::string notes;   // cleaned; empty for the clear tools
};

mcp::ToolResult ServeNotes(const NotesTool& tool, const Arguments& args,
                           const std::function<Status(const NotesRequest&)>& store) {
  NotesRequest request;
  Result<std::string> agentTaskId = RequiredString(args, "agentTaskId");
  if (!agentTaskId.ok()) return createErrorResult(agentTaskId.error().message());
  request.agentTaskId = std::move(*agentTaskId);
  if (tool.takesTodo) {
    Result<std::string> todoId = RequiredString(args, "todoId");
    if (!todoId.ok()) return createErrorResult(todoId.error().message());
    request.todoId = std::move(*todoId);
  }
  if (tool.takesNotes) {
    Result<std::string> raw = RequiredString(args, "promptNotes");
    if (!raw.ok()) return createErrorResult(raw.error().message());
    // Cleaning may leave nothing; the empty text still goes to the store.
    Result<std::string> cleaned = ValidatePromptNotes(*raw);
    if (!cleaned.ok()) return createErrorResult("Validation error: " + cleaned.error().message());
    request.notes = std::move(*cleaned);
  }
  Status stored = store(request);
  if (!stored.ok()) return createErrorResult(std::string(tool.failurePrefix) + stored.error().message());
  return mcp::ToolResult{tool.success(request.agentTaskId, request.todoId)};
}

constexpr NotesTool kAddTaskNotes{false, true, "Failed to add prompt notes: ",
                                  [](const std::string& task, const std::string&) {
                                    return "✓ Added prompt notes to task " + task;
                                  }};
constexpr NotesTool kUpdateTaskNotes{false, true, "Failed to update prompt notes: ",
                                     [](const std::string& task, const std::string&) {
                                       return "✓ Updated prompt notes for task " + task;
                                     }};
constexpr NotesTool kClearTaskNotes{false, false, "Failed to clear prompt notes: ",
                                    [](const std::string& task, const std::string&) {
                                      return "✓ Cleared prompt notes from task " + task;
                                    }};
constexpr NotesTool kAddTodoNotes{true, true, "Failed to add TODO prompt notes: ",
                                  [](const std::string& task, const std::string& todo) {
                                    return "✓ Added prompt notes to TODO " + todo + " in task " + task;
                                  }};
constexpr NotesTool kUpdateTodoNotes{true, true, "Failed to update TODO prompt notes: ",
                                     [](const std::string& task, const std::string& todo) {
                                       return "✓ Updated prompt notes for TODO " + todo + " in task " + task;
                                     }};
constexpr NotesTool kClearTodoNotes{true, false, "Failed to clear TODO prompt notes: ",
                                    [](const std::string& task, const std::string& todo) {
                                      return "✓ Cleared prompt notes from TODO " + todo + " in task " + task;
                                    }};

}  // namespace

Status ToolHandler::registerAddTaskPromptNotes(mcp::Server& server) {
  static const mcp::ToolDefinition kDefinition = TaskNotesDefinition(
      "coordinator_add_task_prompt_notes", "Add human guidance notes to an agent task", true);
  return server.AddTool(kDefinition, wrap(&ToolHandler::handleAddTaskPromptNotes));
}

Status ToolHandler::registerUpdateTaskPromptNotes(mcp::Server& server) {
  static const mcp::ToolDefinition kDefinition = TaskNotesDefinition(
      "coordinator_update_task_prompt_notes", "Update existing human guidance notes on an agent task", true);
  return server.AddTool(kDefinition, wrap(&ToolHandler::handleUpdateTaskPromptNotes));
}

Status ToolHandler::registerClearTaskPromptNotes(mcp::Server& server) {
  static const mcp::ToolDefinition kDefinition = TaskNotesDefinition(
      "coordinator_clear_task_prompt_notes", "Clear/remove human guidance notes from an agent task", false);
  return server.AddTool(kDefinition, wrap(&ToolHandler::handleClearTaskPromptNotes));
}

Status ToolHandler::registerAddTodoPromptNotes(mcp::Server& server) {
  static const mcp::ToolDefinition kDefinition = TodoNotesDefinition(
      "coordinator_add_todo_prompt_notes", "Add human guidance notes to a specific TODO item", true);
  return server.AddTool(kDefinition, wrap(&ToolHandler::handleAddTodoPromptNotes));
}

Status ToolHandler::registerUpdateTodoPromptNotes(mcp::Server& server) {
  static const mcp::ToolDefinition kDefinition = TodoNotesDefinition(
      "coordinator_update_todo_prompt_notes", "Update existing human guidance notes on a TODO item", true);
  return server.AddTool(kDefinition, wrap(&ToolHandler::handleUpdateTodoPromptNotes));
}

Status ToolHandler::registerClearTodoPromptNotes(mcp::Server& server) {
  static const mcp::ToolDefinition kDefinition = TodoNotesDefinition(
      "coordinator_clear_todo_prompt_notes", "Clear/remove human guidance notes from a TODO item", false);
  return server.AddTool(kDefinition, wrap(&ToolHandler::handleClearTodoPromptNotes));
}

mcp::ToolResult ToolHandler::handleAddTaskPromptNotes(const Arguments& args) const {
  return ServeNotes(kAddTaskNotes, args,
                    [this](const NotesRequest& r) { return taskStorage_.AddTaskPromptNotes(r.agentTaskId, r.notes); });
}

mcp::ToolResult ToolHandler::handleUpdateTaskPromptNotes(const Arguments& args) const {
  return ServeNotes(kUpdateTaskNotes, args, [this](const NotesRequest& r) {
    return taskStorage_.UpdateTaskPromptNotes(r.agentTaskId, r.notes);
  });
}

mcp::ToolResult ToolHandler::handleClearTaskPromptNotes(const Arguments& args) const {
  return ServeNotes(kClearTaskNotes, args,
                    [this](const NotesRequest& r) { return taskStorage_.ClearTaskPromptNotes(r.agentTaskId); });
}

mcp::ToolResult ToolHandler::handleAddTodoPromptNotes(const Arguments& args) const {
  return ServeNotes(kAddTodoNotes, args, [this](const NotesRequest& r) {
    return taskStorage_.AddTodoPromptNotes(r.agentTaskId, r.todoId, r.notes);
  });
}

mcp::ToolResult ToolHandler::handleUpdateTodoPromptNotes(const Arguments& args) const {
  return ServeNotes(kUpdateTodoNotes, args, [this](const NotesRequest& r) {
    return taskStorage_.UpdateTodoPromptNotes(r.agentTaskId, r.todoId, r.notes);
  });
}

mcp::ToolResult ToolHandler::handleClearTodoPromptNotes(const Arguments& args) const {
  return ServeNotes(kClearTodoNotes, args, [this](const NotesRequest& r) {
    return taskStorage_.ClearTodoPromptNotes(r.agentTaskId, r.todoId);
  });
}

}  // namespace qc
