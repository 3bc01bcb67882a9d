/*
 * Connects the tool sets to the server: it sets the instructions, registers each Tool entry with a
 * call wrapper, and gives every failure one error shape. AllTools joins the five per-file sets
 * once, in a fixed order that both registration and FindTool follow. Each wrapper captures the
 * handler by pointer, so the ToolHandler and its stores must outlive the server that calls them.
 */
#include "handlers/tools/tool_handler.h"

#include <exception>
#include <string>
#include <string_view>

#include "handlers/tools/tool_definitions.h"

namespace qc {

mcp::ToolResult createErrorResult(std::string_view message) {
  std::string text = "❌ Error: ";
  text.append(message);
  // The true second member marks the result as an error.
  return mcp::ToolResult{std::move(text), true};
}

mcp::ToolResult createErrorResult(const Error& error) { return createErrorResult(error.message()); }

ToolHandler::ToolHandler(TaskStorage& taskStorage, KnowledgeStorage& knowledgeStorage)
    : taskStorage_(taskStorage), knowledgeStorage_(knowledgeStorage) {}

Status ToolHandler::RegisterToolHandlers(mcp::Server& server) {
  // The prefix is removed only for the message. Example: a refused "coordinator_create_human_task"
  // reads "failed to register create_human_task tool".
  static constexpr std::string_view kPrefix = "coordinator_";
  // The instructions are set before any tool is added, and an early return leaves the tools
  // registered so far in place.
  server.SetInstructions(tool_schema::kInstructions);
  for (const Tool& tool : AllTools()) {
    Status status = Register(server, tool);
    if (!status.ok()) {
      std::string_view shortName = tool.Definition().Name;
      if (shortName.substr(0, kPrefix.size()) == kPrefix) shortName.remove_prefix(kPrefix.size());
      return status.error().Wrap("failed to register " + std::string(shortName) + " tool");
    }
  }
  return Status::Ok();
}

Status ToolHandler::Register(mcp::Server& server, const Tool& tool) const {
  return server.AddTool(tool.Definition(), Wrap(tool));
}

mcp::ToolCallHandler ToolHandler::Wrap(const Tool& tool) const {
  const HandleMethod handle = tool.Handle;
  if (!tool.TakesArguments) {
    return [this, handle](const mcp::Json* /*arguments*/) { return (this->*handle)(Arguments{}); };
  }
  return [this, handle](mcp::Json* raw) -> mcp::ToolResult {
    // A present arguments member is moved out, so the server's JSON is used up; null takes the
    // const-pointer overload.
    Result<Arguments> args = raw != nullptr ? extractArguments(std::move(*raw))
                                            : extractArguments(static_cast<const mcp::Json*>(nullptr));
    if (!args.ok()) return createErrorResult(args.error().Wrap("failed to extract arguments"));
    // The handlers report their own faults as results; this only keeps a
    // library exception (say, out of memory) from crossing into the server.
    try {
      return (this->*handle)(*args);
    } catch (const std::exception& e) {
      return createErrorResult(std::string("internal error: ") + e.what());
    }
  };
}

const std::vector<ToolHandler::Tool>& AllTools() {
  // Built once, on first call; the returned reference and the pointers FindTool gives stay valid
  // for the whole run.
  static const std::vector<ToolHandler::Tool> kAll = [] {
    std::vector<ToolHandler::Tool> all;
    for (std::span<const ToolHandler::Tool> set :
         {KnowledgeTools(), TaskCreationTools(), StatusTools(), ListingTools(), PromptNotesTools()}) {
      all.insert(all.end(), set.begin(), set.end());
    }
    return all;
  }();
  return kAll;
}

const ToolHandler::Tool* FindTool(std::string_view name) {
  for (const ToolHandler::Tool& tool : AllTools()) {
    if (tool.Definition().Name == name) return &tool;
  }
  return nullptr;
}

}  // namespace qc
