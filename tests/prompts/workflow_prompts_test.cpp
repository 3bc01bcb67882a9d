// The workflow prompts as a client gets them from the server: what is
// listed, what each message asks the model to do, and that every tool and
// argument a message names is one the server really has.

#include "handlers/prompts/workflow_prompts.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/server.h"

namespace qc {
namespace {

using Json = nlohmann::json;

// The one tool list the tests share (tests/tools/golden/tools_list.json).
Json GoldenTools() {
  // The file is located through QC_SOURCE_DIR when that variable is set and non-empty. Otherwise
  // it is found relative to this source file's directory.
  std::filesystem::path path;
  if (const char* root = std::getenv("QC_SOURCE_DIR"); root != nullptr && *root != '\0') {
    path = std::filesystem::path(root) / "tests/tools/golden/tools_list.json";
  } else {
    std::filesystem::path source = std::filesystem::path(__FILE__).parent_path();
    // A relative __FILE__ is resolved against the running executable's directory, read through
    // /proc/self/exe. The error_code overload keeps a failed read from throwing; the path then
    // stays relative.
    if (source.is_relative()) {
      std::error_code ignored;
      source = std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() / source;
    }
    path = source / ".." / "tools" / "golden" / "tools_list.json";
  }
  std::ifstream in(path);
  // EXPECT is used instead of ASSERT, because gtest's ASSERT can only stop a void function. An
  // unreadable file yields an empty object, which then fails the non-empty tool check.
  EXPECT_TRUE(in.good()) << path;
  // Json::parse throws on a malformed file.
  return in.good() ? Json::parse(in) : Json::object();
}

class WorkflowPromptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The prompts are registered before the session is created and initialized.
    Status s = RegisterWorkflowPrompts(server_);
    ASSERT_TRUE(s.ok()) << s.error().message();
    session_ = server_.NewSession();
    ASSERT_TRUE(Call("initialize", {{"protocolVersion", "2025-11-25"}}).contains("result"));
  }

  Json Call(const std::string& method, const Json& params) {
    // Every call uses id 1. A pending call is run on this thread, and std::get throws if the
    // outcome holds anything other than an Answer.
    mcp::Outcome outcome =
        server_.Handle(session_, server_.Look(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}));
    if (auto* pending = std::get_if<mcp::PendingCall>(&outcome)) outcome = std::move(*pending).Run();
    return Json::parse(std::get<mcp::Answer>(outcome).Text);
  }

  // The text of the prompt's one message.
  std::string Text(const std::string& name, const Json& arguments) {
    // When there is no result, this returns "" after a failed EXPECT, so the caller's step checks
    // fail instead of reading missing members. The final conversion throws if the text is not a
    // string.
    Json reply = Call("prompts/get", {{"name", name}, {"arguments", arguments}});
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    if (!reply.contains("result")) return "";
    const Json& messages = reply["result"]["messages"];
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["role"], "user");
    EXPECT_EQ(messages[0]["content"]["type"], "text");
    return messages[0]["content"]["text"];
  }

  mcp::Server server_{mcp::ServerInfo{"quorvane-coordinator-mcp", "1.0.0"}, 1};
  std::shared_ptr<mcp::Session> session_;
};

TEST_F(WorkflowPromptsTest, ListsTheThreePromptsWithTheirArguments) {
  Json prompts = Call("prompts/list", Json::object())["result"]["prompts"];
  // Prompts are compared by position, so the listed order must be coordinate, report,
  // work-on-my-tasks.
  ASSERT_EQ(prompts.size(), 3u);
  struct Expected {
    std::string Name;
    std::string Title;
    std::string Argument;
    bool Required;
  };
  const std::vector<Expected> expected = {
      {"coordinate", "Coordinate a request", "request", true},
      {"report", "Report progress", "humanTaskId", false},
      {"work-on-my-tasks", "Work on my tasks", "agentName", true},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].Name);
    const Json& p = prompts[i];
    EXPECT_EQ(p["name"], expected[i].Name);
    EXPECT_EQ(p["title"], expected[i].Title);
    EXPECT_FALSE(p["description"].get<std::string>().empty());
    ASSERT_EQ(p["arguments"].size(), 1u);
    EXPECT_EQ(p["arguments"][0]["name"], expected[i].Argument);
    EXPECT_EQ(p["arguments"][0]["required"], expected[i].Required);
    EXPECT_FALSE(p["arguments"][0]["description"].get<std::string>().empty());
  }
}

// Each message walks through its workflow in order: the steps a model must
// take, as the names of what it calls or reads, appear in this order.
TEST_F(WorkflowPromptsTest, EachMessageTakesItsStepsInOrderWithTheArgumentsFilledIn) {
  struct Case {
    std::string Name;
    Json Arguments;
    std::vector<std::string> InOrder;
  };
  // The last two report cases show a blank humanTaskId treated like a missing one: both describe
  // the whole board.
  const std::vector<Case> cases = {
      {"coordinate",
       {{"request", "Add SSO login to the admin console"}},
       {"Add SSO login to the admin console", "`coordinator_create_human_task`", "`prompt`",
        "`coordinator_query_knowledge`", "`coordinator_create_agent_task`", "`humanTaskId`", "`todos`",
        "`contextSummary`", "`coordinator_list_agent_tasks`", "`coordinator_add_task_prompt_notes`",
        "`coordinator_update_task_status`"}},
      {"work-on-my-tasks",
       {{"agentName", "backend-dev"}},
       {"\"backend-dev\"", "`coordinator_list_agent_tasks`", "`agentName` \"backend-dev\"",
        // The notes come before any work is reported.
        "`humanPromptNotes`", "quorvane://task/agent/backend-dev/", "`resources/subscribe`",
        "`subscriptions/listen`", "`notifications/resources/updated`", "`coordinator_query_knowledge`",
        "`coordinator_update_task_status`", "`coordinator_update_todo_status`", "\"blocked\"",
        "`coordinator_upsert_knowledge`"}},
      {"report",
       {{"humanTaskId", "7d0e6c1e-1111-4222-8333-444455556666"}},
       {"human task 7d0e6c1e-1111-4222-8333-444455556666",
        "quorvane://task/human/7d0e6c1e-1111-4222-8333-444455556666", "`coordinator_list_agent_tasks`",
        "`humanTaskId` \"7d0e6c1e-1111-4222-8333-444455556666\"", "blocked", "Do not change anything"}},
      {"report", Json::object(),
       {"everything on the coordinator's board", "`coordinator_list_human_tasks`", "`coordinator_list_agent_tasks`",
        "blocked", "Do not change anything"}},
      // A blank optional argument is one the user skipped: the whole board.
      {"report", {{"humanTaskId", ""}}, {"everything on the coordinator's board", "`coordinator_list_human_tasks`"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name + " " + c.Arguments.dump());
    const std::string text = Text(c.Name, c.Arguments);
    // Each search starts just past the previous match. Steps must therefore appear in order
    // without overlapping, and a step listed twice must occur twice.
    size_t at = 0;
    for (const std::string& step : c.InOrder) {
      const size_t found = text.find(step, at);
      ASSERT_NE(found, std::string::npos) << "\"" << step << "\" missing or out of order in:\n" << text;
      at = found + step.size();
    }
  }
  // With no humanTaskId, the message names no human-task URI at all.
  EXPECT_EQ(Text("report", Json::object()).find("quorvane://task/human/"), std::string::npos);
}

// A renamed tool or argument would leave the prompts sending models to
// something that does not exist.
TEST_F(WorkflowPromptsTest, EveryToolAndArgumentNamedIsReal) {
  const Json golden = GoldenTools();
  // The golden file may hold either an object with a "tools" array or a bare array.
  const Json tools = golden.is_object() ? golden.value("tools", Json::array()) : golden;
  ASSERT_FALSE(tools.empty());
  std::set<std::string> toolNames;
  // Names that are neither tool names nor tool input properties but may still appear between
  // backticks in a message.
  std::set<std::string> known = {
      // Members of the task records the agents read.
      "id", "role", "contextSummary", "todos", "humanPromptNotes", "qdrantCollections", "notes",
      // Protocol names and the prompts themselves.
      "uri", "resources/subscribe", "subscriptions/listen", "notifications.resourceSubscriptions",
      "notifications/resources/updated", "work-on-my-tasks"};
  // Collects every tool name and each top-level input property.
  for (const Json& tool : tools) {
    toolNames.insert(tool["name"].get<std::string>());
    const Json properties = tool["inputSchema"].value("properties", Json::object());
    for (const auto& [property, schema] : properties.items()) {
      known.insert(property);
      // TODO items' own members.
      if (schema.contains("items") && schema["items"].contains("oneOf")) {
        for (const Json& form : schema["items"]["oneOf"]) {
          const Json members = form.value("properties", Json::object());
          for (const auto& [member, unused] : members.items()) known.insert(member);
        }
      }
    }
  }
  // Captures the text between a pair of backticks, one name per match.
  const std::regex quoted("`([^`]+)`");
  size_t checked = 0;
  for (const auto& [name, arguments] : std::vector<std::pair<std::string, Json>>{
           {"coordinate", {{"request", "r"}}}, {"work-on-my-tasks", {{"agentName", "a"}}}, {"report", Json::object()},
           {"report", {{"humanTaskId", "h"}}}}) {
    const std::string text = Text(name, arguments);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), quoted); it != std::sregex_iterator(); ++it) {
      const std::string word = (*it)[1];
      ++checked;
      // A name starting with coordinator_ must be an existing tool. Any other name must be a known
      // property, member or protocol name.
      if (word.rfind("coordinator_", 0) == 0) {
        EXPECT_EQ(toolNames.count(word), 1u) << name << " names a tool that does not exist: " << word;
      } else {
        EXPECT_EQ(known.count(word), 1u) << name << " names something no tool or record has: " << word;
      }
    }
  }
  // More than 40 names are checked over the four renderings, so a regex that matched nothing could
  // not pass.
  EXPECT_GT(checked, 40u);  // the names are really there to check
}

TEST_F(WorkflowPromptsTest, ARequiredArgumentLeftOutIsInvalidParams) {
  for (const auto& [name, argument] : std::vector<std::pair<std::string, std::string>>{
           {"coordinate", "request"}, {"work-on-my-tasks", "agentName"}}) {
    // The arguments member is left out entirely. The error is -32602, with a message naming both
    // the argument and the prompt.
    Json reply = Call("prompts/get", {{"name", name}});
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply["error"]["code"], -32602);
    EXPECT_EQ(reply["error"]["message"],
              "missing required argument \"" + argument + "\" for prompt \"" + name + "\"");
  }
}

}  // namespace
}  // namespace qc
