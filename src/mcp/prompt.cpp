/*
 * Checks a prompts/get request's arguments against a prompt's definition and writes the JSON for
 * the prompt's prompts/list entry and for its prompts/get result. CheckPromptArguments turns the
 * raw "arguments" member into the map a PromptGetHandler receives, and PromptResultJson writes
 * what that handler built.
 */
#include "mcp/prompt.h"

#include <utility>

#include "common/utf8.h"
#include "json/json_writer.h"

namespace mcp {

namespace {

// Walks whole UTF-8 code points, so Unicode white space beyond ASCII also counts as blank; an
// empty string is blank.
bool IsBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const qc::utf8::CodePoint cp = qc::utf8::Decode(s, i);
    if (!qc::utf8::IsWhiteSpace(cp.Value)) return false;
    i += cp.Length;
  }
  return true;
}

// `"a"` for an error text; names come from clients, so the JSON form keeps
// quotes and control bytes from blurring the message around them.
std::string Named(std::string_view name) {
  return nlohmann::json(std::string(name)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Lists the names in definition order for the unknown-argument message, or "none" when the prompt
// takes no arguments.
std::string ArgumentNames(const PromptDefinition& prompt) {
  if (prompt.Arguments.empty()) return "none";
  std::string names;
  for (const PromptArgument& a : prompt.Arguments) {
    if (!names.empty()) names += ", ";
    names += a.Name;
  }
  return names;
}

}  // namespace

qc::Result<PromptArguments> CheckPromptArguments(const PromptDefinition& prompt, const nlohmann::json& arguments) {
  const std::string promptName = Named(prompt.Name);
  // A null value means the request had no "arguments" member, which is accepted as no arguments.
  if (!arguments.is_null() && !arguments.is_object()) {
    return qc::Error(qc::ErrorCode::kInvalidParams, "invalid params: \"arguments\" must be an object");
  }
  PromptArguments checked;
  if (arguments.is_object()) {
    for (const auto& [name, value] : arguments.items()) {
      const PromptArgument* known = nullptr;
      // Without a break the last match is kept; AddPrompt refuses a definition with a repeated
      // argument name, so at most one matches.
      for (const PromptArgument& a : prompt.Arguments) {
        if (a.Name == name) known = &a;
      }
      // The first name the prompt does not take fails the whole request, so no handler runs on
      // partial arguments.
      if (known == nullptr) {
        return qc::Error(qc::ErrorCode::kInvalidParams, "unknown argument " + Named(name) + " for prompt " +
                                                            promptName + " (it takes: " + ArgumentNames(prompt) + ")");
      }
      if (!value.is_string()) {
        return qc::Error(qc::ErrorCode::kInvalidParams,
                         "argument " + Named(name) + " of prompt " + promptName + " must be a string");
      }
      // Clients send an empty text for an optional field the user skipped.
      if (!IsBlank(value.get_ref<const std::string&>())) checked.emplace(name, value.get<std::string>());
    }
  }
  // Runs only after every sent value has been checked, so a required argument missing from
  // `checked` was either never sent or sent blank.
  for (const PromptArgument& a : prompt.Arguments) {
    if (!a.Required || checked.count(a.Name) != 0) continue;
    // Picks the wording: for a required "topic", {"topic":"  "} is answered as "must not be
    // blank", and an absent "topic" as "missing required argument".
    const bool sentBlank = arguments.is_object() && arguments.contains(a.Name);
    return qc::Error(qc::ErrorCode::kInvalidParams, (sentBlank ? "argument " + Named(a.Name) + " of prompt " +
                                                                     promptName + " is required and must not be blank"
                                                               : "missing required argument " + Named(a.Name) +
                                                                     " for prompt " + promptName));
  }
  return checked;
}

std::string PromptEntryJson(const PromptDefinition& prompt) {
  qc::JsonWriter w;
  w.BeginObject();
  w.Key("name");
  w.String(prompt.Name);
  if (!prompt.Title.empty()) {
    w.Key("title");
    w.String(prompt.Title);
  }
  w.Key("description");
  w.String(prompt.Description);
  w.Key("arguments");
  w.BeginArray();
  for (const PromptArgument& a : prompt.Arguments) {
    w.BeginObject();
    w.Key("name");
    w.String(a.Name);
    w.Key("description");
    w.String(a.Description);
    w.Key("required");
    w.Bool(a.Required);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::string PromptResultJson(const PromptResult& result) {
  qc::JsonWriter w;
  w.BeginObject();
  if (!result.Description.empty()) {
    w.Key("description");
    w.String(result.Description);
  }
  w.Key("messages");
  w.BeginArray();
  // Each message becomes one content object of type "text"; no other content type is written.
  for (const PromptMessage& m : result.Messages) {
    w.BeginObject();
    w.Key("role");
    w.String(m.Role);
    w.Key("content");
    w.BeginObject();
    w.Key("type");
    w.String("text");
    w.Key("text");
    w.String(m.Text);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace mcp
