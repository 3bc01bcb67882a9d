#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "mcp/server.h"

namespace qc::tool_schema {

// A property schema that declares only its type and description.
inline nlohmann::json Property(std::string_view type, std::string_view description) {
  return nlohmann::json{{"type", type}, {"description", description}};
}

// The input schema of a tool: "type" "object", then "properties" and
// "required" only when they have something in them.
inline nlohmann::json ObjectSchema(nlohmann::json properties, std::initializer_list<std::string_view> required) {
  nlohmann::json schema{{"type", "object"}};
  if (!properties.empty()) schema["properties"] = std::move(properties);
  if (required.size() > 0) {
    nlohmann::json list = nlohmann::json::array();
    for (std::string_view name : required) list.push_back(name);
    schema["required"] = std::move(list);
  }
  return schema;
}

// What a call does to the board and the knowledge base, as the annotations
// of the tool tell clients that approve calls by them (plan modes admit only
// read-only tools; some clients ask before every destructive one). No tool
// reaches beyond this server's own stores, so none is open-world.
enum class Effect {
  kReadsOnly,     // changes nothing
  kAdds,          // adds a record each call: not destructive, not idempotent
  kSets,          // sets a value; repeating it leaves the same state
  kOverwrites,    // replaces or removes what is there (destructive); repeating leaves the same state
};

inline nlohmann::json Annotations(Effect effect) {
  if (effect == Effect::kReadsOnly) return nlohmann::json{{"readOnlyHint", true}, {"openWorldHint", false}};
  return nlohmann::json{{"readOnlyHint", false},
                        {"destructiveHint", effect == Effect::kOverwrites},
                        {"idempotentHint", effect != Effect::kAdds},
                        {"openWorldHint", false}};
}

inline mcp::ToolDefinition Definition(std::string name, std::string description, nlohmann::json inputSchema,
                                      std::string title, Effect effect) {
  return mcp::ToolDefinition{std::move(name), std::move(description), std::move(inputSchema), std::move(title),
                             Annotations(effect)};
}

// What initialize and server/discover tell a model about using the tools
// together.
inline constexpr const char* kInstructions =
    "A shared task board and knowledge base for a human and coding agents. Workflow: record the human's "
    "request with coordinator_create_human_task; split it into agent tasks with "
    "coordinator_create_agent_task, each with ordered TODOs; before starting an agent task, read its prompt "
    "notes (the human's guidance, on the task and on each TODO, in coordinator_list_agent_tasks); report "
    "progress with coordinator_update_todo_status and coordinator_update_task_status as you go. Store what "
    "the next agent needs with coordinator_upsert_knowledge and look for it with coordinator_query_knowledge. "
    "coordinator_clear_task_board deletes every task: only when the human asks for it.";

}  // namespace qc::tool_schema
