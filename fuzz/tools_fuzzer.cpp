// The sixteen tools as a client reaches them: the input is the JSON text of
// a tools/call "arguments" member, read by the program's JSON reader and
// handed to each tool's call wrapper (extractArguments, then the handler)
// against a fresh in-memory board. Properties:
//  - extractArguments keeps every member of an object and leaves no integer
//    anywhere inside it; anything but an object or null is refused with the
//    "arguments must be a valid JSON object" text;
//  - every result is either "❌ Error: ..." with the error flag or a success
//    text without it, in valid UTF-8, and no handler ever throws (the
//    wrapper would answer "internal error");
//  - success texts have their documented shape: "✓ ..." for the board and
//    notes tools, bare JSON for the knowledge queries, and the JSON inside
//    the listing and clearing texts parses;
//  - notes reach the store already sanitised: sanitising them again changes
//    nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "fake_store.h"
#include "fuzz_support.h"
#include "html_sanitizer.h"
#include "json_reader.h"
#include "tool_handler.h"

namespace {

using qc::fuzz::Require;

constexpr std::string_view kErrorPrefix = "\xe2\x9d\x8c Error: ";
constexpr std::string_view kSuccessPrefix = "\xe2\x9c\x93 ";

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

void CheckNoIntegers(const nlohmann::json& root) {
  std::vector<const nlohmann::json*> pending{&root};
  while (!pending.empty()) {
    const nlohmann::json* v = pending.back();
    pending.pop_back();
    Require(!v->is_number_integer(), "extracted arguments hold only doubles");
    if (v->is_structured()) {
      for (const auto& child : *v) pending.push_back(&child);
    }
  }
}

void CheckExtract(const nlohmann::json& raw) {
  qc::Result<qc::Arguments> args = qc::extractArguments(&raw);
  if (raw.is_null()) {
    Require(args.ok() && args->empty(), "null arguments are an empty map");
    return;
  }
  if (!raw.is_object()) {
    Require(!args.ok() && StartsWith(args.error().message(), "arguments must be a valid JSON object: expected an "
                                                             "object, got "),
            "non-object arguments are refused", args.ok() ? "" : args.error().message());
    return;
  }
  Require(args.ok(), "object arguments are taken");
  Require(args->size() == raw.size(), "every member is kept");
  for (const auto& [key, value] : *args) {
    CheckNoIntegers(value);
    // The readers take any value without failing; UBSan watches the
    // number conversions.
    (void)qc::ReadLimit(*args, key);
    (void)qc::StringList(*args, key);
    (void)qc::IsTrue(*args, key);
    (void)qc::OptionalString(*args, key);
  }
}

enum class Shape { kStatusText, kJson, kNullOrJson };

struct Tool {
  const char* name;
  qc::ToolHandler::HandleMethod handle;  // nullptr: the listing that takes no arguments
  Shape shape;
  const char* jsonAfter;  // the JSON in a status text begins after this, or nullptr
};

// Clearing the board comes last so that every other tool meets the seeded
// tasks.
const Tool kTools[] = {
    {"upsert_knowledge", &qc::ToolHandler::handleUpsertKnowledge, Shape::kStatusText, nullptr},
    {"query_knowledge", &qc::ToolHandler::handleQueryKnowledge, Shape::kJson, nullptr},
    {"get_popular_collections", &qc::ToolHandler::handleGetPopularCollections, Shape::kNullOrJson, nullptr},
    {"create_human_task", &qc::ToolHandler::handleCreateHumanTask, Shape::kStatusText, nullptr},
    {"create_agent_task", &qc::ToolHandler::handleCreateAgentTask, Shape::kStatusText, nullptr},
    {"add_task_prompt_notes", &qc::ToolHandler::handleAddTaskPromptNotes, Shape::kStatusText, nullptr},
    {"update_task_prompt_notes", &qc::ToolHandler::handleUpdateTaskPromptNotes, Shape::kStatusText, nullptr},
    {"add_todo_prompt_notes", &qc::ToolHandler::handleAddTodoPromptNotes, Shape::kStatusText, nullptr},
    {"update_todo_prompt_notes", &qc::ToolHandler::handleUpdateTodoPromptNotes, Shape::kStatusText, nullptr},
    {"update_task_status", &qc::ToolHandler::handleUpdateTaskStatus, Shape::kStatusText, nullptr},
    {"update_todo_status", &qc::ToolHandler::handleUpdateTodoStatus, Shape::kStatusText, nullptr},
    {"list_human_tasks", nullptr, Shape::kStatusText, "\n\nTasks:\n"},
    {"list_agent_tasks", &qc::ToolHandler::handleListAgentTasks, Shape::kStatusText, "\n\nTasks:\n"},
    {"clear_todo_prompt_notes", &qc::ToolHandler::handleClearTodoPromptNotes, Shape::kStatusText, nullptr},
    {"clear_task_prompt_notes", &qc::ToolHandler::handleClearTaskPromptNotes, Shape::kStatusText, nullptr},
    {"clear_task_board", &qc::ToolHandler::handleClearTaskBoard, Shape::kStatusText, "\n\n"},
};

void CheckResult(const Tool& tool, const mcp::ToolResult& r) {
  const std::string where = std::string(tool.name) + ": " + r.text;
  Require(qc::utf8::IsValid(r.text), "result texts are valid UTF-8", where);
  Require(r.isError == StartsWith(r.text, kErrorPrefix), "the error flag goes with the error text", where);
  if (r.isError) {
    Require(!StartsWith(r.text.substr(kErrorPrefix.size()), "internal error"), "handlers never throw", where);
    Require(r.text.size() > kErrorPrefix.size(), "an error says what went wrong", where);
    return;
  }
  switch (tool.shape) {
    case Shape::kStatusText: {
      Require(StartsWith(r.text, kSuccessPrefix), "success texts begin with the check mark", where);
      if (tool.jsonAfter != nullptr) {
        const size_t at = r.text.find(tool.jsonAfter);
        Require(at != std::string::npos, "the JSON part is where it belongs", where);
        Require(qc::ParseJson(std::string_view(r.text).substr(at + std::string_view(tool.jsonAfter).size())).ok(),
                "the JSON part parses", where);
      }
      break;
    }
    case Shape::kNullOrJson:
      if (r.text == "null") break;
      [[fallthrough]];
    case Shape::kJson: {
      auto parsed = qc::ParseJson(r.text);
      Require(parsed.ok() && parsed->is_array(), "query answers are JSON arrays", where);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Only what the JSON reader accepts can ever reach a tool.
  qc::Result<nlohmann::json> raw = qc::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!raw.ok()) return 0;
  CheckExtract(*raw);

  qc::fuzz::FakeTaskStorage tasks;
  qc::fuzz::FakeKnowledgeStorage knowledge;
  qc::ToolHandler handler(tasks, knowledge);
  for (const Tool& tool : kTools) {
    // Each call owns its arguments and may take them apart.
    nlohmann::json arguments = *raw;
    const mcp::ToolResult r =
        tool.handle == nullptr ? handler.handleListHumanTasks() : handler.wrap(tool.handle)(&arguments);
    CheckResult(tool, r);
  }
  for (const std::string& notes : tasks.notesWritten()) {
    Require(qc::SanitizeHtml(notes) == notes, "stored notes are already sanitised", notes);
  }
  return 0;
}
