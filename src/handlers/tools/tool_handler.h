#pragma once

#include <string_view>

#include "handlers/tools/arguments.h"
#include "mcp/server.h"
#include "storage/knowledge/knowledge_storage.h"
#include "storage/tasks/task_storage.h"

namespace qc {

// The one shape every tool failure takes: "❌ Error: <message>", error flag set.
mcp::ToolResult createErrorResult(std::string_view message);

// Owns the sixteen tools. It holds the two stores and nothing else, so one
// instance serves every call of every session at once without a lock.
// Each tool is a register method (definition + call wrapper handed to the
// server) and a handle method (argument checks, one store call, the text).
// Handle methods never fail: every fault becomes an error result.
class ToolHandler {
 public:
  ToolHandler(TaskStorage& taskStorage, KnowledgeStorage& knowledgeStorage);

  // Registers the tools in their fixed order; the first refusal stops it and
  // comes back as "failed to register <short name> tool: <cause>".
  Status RegisterToolHandlers(mcp::Server& server);

  Status registerUpsertKnowledge(mcp::Server& server);
  Status registerQueryKnowledge(mcp::Server& server);
  Status registerGetPopularCollections(mcp::Server& server);
  Status registerCreateHumanTask(mcp::Server& server);
  Status registerCreateAgentTask(mcp::Server& server);
  Status registerUpdateTaskStatus(mcp::Server& server);
  Status registerUpdateTodoStatus(mcp::Server& server);
  Status registerListHumanTasks(mcp::Server& server);
  Status registerListAgentTasks(mcp::Server& server);
  Status registerClearTaskBoard(mcp::Server& server);
  Status registerAddTaskPromptNotes(mcp::Server& server);
  Status registerUpdateTaskPromptNotes(mcp::Server& server);
  Status registerClearTaskPromptNotes(mcp::Server& server);
  Status registerAddTodoPromptNotes(mcp::Server& server);
  Status registerUpdateTodoPromptNotes(mcp::Server& server);
  Status registerClearTodoPromptNotes(mcp::Server& server);

  mcp::ToolResult handleUpsertKnowledge(const Arguments& args) const;
  mcp::ToolResult handleQueryKnowledge(const Arguments& args) const;
  mcp::ToolResult handleGetPopularCollections(const Arguments& args) const;
  mcp::ToolResult handleCreateHumanTask(const Arguments& args) const;
  mcp::ToolResult handleCreateAgentTask(const Arguments& args) const;
  mcp::ToolResult handleUpdateTaskStatus(const Arguments& args) const;
  mcp::ToolResult handleUpdateTodoStatus(const Arguments& args) const;
  // Takes no arguments at all: its call wrapper does not even decode them.
  mcp::ToolResult handleListHumanTasks() const;
  mcp::ToolResult handleListAgentTasks(const Arguments& args) const;
  mcp::ToolResult handleClearTaskBoard(const Arguments& args) const;
  mcp::ToolResult handleAddTaskPromptNotes(const Arguments& args) const;
  mcp::ToolResult handleUpdateTaskPromptNotes(const Arguments& args) const;
  mcp::ToolResult handleClearTaskPromptNotes(const Arguments& args) const;
  mcp::ToolResult handleAddTodoPromptNotes(const Arguments& args) const;
  mcp::ToolResult handleUpdateTodoPromptNotes(const Arguments& args) const;
  mcp::ToolResult handleClearTodoPromptNotes(const Arguments& args) const;

  using HandleMethod = mcp::ToolResult (ToolHandler::*)(const Arguments&) const;

  // The call wrapper: decodes the raw arguments and runs `handle`, or answers
  // "failed to extract arguments: <why>" without running it.
  mcp::ToolCallHandler wrap(HandleMethod handle) const;

 private:
  TaskStorage& taskStorage_;
  KnowledgeStorage& knowledgeStorage_;
};

}  // namespace qc
