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

inline mcp::ToolDefinition Definition(std::string name, std::string description, nlohmann::json inputSchema) {
  return mcp::ToolDefinition{std::move(name), std::move(description), std::move(inputSchema)};
}

}  // namespace qc::tool_schema
