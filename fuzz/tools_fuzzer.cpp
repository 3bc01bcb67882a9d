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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/tools/arguments.h"
#include "fuzz_support.h"
#include "storage/validation/html_sanitizer.h"
#include "json/json_reader.h"
#include "support/memory_store.h"
#include "support/tool_result_text.h"
#include "handlers/tools/tool_handler.h"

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

// What a tool's success looks like. Most tools answer with a plain status
// text; only the exceptions are listed, and each must name a real tool.
struct Expectation {
  Shape Shape = Shape::kStatusText;
  const char* JsonAfter = nullptr;  // the JSON in a status text begins after this, or nullptr
};

struct Special {
  std::string_view Name;
  Expectation Expect;
};

constexpr Special kSpecials[] = {
    {"coordinator_query_knowledge", {Shape::kJson, nullptr}},
    {"coordinator_get_popular_collections", {Shape::kNullOrJson, nullptr}},
    {"coordinator_list_human_tasks", {Shape::kStatusText, "\n\nTasks:\n"}},
    {"coordinator_list_agent_tasks", {Shape::kStatusText, "\n\nTasks:\n"}},
    {"coordinator_clear_task_board", {Shape::kStatusText, "\n\n"}},
};

// Clearing the whole board runs after every other tool, so that they all
// meet the tasks the earlier ones made.
constexpr std::string_view kClearsTheBoard = "coordinator_clear_task_board";

Expectation ExpectationOf(std::string_view name) {
  for (const Special& s : kSpecials) {
    if (s.Name == name) return s.Expect;
  }
  return {};
}

void CheckResult(std::string_view name, const mcp::ToolResult& given) {
  const std::optional<std::string> text = qc::testing::ClientText(given);
  Require(text.has_value(), "an escaped text is the escape of its plain text", std::string(name) + ": " + given.Text);
  const mcp::ToolResult r{*text, given.IsError, false};
  const Expectation expect = ExpectationOf(name);
  const std::string where = std::string(name) + ": " + r.Text;
  Require(qc::utf8::IsValid(r.Text), "result texts are valid UTF-8", where);
  Require(r.IsError == StartsWith(r.Text, kErrorPrefix), "the error flag goes with the error text", where);
  if (r.IsError) {
    Require(!StartsWith(r.Text.substr(kErrorPrefix.size()), "internal error"), "handlers never throw", where);
    Require(r.Text.size() > kErrorPrefix.size(), "an error says what went wrong", where);
    return;
  }
  switch (expect.Shape) {
    case Shape::kStatusText: {
      Require(StartsWith(r.Text, kSuccessPrefix), "success texts begin with the check mark", where);
      if (expect.JsonAfter != nullptr) {
        const size_t at = r.Text.find(expect.JsonAfter);
        Require(at != std::string::npos, "the JSON part is where it belongs", where);
        Require(qc::ParseJson(std::string_view(r.Text).substr(at + std::string_view(expect.JsonAfter).size())).ok(),
                "the JSON part parses", where);
      }
      break;
    }
    case Shape::kNullOrJson:
      if (r.Text == "null") break;
      [[fallthrough]];
    case Shape::kJson: {
      auto parsed = qc::ParseJson(r.Text);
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

  static const bool kSpecialsNameRealTools = [] {
    for (const Special& s : kSpecials) Require(qc::FindTool(s.Name) != nullptr, "an expectation names a tool", s.Name);
    return true;
  }();
  (void)kSpecialsNameRealTools;

  // A fresh board for every input, with counted ids and a ticking clock.
  auto board = std::make_shared<qc::testing::MemoryBoard>();
  const auto source = qc::testing::MemoryStoreSource::Counted();
  qc::testing::MemoryTaskStorage tasks(board, source);
  qc::testing::MemoryKnowledgeStorage knowledge(board, source);
  tasks.AddSampleBoard();
  // One entry in collection "c", with metadata, so queries can find it.
  (void)knowledge.Upsert("c", "retry with backoff", nlohmann::json{{"agent", "bot"}, {"weight", 0.5}});
  qc::ToolHandler handler(tasks, knowledge);
  auto run = [&](const qc::ToolHandler::Tool& tool) {
    // Each call owns its arguments and may take them apart.
    nlohmann::json arguments = *raw;
    CheckResult(tool.Definition().Name, handler.Wrap(tool)(&arguments));
  };
  for (const qc::ToolHandler::Tool& tool : qc::AllTools()) {
    if (tool.Definition().Name != kClearsTheBoard) run(tool);
  }
  run(*qc::FindTool(kClearsTheBoard));
  for (const std::string& notes : board->NotesWritten) {
    Require(qc::SanitizeHtml(notes) == notes, "stored notes are already sanitised", notes);
  }
  return 0;
}
