#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace mcp {

struct PromptArgument {
  std::string Name;
  std::string Description;
  bool Required = false;
};

struct PromptDefinition {
  std::string Name;
  // Shown to people instead of the name; omitted from the listing when empty.
  std::string Title;
  std::string Description;
  std::vector<PromptArgument> Arguments;
};

struct PromptMessage {
  std::string Role;  // "user" or "assistant"
  std::string Text;
};

struct PromptResult {
  std::string Description;  // omitted when empty
  std::vector<PromptMessage> Messages;
};

// Argument name -> value, checked against the definition (see
// CheckPromptArguments): every required one is there and not blank, every
// optional one left blank is left out.
using PromptArguments = std::map<std::string, std::string, std::less<>>;

// Builds the prompt's messages. Runs on the thread that read the request, so
// it must not block; a failure is answered as a JSON-RPC error of its kind.
using PromptGetHandler = std::function<qc::Result<PromptResult>(const PromptArguments& arguments)>;

// The arguments of a prompts/get request (its raw "arguments" member, null
// when absent) against the prompt's definition. A failure's text is the
// message of the -32602 answer: arguments not an object, a value not a
// string, a name the prompt does not take, a required one missing or blank.
qc::Result<PromptArguments> CheckPromptArguments(const PromptDefinition& prompt,
                                                 const nlohmann::json& arguments);

// The prompt's entry in prompts/list, written once at registration.
std::string PromptEntryJson(const PromptDefinition& prompt);

// The result of prompts/get: description and messages, each a text item.
std::string PromptResultJson(const PromptResult& result);

}  // namespace mcp
