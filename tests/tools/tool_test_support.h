#pragma once

// Shared pieces of the tool tests: a fixture on a fresh embedded store, a
// call helper that goes through the same call wrapper the server uses, a
// store decorator that fails a chosen call, and text normalisers for the
// parts of a result that change from run to run (UUIDs and times).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/tools/tool_handler.h"
#include "json/json_reader.h"
#include "storage/knowledge/sqlite_knowledge_storage.h"
#include "storage/sqlite/sqlite_database.h"
#include "storage/tasks/sqlite_task_storage.h"
#include "support/embedded_store.h"
#include "support/forwarding_store.h"
#include "support/scratch_dir.h"
#include "support/tool_result_text.h"

namespace qc::tools_test {

// Replaces what differs between runs by fixed markers:
//   <UUID>    a canonical lower-case UUID
//   <CREATED> "2025-03-07 14:05:09 UTC"
//   <SECONDS> "2025-03-07T14:05:09Z" (whole seconds only)
//   <TIME>    any other RFC 3339 time, fraction and zone as written
inline std::string Normalize(const std::string& text) {
  static const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  static const std::regex kCreated("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC");
  static const std::regex kSeconds("\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\"");
  static const std::regex kTime(
      "\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{1,9})?(Z|[+-][0-9]{2}:[0-9]{2})\"");
  std::string out = std::regex_replace(text, kUuid, "<UUID>");
  out = std::regex_replace(out, kCreated, "<CREATED>");
  out = std::regex_replace(out, kSeconds, "\"<SECONDS>\"");
  out = std::regex_replace(out, kTime, "\"<TIME>\"");
  return out;
}

// The value after "Label: " on its own line of a result text.
inline std::string Field(const std::string& text, const std::string& label) {
  const std::string key = label + ": ";
  size_t at = text.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return text.substr(at, text.find('\n', at) - at);
}

// Decorates a store so that its Nth call (counted from 1 over every
// operation) fails with a given error instead of reaching the store. Counts
// every call, failing or not, so tests can also see that a tool made exactly
// one store call, or none.
class FaultPlan {
 public:
  void FailCall(int n, std::string message) {
    failAt_ = n;
    message_ = std::move(message);
  }
  int calls() const { return calls_.load(); }
  // Called once per store operation; an error when this call is to fail.
  std::optional<Error> Next() {
    int n = ++calls_;
    if (n == failAt_) return Error(message_);
    return std::nullopt;
  }

 private:
  std::atomic<int> calls_{0};
  int failAt_ = 0;
  std::string message_;
};

class FaultInjectingTaskStorage : public testing::ForwardingTaskStorage {
 public:
  FaultInjectingTaskStorage(TaskStorage& inner, FaultPlan& plan) : ForwardingTaskStorage(inner), plan_(plan) {}

 private:
  std::optional<Error> Intercept() override { return plan_.Next(); }
  FaultPlan& plan_;
};

class FaultInjectingKnowledgeStorage : public testing::ForwardingKnowledgeStorage {
 public:
  FaultInjectingKnowledgeStorage(KnowledgeStorage& inner, FaultPlan& plan)
      : ForwardingKnowledgeStorage(inner), plan_(plan) {}

 private:
  std::optional<Error> Intercept() override { return plan_.Next(); }
  FaultPlan& plan_;
};

// A fresh embedded store in its own temporary directory, the tool handler on
// top of it (through the fault-injecting decorators, which pass everything
// through unless told otherwise), and Call() to run a tool by name.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    auto stores = testing::OpenEmbeddedStores(dir_.File("board.sqlite3"));
    ASSERT_TRUE(stores.ok()) << stores.error().message();
    db_ = stores->Db;
    tasks_ = std::move(stores->Tasks);
    knowledge_ = std::move(stores->Knowledge);
    faultyTasks_ = std::make_unique<FaultInjectingTaskStorage>(*tasks_, plan_);
    faultyKnowledge_ = std::make_unique<FaultInjectingKnowledgeStorage>(*knowledge_, plan_);
    handler_ = std::make_unique<ToolHandler>(*faultyTasks_, *faultyKnowledge_);
  }

  void TearDown() override {
    handler_.reset();
    faultyTasks_.reset();
    faultyKnowledge_.reset();
    tasks_.reset();
    knowledge_.reset();
    db_.reset();
  }

  // Runs a tool as the server would, through the same call wrapper:
  // `arguments` is the raw JSON text of the call's "arguments" member.
  mcp::ToolResult Call(std::string_view tool, std::string_view arguments) {
    auto parsed = ParseJson(arguments);
    if (!parsed.ok()) {
      ADD_FAILURE() << "bad test arguments " << arguments << ": " << parsed.error().message();
      return {};
    }
    return CallRaw(tool, &*parsed);
  }
  mcp::ToolResult CallJson(std::string_view tool, const nlohmann::json& arguments) {
    return CallRaw(tool, &arguments);
  }
  // A call that carries no "arguments" member at all.
  mcp::ToolResult CallWithoutArguments(std::string_view tool) { return CallRaw(tool, nullptr); }

  mcp::ToolResult CallRaw(std::string_view tool, const nlohmann::json* raw) {
    const ToolHandler::Tool* entry = FindTool(tool);
    if (entry == nullptr) {
      ADD_FAILURE() << "no tool " << tool;
      return {};
    }
    // The wrapper may take the arguments apart; it gets a copy of its own.
    std::optional<nlohmann::json> copy;
    if (raw != nullptr) copy = *raw;
    return AsClientReadsIt(handler_->Wrap(*entry)(copy ? &*copy : nullptr));
  }

  // The text as a client reads it (support/tool_result_text.h).
  static mcp::ToolResult AsClientReadsIt(mcp::ToolResult r) {
    std::optional<std::string> text = testing::ClientText(r);
    if (!text) {
      ADD_FAILURE() << "an escaped text that is not the escape of a plain text: " << r.Text;
      return r;
    }
    return mcp::ToolResult{std::move(*text), r.IsError, false};
  }

  // Board set-up straight on the store (not counted by the fault plan).
  std::string NewHumanTask(const std::string& prompt = "ship it") {
    auto t = tasks_->CreateHumanTask(prompt);
    EXPECT_TRUE(t.ok());
    return t.ok() ? t->ID : std::string();
  }
  AgentTask NewAgentTask(const std::string& humanTaskId, const std::string& agentName,
                         std::vector<std::string> descriptions) {
    std::vector<TodoItemInput> todos;
    for (auto& d : descriptions) todos.push_back(TodoItemInput{d, "", "", "", ""});
    auto t = tasks_->CreateAgentTask({humanTaskId, agentName, "role", todos, "", {}, {}, ""});
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message());
    return t.ok() ? *t : AgentTask{};
  }
  std::optional<std::vector<AgentTask>> AgentTasks() {
    auto list = tasks_->ListAllAgentTasks();
    EXPECT_TRUE(list.ok());
    return list.ok() ? *list : std::nullopt;
  }
  std::optional<std::vector<HumanTask>> HumanTasks() {
    auto list = tasks_->ListAllHumanTasks();
    EXPECT_TRUE(list.ok());
    return list.ok() ? *list : std::nullopt;
  }

  testing::ScratchDir dir_{"qc-tools-test"};
  std::shared_ptr<SqliteDatabase> db_;
  std::unique_ptr<TaskStorage> tasks_;
  std::unique_ptr<KnowledgeStorage> knowledge_;
  FaultPlan plan_;
  std::unique_ptr<FaultInjectingTaskStorage> faultyTasks_;
  std::unique_ptr<FaultInjectingKnowledgeStorage> faultyKnowledge_;
  std::unique_ptr<ToolHandler> handler_;
};

// Result checks that print the whole text on failure.
#define EXPECT_TOOL_OK(result, expectedText)       \
  do {                                             \
    const ::mcp::ToolResult& r_ = (result);        \
    EXPECT_FALSE(r_.IsError) << r_.Text;           \
    EXPECT_EQ(r_.Text, (expectedText));            \
  } while (0)

#define EXPECT_TOOL_ERROR(result, expectedMessage)                 \
  do {                                                             \
    const ::mcp::ToolResult& r_ = (result);                        \
    EXPECT_TRUE(r_.IsError) << r_.Text;                            \
    EXPECT_EQ(r_.Text, std::string("❌ Error: ") + (expectedMessage)); \
  } while (0)

}  // namespace qc::tools_test
