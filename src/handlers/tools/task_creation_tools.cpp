// The tools that put work on the board: a human task, and an agent task with
// its TODO list and context under it.

#include <string>
#include <vector>

#include "common/time.h"
#include "handlers/tools/tool_definitions.h"
#include "handlers/tools/tool_handler.h"

namespace qc {
namespace {

using tool_schema::Definition;
using tool_schema::Effect;
using tool_schema::ObjectSchema;
using tool_schema::Property;

// Requires only prompt; kAdds marks it neither idempotent nor destructive, since each call makes a
// new task.
const mcp::ToolDefinition& CreateHumanTaskDefinition() {
  static const mcp::ToolDefinition kDefinition = Definition(
      "coordinator_create_human_task",
      "Create a new human task with the original user prompt. Returns a unique taskId (UUID format).",
      ObjectSchema({{"prompt", Property("string", "Original human request/prompt")}}, {"prompt"}),
      "Create human task", Effect::kAdds);
  return kDefinition;
}

// An array property whose items must be strings, used for filesModified and qdrantCollections.
nlohmann::json StringArrayProperty(std::string_view description) {
  nlohmann::json p = Property("array", description);
  p["items"] = nlohmann::json{{"type", "string"}};
  return p;
}

const mcp::ToolDefinition& CreateAgentTaskDefinition() {
  static const mcp::ToolDefinition kDefinition = [] {
    nlohmann::json todoObject = ObjectSchema(
        {
            {"description", Property("string", "What to do")},
            {"filePath", Property("string", "Specific file to modify (optional)")},
            {"functionName", Property("string", "Specific function to create/modify (optional)")},
            {"contextHint", Property("string", "50-word hint of how to implement (optional)")},
            {"notes", Property("string", "Additional context for this TODO (optional)")},
        },
        {"description"});
    nlohmann::json todos = Property(
        "array", "List of TODO items. Can be strings (legacy) or objects with context hints (recommended).");
    todos["items"] = nlohmann::json{{"oneOf", nlohmann::json::array({nlohmann::json{{"type", "string"}}, todoObject})}};
    return Definition(
        "coordinator_create_agent_task",
        "Create a new agent task linked to a human task. Returns a unique taskId (UUID format). Supports "
        "context-rich task creation to minimize agent context window usage.",
        ObjectSchema(
            {
                {"humanTaskId", Property("string", "Parent human task ID (UUID)")},
                {"agentName", Property("string", "Name of the agent assigned to this task")},
                {"role", Property("string", "Agent's role/responsibility for this task")},
                {"contextSummary",
                 Property("string",
                          "200-word summary of what agent needs to know (business context, constraints, pattern "
                          "references). Optional but highly recommended for context efficiency.")},
                {"filesModified", StringArrayProperty("List of file paths this task will create or modify. Optional.")},
                {"qdrantCollections",
                 StringArrayProperty(
                     "Suggested Qdrant collections to query if technical patterns needed (1-2 max). Optional.")},
                {"priorWorkSummary",
                 Property("string",
                          "Summary of previous agent's work and key decisions (for multi-phase tasks). Optional.")},
                {"todos", std::move(todos)},
            },
            {"humanTaskId", "agentName", "role", "todos"}),
        "Create agent task", Effect::kAdds);
  }();
  return kDefinition;
}

// A list printed as its members between brackets, joined by single blanks:
// an empty member shows as nothing between two blanks.
std::string FormatList(const std::vector<std::string>& list) {
  // Example: {"a", "", "b"} gives "[a  b]", with two blanks around the empty member; an empty list
  // gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += list[i];
  }
  out += ']';
  return out;
}

// The TODO list as the store takes it; the first member that is neither a
// string nor an object with a description fails the whole call.
Result<std::vector<TodoItemInput>> ReadTodos(const nlohmann::json& todos) {
  std::vector<TodoItemInput> items;
  items.reserve(todos.size());
  for (size_t i = 0; i < todos.size(); ++i) {
    const nlohmann::json& member = todos[i];
    TodoItemInput item;
    // A string member becomes the description as it is, and its other fields stay empty.
    if (member.is_string()) {
      item.Description = member.get<std::string>();
    } else if (member.is_object()) {
      auto it = member.find("description");
      if (it == member.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return Error(ErrorCode::kInvalidArgument,
                     "todos[" + std::to_string(i) + "].description is required and must be a non-empty string");
      }
      item.Description = it->get<std::string>();
      // Optional fields are copied only when they are strings; any other type is skipped without
      // an error, and the field stays empty.
      auto copy = [&member](const char* key, std::string& into) {
        auto field = member.find(key);
        if (field != member.end() && field->is_string()) into = field->get<std::string>();
      };
      copy("filePath", item.FilePath);
      copy("functionName", item.FunctionName);
      copy("contextHint", item.ContextHint);
      copy("notes", item.Notes);
    } else {
      // Numbers, arrays, booleans and null all fail here, with their index.
      return Error(ErrorCode::kInvalidArgument,
                   "todos[" + std::to_string(i) + "] must be a string or an object with description field");
    }
    items.push_back(std::move(item));
  }
  return items;
}

constexpr ToolHandler::Tool kCreateHumanTask{&CreateHumanTaskDefinition, &ToolHandler::handleCreateHumanTask, true};
constexpr ToolHandler::Tool kCreateAgentTask{&CreateAgentTaskDefinition, &ToolHandler::handleCreateAgentTask, true};

// This file's tools in registration order.
constexpr ToolHandler::Tool kTaskCreationTools[] = {kCreateHumanTask, kCreateAgentTask};

}  // namespace

std::span<const ToolHandler::Tool> TaskCreationTools() { return kTaskCreationTools; }

// The confirmation is built from the stored task: its ID, its creation time as FormatCreationTime
// gives it, its status, and the stored prompt last.
mcp::ToolResult ToolHandler::handleCreateHumanTask(const Arguments& args) const {
  Result<std::string> prompt = RequiredString(args, "prompt");
  if (!prompt.ok()) return createErrorResult(prompt.error());

  Result<HumanTask> task = taskStorage_.CreateHumanTask(*prompt);
  if (!task.ok()) return createErrorResult(task.error().Wrap("failed to create human task"));
  return mcp::ToolResult{"✓ Human task created successfully\n\nTask ID: " + task->ID +
                         "\nCreated: " + FormatCreationTime(task->CreatedAt) + "\nStatus: " + task->Status +
                         "\n\nPrompt: " + task->Prompt};
}

mcp::ToolResult ToolHandler::handleCreateAgentTask(const Arguments& args) const {
  auto required = RequiredStrings(args, {"humanTaskId", "agentName", "role"});
  if (!required.ok()) return createErrorResult(required.error());
  const auto& [humanTaskId, agentName, role] = *required;
  const nlohmann::json* todosArg = LookupArgument(args, "todos");
  if (todosArg == nullptr || !todosArg->is_array() || todosArg->empty()) {
    return createErrorResult("todos parameter is required and must be a non-empty array");
  }
  Result<std::vector<TodoItemInput>> todos = ReadTodos(*todosArg);
  if (!todos.ok()) return createErrorResult(todos.error());

  const std::string contextSummary = OptionalString(args, "contextSummary");
  const std::vector<std::string> filesModified = StringList(args, "filesModified");
  const std::vector<std::string> qdrantCollections = StringList(args, "qdrantCollections");
  const std::string priorWorkSummary = OptionalString(args, "priorWorkSummary");

  Result<AgentTask> created = taskStorage_.CreateAgentTask({humanTaskId, agentName, role, *todos, contextSummary,
                                                            filesModified, qdrantCollections, priorWorkSummary});
  if (!created.ok()) return createErrorResult(created.error().Wrap("failed to create agent task"));

  // Everything shown comes from the stored record, not from the arguments.
  const AgentTask& task = *created;
  std::string text = "✓ Agent task created successfully\n\nTask ID: " + task.ID + "\nAgent: " + task.AgentName +
                     "\nRole: " + task.Role + "\nParent Task: " + task.HumanTaskID +
                     "\nCreated: " + FormatCreationTime(task.CreatedAt) + "\nStatus: " + task.Status + "\n";
  if (!task.ContextSummary.empty()) text += "\nContext Summary: " + task.ContextSummary + "\n";
  if (!task.FilesModified.empty()) text += "\nFiles to Modify: " + FormatList(task.FilesModified) + "\n";
  if (!task.QdrantCollections.empty()) {
    text += "\nSuggested Qdrant Collections: " + FormatList(task.QdrantCollections) + "\n";
  }
  text += "\nTODOs:\n";
  if (task.Todos) {
    size_t number = 0;
    for (const TodoItem& item : *task.Todos) {
      // Numbering starts at 1 through the pre-increment. File and function go on the same line,
      // the hint on its own line indented five spaces; example: "  1. Add parser (File: p.cpp)".
      text += "  " + std::to_string(++number) + ". " + item.Description;
      if (!item.FilePath.empty()) text += " (File: " + item.FilePath + ")";
      if (!item.FunctionName.empty()) text += " (Function: " + item.FunctionName + ")";
      text += "\n";
      if (!item.ContextHint.empty()) text += "     Hint: " + item.ContextHint + "\n";
    }
  }
  return mcp::ToolResult{std::move(text)};
}

}  // namespace qc
