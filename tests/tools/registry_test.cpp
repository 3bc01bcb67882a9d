// The tools as a client meets them: registered on a real MCP server, listed
// with tools/list and called with tools/call.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <variant>

#include "json/json_reader.h"
#include "tool_test_support.h"

namespace qc::tools_test {
namespace {

using nlohmann::json;

// Resolves the golden tools/list file. A non-empty QC_SOURCE_DIR wins. Otherwise it uses the
// directory of this source file, with a "golden" subdirectory.
std::string GoldenPath() {
  if (const char* root = std::getenv("QC_SOURCE_DIR"); root != nullptr && *root != '\0') {
    return std::string(root) + "/tests/tools/golden/tools_list.json";
  }
  // Run by hand: __FILE__ may be relative to the compile directory, which is
  // the directory the test binary is built in.
  std::filesystem::path source = std::filesystem::path(__FILE__).parent_path();
  // A relative __FILE__ is anchored at the running executable's directory. If read_symlink fails,
  // it yields an empty path, whose parent is empty, so the path stays relative to the working
  // directory.
  if (source.is_relative()) {
    std::error_code ignored;
    source = std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() / source;
  }
  return (source / "golden" / "tools_list.json").string();
}

// Each test gets a real mcp::Server with every tool of handler_ registered, one session, and a
// completed initialize handshake. Tests then speak JSON-RPC to it as a client would.
class RegistryTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    server_ = std::make_unique<mcp::Server>(mcp::ServerInfo{"quorvane-coordinator-mcp", "1.0.0"}, 2);
    // Registration happens before any request, so tools/list and tools/call in the tests see the
    // full set.
    Status registered = handler_->RegisterToolHandlers(*server_);
    ASSERT_TRUE(registered.ok()) << registered.error().message();
    session_ = server_->NewSession();
    // The handshake uses id 0. CallTool pre-increments nextId_ from 0, so its first request has id
    // 1.
    json init = Send(json{{"jsonrpc", "2.0"},
                          {"id", 0},
                          {"method", "initialize"},
                          {"params",
                           {{"protocolVersion", "2025-06-18"},
                            {"capabilities", json::object()},
                            {"clientInfo", {{"name", "tools-test"}, {"version", "0"}}}}}});
    ASSERT_TRUE(init.contains("result")) << init.dump();
    // This message has no id, so it is a notification. It goes straight to Handle, and its outcome
    // is dropped rather than passed to Send, which would wait for a reply that never comes.
    server_->Handle(session_, server_->Look(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
  }

  void TearDown() override {
    // server_ is null when SetUp failed before creating it.
    if (server_) server_->Drain();
    server_.reset();
    ToolTest::TearDown();
  }

  // One request, its parsed response; a bounded wait so nothing can hang.
  json Send(json message) {
    // The promise is shared so that the posted callback keeps it alive. This matters if Send has
    // already returned after the timeout and the pool answers later.
    auto promise = std::make_shared<std::promise<std::string>>();
    std::future<std::string> reply = promise->get_future();
    mcp::Outcome outcome = server_->Handle(session_, server_->Look(std::move(message)));
    // The Outcome is either an Answer produced inline or a PendingCall that must be posted to the
    // server's pool. Both paths end in the same future.
    if (auto* answer = std::get_if<mcp::Answer>(&outcome)) {
      promise->set_value(answer->Text);
    } else {
      // The pool runs it, as for a transport that posts its calls.
      server_->Post(std::move(std::get<mcp::PendingCall>(outcome)),
                    [promise](mcp::Answer answer) { promise->set_value(answer.Text); });
    }
    // On timeout the failure is recorded, and a null json is returned, so callers fail on their
    // own checks instead of blocking.
    if (reply.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no reply within 20 s";
      return json();
    }
    // A reply that is not valid JSON fails here and also comes back as null json.
    auto parsed = ParseJson(reply.get());
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? *parsed : json();
  }

  // tools/call with the given params.arguments text, or without the member.
  json CallTool(const std::string& name, std::optional<std::string> argumentsText) {
    // dump() of a json string quotes and escapes the name.
    std::string text = R"({"jsonrpc":"2.0","id":)" + std::to_string(++nextId_) +
                       R"(,"method":"tools/call","params":{"name":)" + json(name).dump();
    if (argumentsText) text += R"(,"arguments":)" + *argumentsText;
    text += "}}";
    auto message = ParseJson(text);
    EXPECT_TRUE(message.ok()) << text;
    if (!message.ok()) return json();
    json response = Send(std::move(*message));
    EXPECT_TRUE(response.contains("result")) << response.dump();
    // Without a result member, this returns null json. TextOf on that throws through at().
    return response.value("result", json());
  }

  // Returns the text of the first content entry. at() throws if content is missing or empty.
  static std::string TextOf(const json& result) { return result.at("content").at(0).at("text").get<std::string>(); }

  std::unique_ptr<mcp::Server> server_;
  std::shared_ptr<mcp::Session> session_;
  int nextId_ = 0;
};

// The tool count is checked twice, on the server directly and again through the listing compared
// with the golden file.
TEST_F(RegistryTest, ToolsListMatchesTheGoldenDefinitions) {
  EXPECT_EQ(server_->ToolCount(), 16u);
  std::ifstream in(GoldenPath());
  ASSERT_TRUE(in) << GoldenPath();
  std::stringstream golden;
  golden << in.rdbuf();
  auto expected = ParseJson(golden.str());
  ASSERT_TRUE(expected.ok()) << expected.error().message();

  json response = Send(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  ASSERT_TRUE(response.contains("result")) << response.dump();
  const json& result = response["result"];
  // No nextCursor means all 16 tools come back in a single page.
  EXPECT_FALSE(result.contains("nextCursor"));
  ASSERT_TRUE(result.contains("tools"));
  // Compared as parsed JSON: order of tools matters (byte order of names),
  // order of members within an object does not.
  EXPECT_EQ(result["tools"], *expected) << result["tools"].dump(2);
  for (const json& tool : result["tools"]) {
    // Exactly five members each, so any extra member in a definition fails even if the golden file
    // were updated to include it.
    EXPECT_EQ(tool.size(), 5u) << "name, title, description, inputSchema and annotations only: " << tool.dump();
  }
}

// Sends each of four non-object argument values to every listed tool. That is 64 calls.
TEST_F(RegistryTest, ArgumentsThatAreNotAnObjectFailEveryToolButTheHumanTaskListing) {
  json list = Send(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  ASSERT_EQ(list["result"]["tools"].size(), 16u);
  for (const json& tool : list["result"]["tools"]) {
    const std::string name = tool["name"];
    SCOPED_TRACE(name);
    for (const char* bad : {"[1]", R"("text")", "7", "false"}) {
      json result = CallTool(name, bad);
      const ToolHandler::Tool* entry = FindTool(name);
      ASSERT_NE(entry, nullptr);
      // The only tool that does not take arguments ignores the bad value and answers its empty
      // listing. Its tasks print as "null".
      if (!entry->TakesArguments) {
        ASSERT_EQ(name, "coordinator_list_human_tasks");
        EXPECT_EQ(TextOf(result), "✓ Retrieved 0 human tasks\n\nTasks:\nnull");
        EXPECT_FALSE(result.contains("isError"));
        continue;
      }
      // The expected wording names the JSON kind: "[1]" gives array, "\"text\"" gives string, "7"
      // gives number and "false" gives boolean.
      const std::string kind = json::parse(bad).is_array()    ? "array"
                               : json::parse(bad).is_string() ? "string"
                               : json::parse(bad).is_number() ? "number"
                                                              : "boolean";
      EXPECT_EQ(TextOf(result),
                "❌ Error: failed to extract arguments: arguments must be a valid JSON object: expected an object, got " +
                    kind);
      EXPECT_EQ(result.value("isError", false), true);
      EXPECT_EQ(result["content"].size(), 1u);
      EXPECT_EQ(result["content"][0]["type"], "text");
    }
  }
  // No human task was stored, which shows the creation tool rejected every bad value before doing
  // any work.
  EXPECT_FALSE(HumanTasks().has_value()) << "no handler may have run";
}

// An absent arguments member, null and {} must all produce the same answer for each tool.
TEST_F(RegistryTest, AbsentOrNullArgumentsReachTheHandlerAsAnEmptyMap) {
  const struct {
    const char* Tool;
    const char* Text;
  } kCases[] = {
      {"coordinator_upsert_knowledge", "❌ Error: collection parameter is required and must be a non-empty string"},
      {"coordinator_query_knowledge", "❌ Error: collection parameter is required and must be a non-empty string"},
      {"coordinator_get_popular_collections", "null"},
      {"coordinator_create_human_task", "❌ Error: prompt parameter is required and must be a non-empty string"},
      {"coordinator_create_agent_task", "❌ Error: humanTaskId parameter is required and must be a non-empty string"},
      {"coordinator_update_task_status", "❌ Error: taskId parameter is required and must be a non-empty string"},
      {"coordinator_update_todo_status", "❌ Error: agentTaskId parameter is required and must be a non-empty string"},
      {"coordinator_list_human_tasks", "✓ Retrieved 0 human tasks\n\nTasks:\nnull"},
      {"coordinator_list_agent_tasks", "✓ Retrieved 0 agent tasks\n\nTasks:\nnull"},
      {"coordinator_clear_task_board", "❌ Error: Confirmation required: set confirm=true to clear all tasks"},
      {"coordinator_add_task_prompt_notes", "❌ Error: agentTaskId parameter is required and must be a non-empty string"},
      {"coordinator_update_task_prompt_notes",
       "❌ Error: agentTaskId parameter is required and must be a non-empty string"},
      {"coordinator_clear_task_prompt_notes",
       "❌ Error: agentTaskId parameter is required and must be a non-empty string"},
      {"coordinator_add_todo_prompt_notes", "❌ Error: agentTaskId parameter is required and must be a non-empty string"},
      {"coordinator_update_todo_prompt_notes",
       "❌ Error: agentTaskId parameter is required and must be a non-empty string"},
      {"coordinator_clear_todo_prompt_notes",
       "❌ Error: agentTaskId parameter is required and must be a non-empty string"},
  };
  // Every tool in the table answers here: a new one without a row fails.
  for (const ToolHandler::Tool& tool : AllTools()) {
    const std::string& name = tool.Definition().Name;
    SCOPED_TRACE(name);
    // The table is looked up by each registered tool's name. A tool missing from the table fails
    // the ASSERT.
    const auto row = std::find_if(std::begin(kCases), std::end(kCases), [&](const auto& c) { return name == c.Tool; });
    ASSERT_NE(row, std::end(kCases));
    const auto& c = *row;
    for (std::optional<std::string> args : {std::optional<std::string>(), std::optional<std::string>("null"),
                                            std::optional<std::string>("{}")}) {
      json result = CallTool(c.Tool, args);
      EXPECT_EQ(TextOf(result), c.Text) << (args ? *args : "absent");
      // rfind with position 0 tests for a prefix. For example, "null" from
      // coordinator_get_popular_collections does not start with the error mark, so no isError
      // member is expected.
      const bool isError = std::string(c.Text).rfind("❌", 0) == 0;
      // A success carries no isError member at all.
      EXPECT_EQ(result.contains("isError"), isError);
    }
  }
}

// With a repeated key, the last value wins both in the answer and in the store.
TEST_F(RegistryTest, AKeyGivenTwiceUsesItsLastValue) {
  json result = CallTool("coordinator_create_human_task", R"({"prompt": "first", "prompt": "second"})");
  // The last 16 bytes are "\n\n" (2), "Prompt: " (8) and "second" (6).
  EXPECT_EQ(TextOf(result).substr(TextOf(result).size() - 16), "\n\nPrompt: second");
  auto humans = HumanTasks();
  ASSERT_TRUE(humans.has_value());
  ASSERT_EQ(humans->size(), 1u);
  EXPECT_EQ((*humans)[0].Prompt, "second");
}

// An unknown tool answers with a JSON-RPC error object, code -32602 (invalid params). It does not
// produce a tool result with isError.
TEST_F(RegistryTest, AnUnknownToolIsAProtocolErrorNotAResult) {
  auto message = ParseJson(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"coordinator_nope"}})");
  ASSERT_TRUE(message.ok());
  json response = Send(*message);
  ASSERT_TRUE(response.contains("error")) << response.dump();
  EXPECT_EQ(response["error"]["code"], -32602);
  EXPECT_EQ(response["error"]["message"], R"(unknown tool "coordinator_nope")");
}

}  // namespace
}  // namespace qc::tools_test
