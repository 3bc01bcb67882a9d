/*
 * Tests the handler that publishes task records as server resources: the text-truncation helper,
 * the URI builders, the registration of one resource per task at start-up, the two URI templates,
 * and reads through all of them. The fixture opens embedded SQLite stores in a scratch directory
 * and wraps the task store in a scripted store whose hooks can replace the answers of four store
 * methods. Start then builds a server, registers the handler over that wrapper and initializes a
 * session, and Call pushes JSON-RPC messages through it. Tasks are created on the real store, so
 * hooks change only what the handler sees. Hooks and tasks set before Start shape the listing;
 * changes made after Start show only in reads, because the listing is a snapshot.
 */
#include "handlers/resources/resource_handler.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json_writer.h"
#include "mcp/server.h"
#include "storage/sqlite/sqlite_database.h"
#include "storage/knowledge/sqlite_knowledge_storage.h"
#include "storage/tasks/sqlite_task_storage.h"
#include "support/embedded_store.h"
#include "support/forwarding_store.h"
#include "support/scratch_dir.h"
#include "storage/tasks/task_records.h"
#include "common/time.h"

namespace qc {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;
using testing::ForwardingTaskStorage;
using testing::ScratchDir;

// ---- A store whose answers a test can replace ------------------------------

// Passes every call to a real store unless the test installed a hook for it.
class ScriptedTaskStorage : public ForwardingTaskStorage {
 public:
  // Keeps a reference to the real store, so that store must outlive this one; TearDown resets this
  // wrapper before the real store for that reason.
  explicit ScriptedTaskStorage(TaskStorage& real) : ForwardingTaskStorage(real) {}

  // An empty hook lets the call through to the real store. A hook that has been set answers every
  // later call of its method, including calls from a handler registered before it was installed.
  std::function<Result<std::optional<std::vector<HumanTask>>>()> ListHumans;
  std::function<Result<std::optional<std::vector<AgentTask>>>()> ListAgents;
  std::function<Result<HumanTask>(const std::string&)> GetHuman;
  std::function<Result<AgentTask>(const std::string&)> GetAgent;

  // Each override tests its hook at call time rather than at construction, so a test may install
  // or replace a hook after Start.
  Result<AgentTask> GetAgentTask(const std::string& id) override {
    return GetAgent ? GetAgent(id) : ForwardingTaskStorage::GetAgentTask(id);
  }
  Result<HumanTask> GetHumanTask(const std::string& id) override {
    return GetHuman ? GetHuman(id) : ForwardingTaskStorage::GetHumanTask(id);
  }
  Result<std::optional<std::vector<AgentTask>>> ListAllAgentTasks() override {
    return ListAgents ? ListAgents() : ForwardingTaskStorage::ListAllAgentTasks();
  }
  Result<std::optional<std::vector<HumanTask>>> ListAllHumanTasks() override {
    return ListHumans ? ListHumans() : ForwardingTaskStorage::ListAllHumanTasks();
  }
};

// ---- Fixture: a fresh embedded store and a server speaking to it ----------

class ResourceTest : public ::testing::Test {
 protected:
  // The ASSERTs stop the test if the scratch directory or the stores cannot be opened. This keeps
  // later steps from dereferencing null pointers.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    auto stores = testing::OpenEmbeddedStores(dir_.File("board.db"));
    ASSERT_TRUE(stores.ok()) << stores.error().message();
    // The database is shared with the stores, while the task and knowledge stores are moved out so
    // the fixture owns them.
    db_ = stores->Db;
    realTasks_ = std::move(stores->Tasks);
    knowledge_ = std::move(stores->Knowledge);
    tasks_ = std::make_unique<ScriptedTaskStorage>(*realTasks_);
  }

  // Objects go down in dependency order. The server goes first, since handlers registered on it
  // were built over tasks_. Next comes the wrapper, then the real store it forwards to, and the
  // database last.
  void TearDown() override {
    server_.reset();
    tasks_.reset();
    realTasks_.reset();
    knowledge_.reset();
    db_.reset();
  }

  // Returns the scripted wrapper, so updates and lookups made by a test pass through any installed
  // hook.
  TaskStorage& store() { return *tasks_; }

  // Creates the task on the real store, bypassing hooks. On failure it records a non-fatal failure
  // and returns a default task, so the test goes on with an empty ID instead of crashing.
  HumanTask NewHuman(const std::string& prompt) {
    auto task = realTasks_->CreateHumanTask(prompt);
    EXPECT_TRUE(task.ok()) << task.error().message();
    return task.ok() ? *task : HumanTask{};
  }

  // The aggregate passes the parent ID, agent name and role, then one entry whose first field is
  // "Do it" with the rest empty; all later fields are left empty too.
  AgentTask NewAgent(const std::string& parent, const std::string& agentName, const std::string& role) {
    auto task = realTasks_->CreateAgentTask({parent, agentName, role, {{"Do it", "", "", "", ""}}, "", {}, {}, ""});
    EXPECT_TRUE(task.ok()) << task.error().message();
    return task.ok() ? *task : AgentTask{};
  }

  // Builds the server and registers the resources, as start-up does.
  void Start() {
    // The handler is a local that dies at the end of Start, yet later reads in every test still
    // succeed, so they depend only on what registration left in the server.
    server_ = std::make_unique<mcp::Server>(mcp::ServerInfo{"test", "1"}, 2);
    ResourceHandler handler(*tasks_);
    handler.RegisterResourceHandlers(*server_);
    // Every test must call Start before Call, ListResources or Read, since those dereference
    // server_ and session_.
    session_ = server_->NewSession();
    Json reply = Call("initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                                     {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
  }

  // One request through the server; the parsed response.
  Json Call(const std::string& method, const Json& params) {
    // Each request gets the next ID, starting at 1 for every fixture, so IDs in one test never
    // repeat.
    Json message = {{"jsonrpc", "2.0"}, {"id", ++lastId_}, {"method", method}, {"params", params}};
    // Handle either answers at once or returns a PendingCall, which is run here synchronously. Any
    // other outcome makes std::get throw and fails the test.
    mcp::Outcome outcome = server_->Handle(session_, server_->Look(std::move(message)));
    if (auto* pending = std::get_if<mcp::PendingCall>(&outcome)) outcome = std::move(*pending).Run();
    // The answer text is the whole JSON-RPC response, carrying either "result" or "error".
    return Json::parse(std::get<mcp::Answer>(outcome).Text);
  }

  // Uses EXPECT, not ASSERT, so on an error reply it still returns. The non-const json operator[]
  // then inserts nulls and yields null for "resources" rather than throwing.
  Json ListResources() {
    Json reply = Call("resources/list", Json::object());
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply["result"]["resources"];
  }

  // Returns the whole reply so tests can check either the result or the error object.
  Json Read(const std::string& uri) { return Call("resources/read", {{"uri", uri}}); }

  // Protected so test bodies can install hooks and inspect the server directly.
  std::unique_ptr<ScriptedTaskStorage> tasks_;
  std::unique_ptr<KnowledgeStorage> knowledge_;
  std::unique_ptr<mcp::Server> server_;

 private:
  // Created on construction; SetUp checks ok() before putting the database file in it.
  ScratchDir dir_{"qc-resources"};
  std::shared_ptr<SqliteDatabase> db_;
  std::unique_ptr<TaskStorage> realTasks_;
  std::shared_ptr<mcp::Session> session_;
  int lastId_ = 0;
};

// Builds the expected read text with the same writer and indented layout. Comparing reads against
// it pins the handler's output byte for byte to this serializer.
template <typename Record>
std::string Indented(const Record& record) {
  JsonWriter writer(JsonWriter::Layout::kIndented);
  WriteJson(writer, record);
  return writer.Take();
}

// ---- truncateText ------------------------------------------------------------

TEST(TruncateTextTest, CutsBytesAndAddsEllipsis) {
  // Limit 50 counts bytes. Fifty bytes stay as they are with no ellipsis, while 51 bytes become
  // the first 50 plus "...".
  struct Case {
    std::string Text;
    std::string Expected;
  };
  const std::string fifty(50, 'p');
  // For a two-byte UTF-8 character starting at byte 50, 49 letters plus its first byte fill the
  // limit, so the result ends in half a character before the "...".
  const std::vector<Case> cases = {
      {"", ""},
      {"short", "short"},
      {fifty, fifty},
      {fifty + "q", fifty + "..."},
      {fifty + "much longer than that", fifty + "..."},
      // 49 letters and a two-byte character: the cut falls between its bytes.
      {std::string(49, 'a') + "\xC3\xA9z", std::string(49, 'a') + "\xC3" + "..."},
      // 48 letters and the same character: it ends exactly at byte 50.
      {std::string(48, 'a') + "\xC3\xA9z", std::string(48, 'a') + "\xC3\xA9..."},
  };
  // Streaming the input makes a failing case name the text that broke.
  for (const Case& c : cases) EXPECT_EQ(truncateText(c.Text, 50), c.Expected) << c.Text;
}

// ---- URIs --------------------------------------------------------------------

TEST(TaskUriTest, EscapesOnlyValuesThatWouldNotParse) {
  struct Case {
    std::string AgentName;
    std::string ExpectedSegment;
  };
  // The segment stays as stored unless some byte would not parse: a control byte, a byte that is
  // not valid UTF-8, or a '%' that does not start a two-hex-digit escape. For example, "100%"
  // fails the check and becomes "100%25", while "50%25" is kept. Once escaping starts, the whole
  // segment is escaped.
  const std::vector<Case> cases = {
      {"alpha", "alpha"},
      {"back-end_dev.2~x", "back-end_dev.2~x"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},   // bytes above 0x7f parse as they are
      {"team/lead", "team/lead"},       // parses, so left alone
      {"50%25", "50%25"},               // a valid escape already
      {"%41", "%41"},
      {"Backend Dev", "Backend Dev"},   // blanks, '?' and '#' parse
      {"what?#x", "what?#x"},
      {"", ""},
      {"tab\there", "tab%09here"},
      {"line\nbreak", "line%0Abreak"},
      {"100%", "100%25"},
      {"50%zz", "50%25zz"},
      // Once escaping, '/' and non-ASCII bytes are escaped too, so the
      // segment decodes back to exactly the stored name.
      {"a b/c\xC3\xA9%", "a%20b%2Fc%C3%A9%25"},
      // Bytes that are not UTF-8 would reach the client as U+FFFD.
      {"bad\xFF", "bad%FF"},
      {"del\x7f", "del%7F"},
      {"keep:@!$&'()*+,;=", "keep:@!$&'()*+,;="},
  };
  // The ID "id-1" is constant, so each case checks only how the agent name is rendered.
  for (const Case& c : cases) {
    EXPECT_EQ(AgentTaskUri(c.AgentName, "id-1"), "quorvane://task/agent/" + c.ExpectedSegment + "/id-1")
        << c.AgentName;
  }
  // IDs follow the same rule as agent names: a blank is kept and a tab becomes %09. An agent
  // task's ID is escaped on its own, apart from its name.
  EXPECT_EQ(HumanTaskUri("0f8e2a9c-1b2c-4d5e-8f90-a1b2c3d4e5f6"),
            "quorvane://task/human/0f8e2a9c-1b2c-4d5e-8f90-a1b2c3d4e5f6");
  EXPECT_EQ(HumanTaskUri("odd id"), "quorvane://task/human/odd id");
  EXPECT_EQ(HumanTaskUri("odd\tid"), "quorvane://task/human/odd%09id");
  EXPECT_EQ(AgentTaskUri("a", "odd\tid"), "quorvane://task/agent/a/odd%09id");
}

// ---- Registration and listing ---------------------------------------------------

TEST_F(ResourceTest, RegistersOneResourcePerTaskWithNamesAndDescriptions) {
  // Four human tasks and two agent tasks give six resources. The prompts sit at the 50-byte edge
  // so that names show truncation.
  const std::string fifty(50, 'p');
  HumanTask exact = NewHuman(fifty);
  HumanTask longer = NewHuman(fifty + "q");
  HumanTask split = NewHuman(std::string(49, 'a') + "\xC3\xA9 and more");
  HumanTask empty = NewHuman("");
  AgentTask beta = NewAgent(exact.ID, "beta", "Review the API");
  AgentTask alpha = NewAgent(exact.ID, "alpha", "Write the API");
  Start();

  // 6 is 4 human plus 2 agent tasks; the count comes straight from the server, before any listing
  // request.
  EXPECT_EQ(server_->ResourceCount(), 6u);
  struct Expected {
    std::string Uri;
    std::string Name;
    std::string Description;
  };
  // New tasks are pending. The human description formats CreatedAt with FormatPlainUtcTime, while
  // the name carries the truncated prompt.
  auto human = [](const HumanTask& t, const std::string& name) {
    return Expected{"quorvane://task/human/" + t.ID, "Human Task: " + name,
                    "Human task created at " + FormatPlainUtcTime(t.CreatedAt) + " with status: pending"};
  };
  // The agent name is "Agent Task: " + name + " - " + role, and the description cites the parent's
  // ID.
  auto agent = [](const AgentTask& t) {
    return Expected{"quorvane://task/agent/" + t.AgentName + "/" + t.ID, "Agent Task: " + t.AgentName + " - " + t.Role,
                    "Agent task for " + t.AgentName + " (parent: " + t.HumanTaskID + ") with status: pending"};
  };
  // Beta is created before alpha, but sorting by URI puts alpha first, which the checks after the
  // loop confirm.
  std::vector<Expected> expected = {
      human(exact, fifty),
      human(longer, fifty + "..."),
      // The broken byte reaches the client as U+FFFD.
      human(split, std::string(49, 'a') + "\xEF\xBF\xBD..."),
      human(empty, ""),
      agent(beta),
      agent(alpha),
  };
  // The listing is in byte order of the URIs: agent tasks first.
  std::sort(expected.begin(), expected.end(), [](const Expected& a, const Expected& b) { return a.Uri < b.Uri; });

  Json listed = ListResources();
  ASSERT_EQ(listed.size(), expected.size()) << listed.dump();
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].Uri);
    EXPECT_EQ(listed[i]["uri"], expected[i].Uri);
    EXPECT_EQ(listed[i]["name"], expected[i].Name);
    EXPECT_EQ(listed[i]["description"], expected[i].Description);
    EXPECT_EQ(listed[i]["mimeType"], "application/json");
  }
  EXPECT_EQ(listed[0]["uri"], "quorvane://task/agent/alpha/" + alpha.ID);
  EXPECT_EQ(listed[1]["uri"], "quorvane://task/agent/beta/" + beta.ID);
  // Which human task sorts first depends on generated IDs, so this checks only the timestamp's
  // shape.
  EXPECT_THAT(listed[2]["description"].get<std::string>(),
              ::testing::MatchesRegex("Human task created at [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                    "with status: pending"));
}

// The listing is an empty array, not null, when no task exists.
TEST_F(ResourceTest, EmptyBoardGivesNoResources) {
  Start();
  EXPECT_EQ(server_->ResourceCount(), 0u);
  EXPECT_EQ(ListResources(), Json::array());
}

// Only the human listing fails, so the one agent task is still registered and listed.
TEST_F(ResourceTest, FailedListingLeavesThatKindOutAndIsLogged) {
  HumanTask parent = NewHuman("parent");
  AgentTask agent = NewAgent(parent.ID, "alpha", "role");
  // Wrap puts its text before the cause with ": ", giving "failed to list human tasks: connection
  // refused" in the log.
  tasks_->ListHumans = []() -> Result<std::optional<std::vector<HumanTask>>> {
    return Error("connection refused").Wrap("failed to list human tasks");
  };
  ::testing::internal::CaptureStderr();
  // Stderr is captured around Start because registration, and so the listing failure, happens
  // there.
  Start();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(server_->ResourceCount(), 1u);
  Json listed = ListResources();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["uri"], "quorvane://task/agent/alpha/" + agent.ID);
  // The log line is tab-separated: level, message, then the fields as JSON with the error text and
  // the kind of task.
  EXPECT_THAT(log, HasSubstr("\tERROR\t"));
  EXPECT_THAT(log, HasSubstr("\tFailed to list tasks for resources\t"
                             "{\"error\": \"failed to list human tasks: connection refused\", \"kind\": \"human\"}"));
}

// Start's own ASSERT on the initialize reply passes here, so failed listings do not stop
// registration or start-up.
TEST_F(ResourceTest, BothListingsFailingStillRegistersWithoutError) {
  NewHuman("parent");
  tasks_->ListHumans = []() -> Result<std::optional<std::vector<HumanTask>>> { return Error("h"); };
  tasks_->ListAgents = []() -> Result<std::optional<std::vector<AgentTask>>> { return Error("a"); };
  ::testing::internal::CaptureStderr();
  Start();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(server_->ResourceCount(), 0u);
  EXPECT_THAT(log, HasSubstr("\tFailed to list tasks for resources\t{\"error\": \"h\", \"kind\": \"human\"}"));
  EXPECT_THAT(log, HasSubstr("\tFailed to list tasks for resources\t{\"error\": \"a\", \"kind\": \"agent\"}"));
}

// ---- Reads -------------------------------------------------------------------

TEST_F(ResourceTest, ReadGivesTheCurrentRecordAsIndentedJson) {
  // The prompt holds '<', '>' and '&' to show how the writer escapes them in the read text.
  HumanTask parent = NewHuman("Plan <the> release & ship");
  AgentTask agent = NewAgent(parent.ID, "alpha", "Write the API");
  Start();

  // Status changes go through the wrapper after Start, and the registered resources were built
  // before them.
  ASSERT_TRUE(store().UpdateTaskStatus(parent.ID, task_status::kInProgress, "started").ok());
  ASSERT_TRUE(store().UpdateTaskStatus(agent.ID, task_status::kBlocked, "").ok());

  // The listing keeps the start-up status...
  Json listed = ListResources();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_THAT(listed[0]["description"].get<std::string>(), ::testing::EndsWith("with status: pending"));
  EXPECT_THAT(listed[1]["description"].get<std::string>(), ::testing::EndsWith("with status: pending"));

  // ...while a read shows the record as it is now.
  const std::string humanUri = "quorvane://task/human/" + parent.ID;
  Json humanRead = Read(humanUri);
  ASSERT_TRUE(humanRead.contains("result")) << humanRead.dump();
  Json contents = humanRead["result"]["contents"];
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(contents[0]["uri"], humanUri);
  EXPECT_EQ(contents[0]["mimeType"], "application/json");
  auto currentHuman = store().GetHumanTask(parent.ID);
  ASSERT_TRUE(currentHuman.ok());
  const std::string humanText = contents[0]["text"];
  EXPECT_EQ(humanText, Indented(*currentHuman));
  // The first ten bytes show a two-space indent and "id" as the first key.
  EXPECT_EQ(humanText.substr(0, 10), "{\n  \"id\": ");
  EXPECT_THAT(humanText, HasSubstr("\"status\": \"in_progress\""));
  EXPECT_THAT(humanText, HasSubstr("\"notes\": \"started\""));
  EXPECT_THAT(humanText, HasSubstr("Plan \\u003cthe\\u003e release \\u0026 ship"));
  // The read text ends at the closing brace with no trailing newline.
  EXPECT_NE(humanText.back(), '\n');

  const std::string agentUri = "quorvane://task/agent/alpha/" + agent.ID;
  Json agentRead = Read(agentUri);
  ASSERT_TRUE(agentRead.contains("result")) << agentRead.dump();
  auto currentAgent = store().GetAgentTask(agent.ID);
  ASSERT_TRUE(currentAgent.ok());
  EXPECT_EQ(agentRead["result"]["contents"][0]["uri"], agentUri);
  EXPECT_EQ(agentRead["result"]["contents"][0]["text"], Indented(*currentAgent));
  EXPECT_THAT(agentRead["result"]["contents"][0]["text"].get<std::string>(),
              HasSubstr("\"status\": \"blocked\""));
}

// After the store is emptied, the listed resources stay but their reads fail.
TEST_F(ResourceTest, ReadsAfterClearingReportTheStoresNotFoundText) {
  HumanTask parent = NewHuman("p");
  AgentTask agent = NewAgent(parent.ID, "alpha", "r");
  Start();
  ASSERT_TRUE(store().ClearAllTasks().ok());

  // Still listed: the set is a snapshot.
  EXPECT_EQ(ListResources().size(), 2u);

  Json human = Read("quorvane://task/human/" + parent.ID);
  ASSERT_TRUE(human.contains("error")) << human.dump();
  // Code 0 here differs from the -32002 that unknown URIs get. The message is "failed to retrieve
  // human task: " followed by the store's own not-found text.
  EXPECT_EQ(human["error"]["code"], 0);
  EXPECT_EQ(human["error"]["message"], "failed to retrieve human task: human task with ID " + parent.ID + " not found");

  Json agentRead = Read("quorvane://task/agent/alpha/" + agent.ID);
  ASSERT_TRUE(agentRead.contains("error")) << agentRead.dump();
  EXPECT_EQ(agentRead["error"]["code"], 0);
  EXPECT_EQ(agentRead["error"]["message"],
            "failed to retrieve agent task: agent task with ID " + agent.ID + " not found");
}

// Every URI below matches no listed resource and no task through a template, so each gets the same
// not-found error, with the asked URI returned in data.
TEST_F(ResourceTest, UrisThatNameNoTaskAreNotFound) {
  HumanTask before = NewHuman("before");
  AgentTask agent = NewAgent(before.ID, "alpha", "r");
  Start();

  const std::vector<std::string> uris = {
      "QUORVANE://task/human/" + before.ID,              // case differs from the listed URI
      "quorvane://task/HUMAN/" + before.ID,
      "quorvane://task/human/" + agent.ID,               // an agent task's id under the human template
      "quorvane://task/human/no-such-task",
      "quorvane://task/human/",                          // no id at all
      "quorvane://task/agent/" + agent.ID,               // no agent name
      "quorvane://task/agent/beta/" + agent.ID,          // another agent's name: not this agent's task
      "quorvane://task/agent/Alpha/" + agent.ID,         // names compare exactly
      "quorvane://task/agent/alpha/" + before.ID,        // a human task's id under the agent template
      "quorvane://task/agent/alpha/" + agent.ID + "/x",  // one segment too many
      "other://task/human/" + before.ID,
  };
  for (const std::string& uri : uris) {
    SCOPED_TRACE(uri);
    Json reply = Read(uri);
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply["error"]["code"], -32002);
    EXPECT_EQ(reply["error"]["message"], "Resource not found");
    EXPECT_EQ(reply["error"]["data"], Json({{"uri", uri}}));
  }
}

// ---- Templates: any task that exists now -------------------------------------

TEST_F(ResourceTest, ListsTheTwoTemplates) {
  // The reply is compared as whole JSON, so any extra field, reordering or wording change in a
  // template fails the test.
  Start();
  Json reply = Call("resources/templates/list", Json::object());
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_EQ(reply["result"],
            Json::parse(R"({"resourceTemplates":[
              {"uriTemplate":"quorvane://task/agent/{agentName}/{id}","name":"Agent Task",
               "description":"An agent task by its agent's name and its ID, created before or after start-up: its current record",
               "mimeType":"application/json"},
              {"uriTemplate":"quorvane://task/human/{id}","name":"Human Task",
               "description":"A human task by its ID, created before or after start-up: its current record",
               "mimeType":"application/json"}]})"));
  EXPECT_EQ(server_->ResourceTemplateCount(), 2u);
}

// One task exists at Start; two more are created afterwards.
TEST_F(ResourceTest, TasksCreatedAfterStartReadThroughTheTemplates) {
  HumanTask before = NewHuman("before");
  Start();
  HumanTask human = NewHuman("after start");
  AgentTask agent = NewAgent(human.ID, "alpha", "Write the API");
  // Still the start-up snapshot.
  EXPECT_EQ(ListResources().size(), 1u);

  // A task created after Start is not listed but reads through the human template.
  Json read = Read("quorvane://task/human/" + human.ID);
  ASSERT_TRUE(read.contains("result")) << read.dump();
  const Json& contents = read["result"]["contents"];
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(contents[0]["uri"], "quorvane://task/human/" + human.ID);
  EXPECT_EQ(contents[0]["mimeType"], "application/json");
  EXPECT_EQ(contents[0]["text"], Indented(*store().GetHumanTask(human.ID)));

  // The read is current: a change made after the first read shows.
  ASSERT_TRUE(store().UpdateTaskStatus(agent.ID, "blocked", "waiting for keys").ok());
  Json agentRead = Read("quorvane://task/agent/alpha/" + agent.ID);
  ASSERT_TRUE(agentRead.contains("result")) << agentRead.dump();
  EXPECT_EQ(agentRead["result"]["contents"][0]["uri"], "quorvane://task/agent/alpha/" + agent.ID);
  const Json record = Json::parse(agentRead["result"]["contents"][0]["text"].get<std::string>());
  EXPECT_EQ(record["status"], "blocked");
  EXPECT_EQ(agentRead["result"]["contents"][0]["text"], Indented(*store().GetAgentTask(agent.ID)));
}

// Each agent task is created after Start, so every read here goes through the agent template.
TEST_F(ResourceTest, TemplateUrisTakeNamesAsListedOrPercentEncoded) {
  HumanTask parent = NewHuman("p");
  Start();
  struct Case {
    std::string AgentName;
    std::vector<std::string> Segments;  // each reads the task
    std::string Canonical;              // the contents' URI segment
  };
  // A segment matches either as written or once decoded. "%41" reads the task of agent "%41" and
  // also that of agent "A", and the ID picks the task. Names that need escaping read only in their
  // escaped form. The contents URI always takes the canonical form.
  const std::vector<Case> cases = {
      {"two words", {"two words", "two%20words"}, "two words"},
      {"team/lead", {"team/lead", "team%2Flead"}, "team/lead"},
      {"who?#", {"who?#", "who%3F%23"}, "who?#"},
      {"caf\xC3\xA9", {"caf\xC3\xA9", "caf%C3%A9"}, "caf\xC3\xA9"},
      {"%41", {"%41", "%2541"}, "%41"},
      {"A", {"A", "%41"}, "A"},
      {"tab\there", {"tab%09here"}, "tab%09here"},
      {"100%", {"100%25"}, "100%25"},
  };
  for (const Case& c : cases) {
    AgentTask agent = NewAgent(parent.ID, c.AgentName, "role");
    for (const std::string& segment : c.Segments) {
      SCOPED_TRACE(segment);
      Json reply = Read("quorvane://task/agent/" + segment + "/" + agent.ID);
      ASSERT_TRUE(reply.contains("result")) << reply.dump();
      EXPECT_EQ(reply["result"]["contents"][0]["uri"], "quorvane://task/agent/" + c.Canonical + "/" + agent.ID);
    }
  }
  // An id may be percent-encoded too.
  std::string encodedId;
  // Every '-' in the ID becomes %2D. The read still resolves, and the contents URI uses the plain
  // ID.
  for (const char ch : parent.ID) encodedId += ch == '-' ? std::string("%2D") : std::string(1, ch);
  Json reply = Read("quorvane://task/human/" + encodedId);
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_EQ(reply["result"]["contents"][0]["uri"], "quorvane://task/human/" + parent.ID);
}

TEST_F(ResourceTest, TemplateReadOfAStoreFailureIsTheListedReadsFailure) {
  Start();
  HumanTask human = NewHuman("after");
  AgentTask agent = NewAgent(human.ID, "alpha", "r");
  // The hooks are installed after the tasks are created, so only the reads hit the failure.
  tasks_->GetHuman = [](const std::string&) -> Result<HumanTask> {
    return Error(ErrorCode::kUnavailable, "disk I/O error").Wrap("failed to retrieve human task");
  };
  tasks_->GetAgent = [](const std::string&) -> Result<AgentTask> {
    return Error(ErrorCode::kUnavailable, "database is locked").Wrap("failed to retrieve agent task");
  };
  Json humanRead = Read("quorvane://task/human/" + human.ID);
  // The error code passed to Error does not reach the reply: the code is still 0, and the message
  // repeats the prefix, just as reads of listed resources do.
  EXPECT_EQ(humanRead["error"]["code"], 0) << humanRead.dump();
  EXPECT_EQ(humanRead["error"]["message"], "failed to retrieve human task: failed to retrieve human task: disk I/O error");
  Json agentRead = Read("quorvane://task/agent/alpha/" + agent.ID);
  EXPECT_EQ(agentRead["error"]["code"], 0) << agentRead.dump();
  EXPECT_EQ(agentRead["error"]["message"],
            "failed to retrieve agent task: failed to retrieve agent task: database is locked");
}

TEST_F(ResourceTest, StatelessEraReadsAnyTaskAndAnswersAMissingOneAsInvalidParams) {
  Start();
  HumanTask human = NewHuman("after");
  // Sends a request with no session: protocol version, capabilities and client info ride in _meta.
  // Pending calls run as in Call.
  auto serve = [this](const std::string& uri) {
    Json message = {{"jsonrpc", "2.0"},
                    {"id", 9},
                    {"method", "resources/read"},
                    {"params",
                     {{"uri", uri},
                      {"_meta",
                       {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                        {"io.modelcontextprotocol/clientCapabilities", Json::object()},
                        {"io.modelcontextprotocol/clientInfo", {{"name", "t"}, {"version", "1"}}}}}}}};
    mcp::Outcome outcome = server_->ServeStateless(std::move(message));
    if (auto* pending = std::get_if<mcp::PendingCall>(&outcome)) return std::move(*pending).Run();
    return std::get<mcp::Answer>(std::move(outcome));
  };

  mcp::Answer found = serve("quorvane://task/human/" + human.ID);
  EXPECT_EQ(found.Error, std::nullopt);
  Json result = Json::parse(found.Text)["result"];
  EXPECT_EQ(result["contents"][0]["uri"], "quorvane://task/human/" + human.ID);
  // Stateless results also carry cache fields: ttlMs 0, cacheScope "private" and resultType
  // "complete".
  EXPECT_EQ(result["ttlMs"], 0);
  EXPECT_EQ(result["cacheScope"], "private");
  EXPECT_EQ(result["resultType"], "complete");

  // Missing after a store lookup, or matching no template at all: the same answer.
  for (const std::string uri : {"quorvane://task/human/no-such-task", "quorvane://elsewhere"}) {
    SCOPED_TRACE(uri);
    mcp::Answer missing = serve(uri);
    // Here a missing task is reported as invalid params (-32602), not the -32002 that session
    // reads give.
    EXPECT_EQ(missing.Error, ErrorCode::kInvalidParams);
    Json error = Json::parse(missing.Text)["error"];
    EXPECT_EQ(error["code"], -32602);
    EXPECT_EQ(error["message"], "Resource not found");
    EXPECT_EQ(error["data"], Json({{"uri", uri}}));
  }
}

TEST_F(ResourceTest, AgentNamesGoIntoTheUriAsStoredUnlessTheyWouldBreakIt) {
  HumanTask parent = NewHuman("p");
  struct Case {
    std::string AgentName;
    std::string Segment;
  };
  // "%41" is a valid escape and stays; "%zz" and a bare '%' are not, so their '%' becomes %25. The
  // tab in "tab\tand/slash" starts escaping, so its '/' becomes %2F too. The empty name gives an
  // empty segment.
  const std::vector<Case> cases = {
      {"two words", "two words"},
      {"team/lead", "team/lead"},
      {"who?", "who?"},
      {"c#", "c#"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "caf\xC3\xA9 \xE6\x97\xA5"},
      {"%41", "%41"},
      {"%zz", "%25zz"},
      {"100%", "100%25"},
      {"tab\there", "tab%09here"},
      {"tab\tand/slash", "tab%09and%2Fslash"},
      {"ctl\x01name", "ctl%01name"},
      {"", ""},
  };
  std::vector<AgentTask> agents;
  for (const Case& c : cases) agents.push_back(NewAgent(parent.ID, c.AgentName, "role"));
  Start();
  // One human task plus the twelve agent cases gives 13 resources.
  EXPECT_EQ(server_->ResourceCount(), 1 + cases.size());

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].Segment);
    const std::string uri = "quorvane://task/agent/" + cases[i].Segment + "/" + agents[i].ID;
    Json reply = Read(uri);
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    // The contents URI must equal the asked URI, and the record's agentName must equal the stored
    // name, so the escaping is undone exactly.
    EXPECT_EQ(reply["result"]["contents"][0]["uri"], uri);
    Json record = Json::parse(reply["result"]["contents"][0]["text"].get<std::string>());
    EXPECT_EQ(record["agentName"], cases[i].AgentName);
  }
  // Every URI listed reads back as the client received it.
  Json listed = ListResources();
  ASSERT_EQ(listed.size(), 1 + cases.size());
  // Reads every listed URI as received, covering the human task too.
  for (const Json& r : listed) {
    Json reply = Read(r["uri"].get<std::string>());
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    EXPECT_EQ(reply["result"]["contents"][0]["uri"], r["uri"]);
  }
  // Names and descriptions carry the stored name as it is.
  std::map<std::string, Json> byUri;
  // Keyed by URI because the listing is sorted by URI, not in creation order. agents[0] is the
  // "two words" case.
  for (const Json& r : listed) byUri[r["uri"]] = r;
  const Json& spaced = byUri["quorvane://task/agent/two words/" + agents[0].ID];
  EXPECT_EQ(spaced["name"], "Agent Task: two words - role");
  EXPECT_EQ(spaced["description"], "Agent task for two words (parent: " + parent.ID + ") with status: pending");
}

// ---- Read failures and the handler on its own ------------------------------------

TEST_F(ResourceTest, AgentNameMismatchFailsTheRead) {
  HumanTask parent = NewHuman("p");
  AgentTask stored = NewAgent(parent.ID, "alice", "r");
  Start();
  // The store now says the task belongs to another agent than its URI names.
  AgentTask renamed = stored;
  renamed.AgentName = "bob";
  // The hook returns a copy whose name differs, so the lookup succeeds but the name check fails.
  tasks_->GetAgent = [renamed](const std::string&) -> Result<AgentTask> { return renamed; };

  Json reply = Read("quorvane://task/agent/alice/" + stored.ID);
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  EXPECT_EQ(reply["error"]["code"], 0);
  // The message names the agent from the URI first and the stored one second.
  EXPECT_EQ(reply["error"]["message"], "agent name mismatch: expected alice but task belongs to bob");

  // The comparison is exact: a change of case is a mismatch too.
  renamed.AgentName = "Alice";
  tasks_->GetAgent = [renamed](const std::string&) -> Result<AgentTask> { return renamed; };
  EXPECT_EQ(Read("quorvane://task/agent/alice/" + stored.ID)["error"]["message"],
            "agent name mismatch: expected alice but task belongs to Alice");
}

TEST_F(ResourceTest, DatabaseFailureDuringReadRepeatsTheStorePrefix) {
  HumanTask parent = NewHuman("p");
  AgentTask agent = NewAgent(parent.ID, "alpha", "r");
  Start();
  tasks_->GetHuman = [](const std::string&) -> Result<HumanTask> {
    return Error("disk I/O error").Wrap("failed to retrieve human task");
  };
  tasks_->GetAgent = [](const std::string&) -> Result<AgentTask> {
    return Error("database is locked").Wrap("failed to retrieve agent task");
  };

  EXPECT_EQ(Read("quorvane://task/human/" + parent.ID)["error"]["message"],
            "failed to retrieve human task: failed to retrieve human task: disk I/O error");
  EXPECT_EQ(Read("quorvane://task/agent/alpha/" + agent.ID)["error"]["message"],
            "failed to retrieve agent task: failed to retrieve agent task: database is locked");

  // The store's failure stays attached as the cause.
  ResourceHandler handler(store());
  // The callable ignores the URI it is given. Built on the wrapper, it sees the hooks installed
  // above.
  Result<mcp::ResourceContents> result = handler.createResourceHandler("human", parent.ID, "")("any");
  ASSERT_FALSE(result.ok());
  // The handler's error wraps the store's error, so cause() is the store's wrapped message and
  // root() is the innermost "disk I/O error".
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(), "failed to retrieve human task: disk I/O error");
  EXPECT_EQ(result.error().root().message(), "disk I/O error");
}

// Uses a handler made without Start or a server, so the returned contents come only from its own
// arguments and the store.
TEST_F(ResourceTest, HandlerRebuildsTheUriFromItsOwnValues) {
  HumanTask parent = NewHuman("p");
  AgentTask agent = NewAgent(parent.ID, "two\twords", "r");
  ResourceHandler handler(store());

  Result<mcp::ResourceContents> human = handler.createResourceHandler("human", parent.ID, "")("whatever://was/asked");
  ASSERT_TRUE(human.ok()) << human.error().message();
  EXPECT_EQ(human->Uri, "quorvane://task/human/" + parent.ID);
  EXPECT_EQ(human->MimeType, "application/json");

  Result<mcp::ResourceContents> read = handler.createResourceHandler("agent", agent.ID, "two\twords")("x:y");
  ASSERT_TRUE(read.ok()) << read.error().message();
  // The requested "x:y" is ignored; the name's tab is escaped by the same rule AgentTaskUri
  // applies.
  EXPECT_EQ(read->Uri, "quorvane://task/agent/two%09words/" + agent.ID);
  auto current = store().GetAgentTask(agent.ID);
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(read->Text, Indented(*current));
}

TEST_F(ResourceTest, UnknownKindFailsWithoutTouchingTheStore) {
  HumanTask parent = NewHuman("p");
  // Counts lookups, proving the kind is checked before the store is touched.
  int reads = 0;
  tasks_->GetHuman = [&reads](const std::string&) -> Result<HumanTask> {
    ++reads;
    return Error("unexpected");
  };
  ResourceHandler handler(store());
  // Kinds match exactly: "Human", with its capital letter, and the empty string are both rejected.
  for (const std::string kind : {"robot", "Human", ""}) {
    Result<mcp::ResourceContents> result = handler.createResourceHandler(kind, parent.ID, "")("x:y");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "unknown task type: " + kind);
  }
  EXPECT_EQ(reads, 0);
}

}  // namespace
}  // namespace qc
