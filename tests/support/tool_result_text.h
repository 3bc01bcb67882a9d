#pragma once

// A tool result's text as a client reads it. A text that came already
// escaped (ToolResult::TextIsEscaped) is the body of a JSON string: it must
// parse as one and be exactly the escape of the plain text it holds, byte
// for byte what the answer would have carried had the text come plain.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "json/json_writer.h"
#include "mcp/server.h"

namespace qc::testing {

// The plain text; nullopt when an escaped text is not such a body.
inline std::optional<std::string> ClientText(const mcp::ToolResult& r) {
  if (!r.TextIsEscaped) return r.Text;
  nlohmann::json plain = nlohmann::json::parse("\"" + r.Text + "\"", nullptr, false);
  if (!plain.is_string()) return std::nullopt;
  std::string escaped;
  AppendJsonStringBody(escaped, plain.get_ref<const std::string&>());
  if (escaped != r.Text) return std::nullopt;
  return plain.get<std::string>();
}

}  // namespace qc::testing
