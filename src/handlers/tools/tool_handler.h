#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "handlers/tools/arguments.h"
#include "mcp/server.h"
#include "storage/knowledge/knowledge_storage.h"
#include "storage/tasks/task_storage.h"

namespace qc {

// The one shape every tool failure takes: "❌ Error: <message>", error flag set.
mcp::ToolResult createErrorResult(std::string_view message);
// The same for a failure: its whole message.
mcp::ToolResult createErrorResult(const Error& error);

// Owns the sixteen tools. It holds the two stores and nothing else, so one
// instance serves every call of every session at once without a lock.
// Each tools file lists its tools once, as Tool entries (definition, handle
// method, whether it reads arguments); registration, the tests and the
// fuzzer all walk those lists (AllTools), so a new tool is one entry.
// Handle methods never fail: every fault becomes an error result.
class ToolHandler {
 public:
  using HandleMethod = mcp::ToolResult (ToolHandler::*)(const Arguments& args) const;

  struct Tool {
    // The definition is built on first use, so no tool's JSON is made
    // before main() runs.
    const mcp::ToolDefinition& (*Definition)();
    HandleMethod Handle;
    // False: the call wrapper does not even decode the raw arguments, so a
    // malformed arguments member still reaches the handler (as no arguments).
    bool TakesArguments;
  };

  ToolHandler(TaskStorage& taskStorage, KnowledgeStorage& knowledgeStorage);

  // Registers AllTools() in order; the first refusal stops it and comes back
  // as "failed to register <short name> tool: <cause>", the short name being
  // the tool's name without its "coordinator_" prefix.
  Status RegisterToolHandlers(mcp::Server& server);

  // Adds one tool: its definition and its call wrapper.
  Status Register(mcp::Server& server, const Tool& tool) const;

  mcp::ToolResult handleUpsertKnowledge(const Arguments& args) const;
  mcp::ToolResult handleQueryKnowledge(const Arguments& args) const;
  mcp::ToolResult handleGetPopularCollections(const Arguments& args) const;
  mcp::ToolResult handleCreateHumanTask(const Arguments& args) const;
  mcp::ToolResult handleCreateAgentTask(const Arguments& args) const;
  mcp::ToolResult handleUpdateTaskStatus(const Arguments& args) const;
  mcp::ToolResult handleUpdateTodoStatus(const Arguments& args) const;
  // Takes no arguments at all: its call wrapper does not even decode them,
  // and `args` is always empty.
  mcp::ToolResult handleListHumanTasks(const Arguments& args) const;
  mcp::ToolResult handleListAgentTasks(const Arguments& args) const;
  mcp::ToolResult handleClearTaskBoard(const Arguments& args) const;
  mcp::ToolResult handleAddTaskPromptNotes(const Arguments& args) const;
  mcp::ToolResult handleUpdateTaskPromptNotes(const Arguments& args) const;
  mcp::ToolResult handleClearTaskPromptNotes(const Arguments& args) const;
  mcp::ToolResult handleAddTodoPromptNotes(const Arguments& args) const;
  mcp::ToolResult handleUpdateTodoPromptNotes(const Arguments& args) const;
  mcp::ToolResult handleClearTodoPromptNotes(const Arguments& args) const;

  // The call wrapper: decodes the raw arguments and runs `handle`, or answers
  // "failed to extract arguments: <why>" without running it. A tool that
  // takes no arguments runs at once, whatever the raw member holds.
  mcp::ToolCallHandler Wrap(const Tool& tool) const;

 private:
  TaskStorage& taskStorage_;
  KnowledgeStorage& knowledgeStorage_;
};

// The tool sets, one per tools file, each in its registration order.
std::span<const ToolHandler::Tool> KnowledgeTools();
std::span<const ToolHandler::Tool> TaskCreationTools();
std::span<const ToolHandler::Tool> StatusTools();
std::span<const ToolHandler::Tool> ListingTools();
std::span<const ToolHandler::Tool> PromptNotesTools();

// Every tool, the sets in the order above: the order of registration.
const std::vector<ToolHandler::Tool>& AllTools();

// The tool named `name` in AllTools(), or nullptr.
const ToolHandler::Tool* FindTool(std::string_view name);

}  // namespace qc
