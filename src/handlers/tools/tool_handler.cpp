#include "handlers/tools/tool_handler.h"

#include <exception>
#include <string>

namespace qc {

mcp::ToolResult createErrorResult(std::string_view message) {
  std::string text = "❌ Error: ";
  text.append(message);
  return mcp::ToolResult{std::move(text), true};
}

ToolHandler::ToolHandler(TaskStorage& taskStorage, KnowledgeStorage& knowledgeStorage)
    : taskStorage_(taskStorage), knowledgeStorage_(knowledgeStorage) {}

Status ToolHandler::RegisterToolHandlers(mcp::Server& server) {
  struct Step {
    const char* shortName;
    Status (ToolHandler::*registerTool)(mcp::Server&);
  };
  // Fixed registration order, with the short name a refusal is reported
  // under; tools/list sorts by name on its own.
  static constexpr Step kSteps[] = {
      {"upsert_knowledge", &ToolHandler::registerUpsertKnowledge},
      {"query_knowledge", &ToolHandler::registerQueryKnowledge},
      {"get_popular_collections", &ToolHandler::registerGetPopularCollections},
      {"create_human_task", &ToolHandler::registerCreateHumanTask},
      {"create_agent_task", &ToolHandler::registerCreateAgentTask},
      {"update_task_status", &ToolHandler::registerUpdateTaskStatus},
      {"update_todo_status", &ToolHandler::registerUpdateTodoStatus},
      {"list_human_tasks", &ToolHandler::registerListHumanTasks},
      {"list_agent_tasks", &ToolHandler::registerListAgentTasks},
      {"clear_task_board", &ToolHandler::registerClearTaskBoard},
      {"add_task_prompt_notes", &ToolHandler::registerAddTaskPromptNotes},
      {"update_task_prompt_notes", &ToolHandler::registerUpdateTaskPromptNotes},
      {"clear_task_prompt_notes", &ToolHandler::registerClearTaskPromptNotes},
      {"add_todo_prompt_notes", &ToolHandler::registerAddTodoPromptNotes},
      {"update_todo_prompt_notes", &ToolHandler::registerUpdateTodoPromptNotes},
      {"clear_todo_prompt_notes", &ToolHandler::registerClearTodoPromptNotes},
  };
  for (const Step& step : kSteps) {
    Status status = (this->*step.registerTool)(server);
    if (!status.ok()) {
      return status.error().Wrap(std::string("failed to register ") + step.shortName + " tool");
    }
  }
  return Status::Ok();
}

mcp::ToolCallHandler ToolHandler::wrap(HandleMethod handle) const {
  return [this, handle](mcp::Json* raw) -> mcp::ToolResult {
    Result<Arguments> args = raw != nullptr ? extractArguments(std::move(*raw))
                                            : extractArguments(static_cast<const mcp::Json*>(nullptr));
    if (!args.ok()) return createErrorResult("failed to extract arguments: " + args.error().message());
    // The handlers report their own faults as results; this only keeps a
    // library exception (say, out of memory) from crossing into the server.
    try {
      return (this->*handle)(*args);
    } catch (const std::exception& e) {
      return createErrorResult(std::string("internal error: ") + e.what());
    }
  };
}

}  // namespace qc
