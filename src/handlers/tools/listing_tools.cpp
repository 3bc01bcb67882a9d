// Reading and resetting the whole board.

#include <optional>
#include <string>
#include <vector>

#include "handlers/tools/tool_definitions.h"
#include "handlers/tools/tool_handler.h"
#include "json/json_writer.h"

namespace qc {
namespace {

using tool_schema::Definition;
using tool_schema::Effect;
using tool_schema::ObjectSchema;
using tool_schema::Property;

const mcp::ToolDefinition& ListHumanTasksDefinition() {
  static const mcp::ToolDefinition kDefinition =
      Definition("coordinator_list_human_tasks",
                 "List all human tasks from the coordinator database. Returns array of tasks with all fields.",
                 ObjectSchema(nlohmann::json::object(), {}), "List human tasks", Effect::kReadsOnly);
  return kDefinition;
}

const mcp::ToolDefinition& ListAgentTasksDefinition() {
  static const mcp::ToolDefinition kDefinition =
      Definition("coordinator_list_agent_tasks",
                 "List all agent tasks from the coordinator database. Returns array of tasks with all fields.",
                 ObjectSchema(
                     {
                         {"humanTaskId", Property("string", "Optional: Filter by parent human task ID")},
                         {"agentName", Property("string", "Optional: Filter by agent name")},
                     },
                     {}),
                 "List agent tasks", Effect::kReadsOnly);
  return kDefinition;
}

const mcp::ToolDefinition& ClearTaskBoardDefinition() {
  static const mcp::ToolDefinition kDefinition =
      Definition("coordinator_clear_task_board",
                 "Clear all tasks from the coordinator. \u26a0\ufe0f DESTRUCTIVE OPERATION - Cannot be undone. "
                 "Removes all human tasks and agent tasks.",
                 ObjectSchema({{"confirm", Property("boolean", "Must be true to confirm deletion")}}, {"confirm"}),
                 "Clear task board", Effect::kOverwrites);
  return kDefinition;
}

// `heading` and then the value, indented, as the answer's text: already
// escaped for the message that carries it, so a listing (it can run to
// megabytes) is written once, behind the heading, and never copied or
// escaped again.
template <typename Record>
mcp::ToolResult IndentedJson(std::string_view heading, const Record& value) {
  JsonWriter w = JsonWriter::StringBody(JsonWriter::Layout::kIndented, heading);
  WriteJson(w, value);
  return mcp::ToolResult{w.Take(), false, true};
}

// This tool takes no arguments, so its wrapper does not look at them:
// even a malformed arguments member reaches the listing.
constexpr ToolHandler::Tool kListHumanTasks{&ListHumanTasksDefinition, &ToolHandler::handleListHumanTasks, false};
constexpr ToolHandler::Tool kListAgentTasks{&ListAgentTasksDefinition, &ToolHandler::handleListAgentTasks, true};
constexpr ToolHandler::Tool kClearTaskBoard{&ClearTaskBoardDefinition, &ToolHandler::handleClearTaskBoard, true};

// This file's tools in registration order.
constexpr ToolHandler::Tool kListingTools[] = {kListHumanTasks, kListAgentTasks, kClearTaskBoard};

}  // namespace

std::span<const ToolHandler::Tool> ListingTools() { return kListingTools; }

mcp::ToolResult ToolHandler::handleListHumanTasks(const Arguments& /*args*/) const {
  Result<std::optional<std::vector<HumanTask>>> tasks = taskStorage_.ListAllHumanTasks();
  // A failed read must not pass for an empty board.
  if (!tasks.ok()) return createErrorResult(tasks.error());
  const size_t count = tasks->has_value() ? (*tasks)->size() : 0;
  return IndentedJson("✓ Retrieved " + std::to_string(count) + " human tasks\n\nTasks:\n", *tasks);
}

mcp::ToolResult ToolHandler::handleListAgentTasks(const Arguments& args) const {
  const std::string humanTaskId = OptionalString(args, "humanTaskId");
  const std::string agentName = OptionalString(args, "agentName");

  Result<std::optional<std::vector<AgentTask>>> tasks = taskStorage_.ListAllAgentTasks();
  if (!tasks.ok()) return createErrorResult(tasks.error());

  // The kept list comes into being with its first task, so "nothing kept"
  // always prints as null, whatever the reason.
  std::optional<std::vector<AgentTask>> kept;
  if (tasks->has_value()) {
    for (AgentTask& task : **tasks) {
      if (!humanTaskId.empty() && task.HumanTaskID != humanTaskId) continue;
      if (!agentName.empty() && task.AgentName != agentName) continue;
      if (!kept) kept.emplace();
      kept->push_back(std::move(task));
    }
  }

  std::string text = "✓ Retrieved " + std::to_string(kept ? kept->size() : 0) + " agent tasks";
  if (!humanTaskId.empty()) text += " (filtered by humanTaskId: " + humanTaskId + ")";
  if (!agentName.empty()) text += " (filtered by agentName: " + agentName + ")";
  text += "\n\nTasks:\n";
  return IndentedJson(text, kept);
}

mcp::ToolResult ToolHandler::handleClearTaskBoard(const Arguments& args) const {
  if (!IsTrue(args, "confirm")) {
    return createErrorResult("Confirmation required: set confirm=true to clear all tasks");
  }
  Result<ClearResult> cleared = taskStorage_.ClearAllTasks();
  if (!cleared.ok()) return createErrorResult(cleared.error().Wrap("Failed to clear tasks"));
  return IndentedJson("✓ Task board cleared successfully\n\n", *cleared);
}

}  // namespace qc
