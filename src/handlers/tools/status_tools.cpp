// The progress tools: the status of a task of either kind, and of one TODO
// item (whose completion may complete its agent task, inside the store).

#include <algorithm>
#include <array>
#include <string>

#include "handlers/tools/tool_definitions.h"
#include "handlers/tools/tool_handler.h"

namespace qc {
namespace {

using tool_schema::Definition;
using tool_schema::Effect;
using tool_schema::ObjectSchema;
using tool_schema::Property;

// Adds an "enum" list to a string property, copying each value from `values` into a vector of
// strings so the JSON holds its own text.
nlohmann::json StatusProperty(std::string_view description, std::span<const char* const> values) {
  nlohmann::json p = Property("string", description);
  p["enum"] = std::vector<std::string>(values.begin(), values.end());
  return p;
}

// Built once, on first call. Only taskId and status are required; notes is optional, and kSets
// marks the call as idempotent and not destructive.
const mcp::ToolDefinition& UpdateTaskStatusDefinition() {
  static const mcp::ToolDefinition kDefinition = Definition(
      "coordinator_update_task_status",
      "Update the status of any task (human or agent). Status values: pending, in_progress, completed, blocked.",
      ObjectSchema(
          {
              {"taskId", Property("string", "Task ID to update (UUID)")},
              {"status", StatusProperty("New status (pending, in_progress, completed, blocked)", TaskStatusValues())},
              {"notes", Property("string", "Optional progress notes")},
          },
          {"taskId", "status"}),
      "Update task status", Effect::kSets);
  return kDefinition;
}

const mcp::ToolDefinition& UpdateTodoStatusDefinition() {
  static const mcp::ToolDefinition kDefinition = Definition(
      "coordinator_update_todo_status",
      "Update the status of a specific TODO item within an agent task. Status values: pending, in_progress, "
      "completed. When all TODOs are completed, the agent task is automatically marked as completed.",
      ObjectSchema(
          {
              {"agentTaskId", Property("string", "Agent task ID (UUID)")},
              {"todoId", Property("string", "TODO item ID (UUID)")},
              {"status", StatusProperty("New status (pending, in_progress, completed)", TodoStatusValues())},
              {"notes", Property("string", "Optional progress notes for this TODO")},
          },
          {"agentTaskId", "todoId", "status"}),
      "Update TODO status", Effect::kSets);
  return kDefinition;
}

constexpr ToolHandler::Tool kUpdateTaskStatus{&UpdateTaskStatusDefinition, &ToolHandler::handleUpdateTaskStatus, true};
constexpr ToolHandler::Tool kUpdateTodoStatus{&UpdateTodoStatusDefinition, &ToolHandler::handleUpdateTodoStatus, true};

// This file's tools in registration order.
constexpr ToolHandler::Tool kStatusTools[] = {kUpdateTaskStatus, kUpdateTodoStatus};

}  // namespace

std::span<const ToolHandler::Tool> StatusTools() { return kStatusTools; }

// Reads taskId before status, so a call missing both is answered about taskId, and the store is
// asked only after both pass.
mcp::ToolResult ToolHandler::handleUpdateTaskStatus(const Arguments& args) const {
  Result<std::string> taskId = RequiredString(args, "taskId");
  if (!taskId.ok()) return createErrorResult(taskId.error());
  Result<std::string> status = ReadTaskStatus(args);
  if (!status.ok()) return createErrorResult(status.error());
  // An absent notes argument gives an empty string, and the confirmation then leaves the Notes
  // line out.
  const std::string notes = OptionalString(args, "notes");

  Status updated = taskStorage_.UpdateTaskStatus(*taskId, *status, notes);
  // The store's error is wrapped with "failed to update task status" before it becomes the "❌
  // Error: " result.
  if (!updated.ok()) return createErrorResult(updated.error().Wrap("failed to update task status"));
  // The confirmation repeats the request; nothing is read back.
  std::string text = "✓ Task status updated successfully\n\nTask ID: " + *taskId + "\nNew Status: " + *status;
  // Example: taskId "t1", status "blocked" and no notes give the header line, then Task ID and New
  // Status, and no Notes line.
  if (!notes.empty()) text += "\nNotes: " + notes;
  return mcp::ToolResult{std::move(text)};
}

// Checks in the same order as the task tool: both ids, then the status, then the optional notes.
// Any completion of the agent task that follows happens inside UpdateTodoStatus, not here.
mcp::ToolResult ToolHandler::handleUpdateTodoStatus(const Arguments& args) const {
  auto ids = RequiredStrings(args, {"agentTaskId", "todoId"});
  if (!ids.ok()) return createErrorResult(ids.error());
  const auto& [agentTaskId, todoId] = *ids;
  Result<std::string> status = ReadTodoStatus(args);
  if (!status.ok()) return createErrorResult(status.error());
  const std::string notes = OptionalString(args, "notes");

  Status updated = taskStorage_.UpdateTodoStatus(agentTaskId, todoId, *status, notes);
  if (!updated.ok()) return createErrorResult(updated.error().Wrap("failed to update TODO status"));
  // Like the task confirmation, this repeats the arguments, so it does not say whether the agent
  // task was completed as well.
  std::string text = "✓ TODO status updated successfully\n\nAgent Task ID: " + agentTaskId +
                     "\nTODO ID: " + todoId + "\nNew Status: " + *status;
  if (!notes.empty()) text += "\nNotes: " + notes;
  return mcp::ToolResult{std::move(text)};
}

}  // namespace qc
