/*
 * Drives the Server through its public entry points with the shared fakes. It covers registration
 * checks for tools and resources, the RequestProblem table, per-session initialize state, and how
 * calls are answered from the worker pool. Messages go through HandleAndReply, which replies at
 * once when the answer is ready and from a worker otherwise. Tests call Drain before reading
 * replies that a worker may write. Replies stores answers per request id under a mutex, because
 * workers write to it while the test thread reads.
 */
#include "mcp/server.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.h"
#include "stdio_harness.h"

namespace mcp::testing {
namespace {

// Leaves params out entirely when it is null. Cases that need an explicit "params": null build
// their message by hand.
Json Request(int id, const std::string& method, const Json& params = nullptr) {
  Json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) m["params"] = params;
  return m;
}

// Collects replies from any thread and counts them per request.
class Replies {
 public:
  // The callback captures this, so the Replies object must outlive every worker that may still
  // call it. Each test here makes sure of that with Drain, or by declaring Replies before the
  // server.
  std::function<void(std::string)> For(int id) {
    return [this, id](std::string r) {
      std::lock_guard lock(mu_);
      byId_[id].push_back(std::move(r));
    };
  }
  // Returns a copy taken under the lock. An id with no replies yet gives an empty vector and
  // leaves an empty entry in the map.
  std::vector<std::string> Of(int id) {
    std::lock_guard lock(mu_);
    return byId_[id];
  }

 private:
  std::mutex mu_;
  std::map<int, std::vector<std::string>> byId_;
};

void Init(Server& server, const std::shared_ptr<Session>& session, const std::string& version = "2025-03-26") {
  Replies r;
  HandleAndReply(server, session, Request(0, "initialize", {{"protocolVersion", version}}), r.For(0));
  // The exact count is checked before HandleAndReply has been waited on, so initialize is answered
  // at once, not from a worker.
  ASSERT_EQ(r.Of(0).size(), 1u);
}

// A null or array schema counts as missing. An object whose type is absent, not "object", or an
// array holding "object" is refused as the wrong type.
TEST(Server, AddToolRefusesSchemasThatAreNotObjects) {
  struct Case {
    Json Schema;
    const char* Error;
  };
  const std::vector<Case> cases = {
      {Json(), R"(tool "t": input schema is missing)"},
      {Json::array({"object"}), R"(tool "t": input schema is missing)"},
      {Json::object(), R"(tool "t": input schema type must be "object")"},
      {Json{{"type", "string"}}, R"(tool "t": input schema type must be "object")"},
      {Json{{"type", Json::array({"object"})}}, R"(tool "t": input schema type must be "object")"},
  };
  Server server(TestInfo(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Schema.dump());
    const qc::Status s = server.AddTool({"t", "", c.Schema}, [](const Json*) { return ToolResult{}; });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.Error);
  }
  // The refused schemas left no tool behind. An object schema with properties is accepted.
  EXPECT_EQ(server.ToolCount(), 0u);
  EXPECT_TRUE(server.AddTool({"t", "", Json{{"type", "object"}, {"properties", Json::object()}}},
                             [](const Json*) { return ToolResult{}; })
                  .ok());
  EXPECT_EQ(server.ToolCount(), 1u);
}

TEST(Server, AddResourceChecksTheUriAndReplacesBySameUri) {
  Server server(TestInfo(), 1);
  auto handler = [](std::string text) {
    return [text](const std::string& uri) -> qc::Result<ResourceContents> {
      return ResourceContents{uri, "text/plain", text};
    };
  };
  const qc::Status bad = server.AddResource({"quorvane://task/agent/a%zz/1", "n", "d", "text/plain"}, handler("x"));
  ASSERT_FALSE(bad.ok());
  // The '%' at zero-based offset 23 is followed by "zz", which are not hex digits, so the escape
  // is refused at that byte.
  EXPECT_EQ(bad.error().message(), R"(resource "quorvane://task/agent/a%zz/1": invalid URI: invalid escape at byte 23)");
  const qc::Status relative = server.AddResource({"task/1", "n", "d", "text/plain"}, handler("x"));
  ASSERT_FALSE(relative.ok());
  // A URI with no scheme is refused before it is stored.
  EXPECT_EQ(relative.error().message(), R"(resource "task/1": invalid URI: missing scheme)");
  EXPECT_EQ(server.ResourceCount(), 0u);

  ASSERT_TRUE(server.AddResource({"test://x", "first", "d", "text/plain"}, handler("old")).ok());
  ASSERT_TRUE(server.AddResource({"test://x", "second", "d", "text/plain"}, handler("new")).ok());
  // Registering the same URI again replaces both the description and the handler, as the list and
  // read replies below show with "second" and "new".
  EXPECT_EQ(server.ResourceCount(), 1u);

  auto session = server.NewSession();
  Init(server, session);
  Replies r;
  HandleAndReply(server, session, Request(1, "resources/list"), r.For(1));
  HandleAndReply(server, session, Request(2, "resources/read", {{"uri", "test://x"}}), r.For(2));
  // resources/read may be answered from a worker, so Drain comes before the replies are read.
  server.Drain();
  EXPECT_EQ(r.Of(1), std::vector<std::string>{
                         R"({"jsonrpc":"2.0","id":1,"result":{"resources":[{"uri":"test://x","name":"second","description":"d","mimeType":"text/plain"}]}})"});
  EXPECT_EQ(r.Of(2), std::vector<std::string>{
                         R"({"jsonrpc":"2.0","id":2,"result":{"contents":[{"uri":"test://x","mimeType":"text/plain","text":"new"}]}})"});
}

TEST(Server, ListsAddedAfterAListingShowTheAddition) {
  // Pages are kept once written; a later registration must not be hidden by them.
  Server server(TestInfo(), 1);
  auto session = server.NewSession();
  Init(server, session);
  Replies r;
  HandleAndReply(server, session, Request(1, "tools/list"), r.For(1));
  // Both listings are read without Drain, so tools/list is answered before HandleAndReply returns.
  ASSERT_TRUE(server.AddTool({"late", "d", Json{{"type", "object"}}}, [](const Json*) { return ToolResult{}; }).ok());
  HandleAndReply(server, session, Request(2, "tools/list"), r.For(2));
  EXPECT_EQ(r.Of(1), std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})"});
  EXPECT_EQ(r.Of(2), std::vector<std::string>{
                         R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"late","description":"d","inputSchema":{"type":"object"}}]}})"});
}

// RequestProblem returns a message only for a request that cannot be served at all. An unknown
// tool, initialize without params, an unknown notification and a response all pass it and are left
// to later handling. A method name sent with an id is looked up as a request, so a
// notification-only name is "not found".
TEST(Server, RequestProblem) {
  Server server(TestInfo(), 1);
  AddFakes(server);
  struct Case {
    Json Message;
    std::optional<std::string> Problem;
  };
  const std::vector<Case> cases = {
      {Request(1, "foo/bar"), R"(method "foo/bar" not found)"},
      {Request(1, "notifications/initialized"), R"(method "notifications/initialized" not found)"},
      {Request(1, "tools/call"), R"(missing required params for method "tools/call")"},
      {Request(1, "resources/read"), R"(missing required params for method "resources/read")"},
      {Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", nullptr}},
       R"(missing required params for method "tools/call")"},
      {Request(1, "tools/call", {{"name", "nope"}}), std::nullopt},
      {Request(1, "resources/subscribe", {{"uri", "x"}}), std::nullopt},
      {Request(1, "initialize"), std::nullopt},
      {Request(1, "tools/list"), std::nullopt},
      {Json{{"jsonrpc", "2.0"}, {"method", "foo/bar"}}, std::nullopt},
      {Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, std::nullopt},
      {Json{{"jsonrpc", "2.0"}, {"method", "resources/subscribe"}, {"params", {{"uri", "x"}}}},
       R"(missing "id" for request method "resources/subscribe")"},
      {Request(1, "resources/unsubscribe"), R"(missing required params for method "resources/unsubscribe")"},
      {Json{{"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", {{"name", "echo"}}}},
       R"(missing "id" for request method "tools/call")"},
      {Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json::object()}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message.dump());
    // Look turns the raw message into the form that RequestProblem and Handle both take.
    EXPECT_EQ(server.RequestProblem(server.Look(c.Message)), c.Problem);
  }
  // Every method answered with a result needs an id to be answered with.
  for (const char* method : {"initialize", "ping", "tools/list", "tools/call", "resources/list", "resources/read",
                             "resources/templates/list", "prompts/list", "logging/setLevel"}) {
    // These messages have neither id nor params. For tools/call and resources/read the missing id
    // is reported, not the missing params, so the id check runs first.
    EXPECT_EQ(server.RequestProblem(server.Look(Json{{"jsonrpc", "2.0"}, {"method", method}})),
              std::string(R"(missing "id" for request method ")") + method + "\"");
  }
}

TEST(Server, SessionStateFollowsInitialize) {
  Server server(TestInfo(), 1);
  auto a = server.NewSession();
  auto b = server.NewSession();
  EXPECT_FALSE(a->Initialized());
  // Before initialize the session has no protocol version, and the empty string stands for none.
  EXPECT_EQ(a->ProtocolVersion(), "");
  Init(server, a, "2024-11-05");
  EXPECT_TRUE(a->Initialized());
  // The session keeps the version that the client asked for in initialize.
  EXPECT_EQ(a->ProtocolVersion(), "2024-11-05");
  // Sessions are independent: b is still behind the gate.
  EXPECT_FALSE(b->Initialized());
  Replies r;
  HandleAndReply(server, b, Request(1, "tools/list"), r.For(1));
  // An uninitialized session is refused at once with -32600 naming the method. The other session's
  // initialize has no effect on it.
  EXPECT_EQ(r.Of(1), std::vector<std::string>{
                         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"method \"tools/list\" is invalid during session initialization"}})"});
  // Notifications and responses get no reply at all.
  std::atomic<int> calls{0};
  HandleAndReply(server, a, {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, [&](std::string) { ++calls; });
  HandleAndReply(server, a, {{"jsonrpc", "2.0"}, {"id", 5}, {"result", Json::object()}}, [&](std::string) { ++calls; });
  // Drain makes sure no worker could still call the counters after the check.
  server.Drain();
  EXPECT_EQ(calls, 0);
}

// Sixty calls on three workers: each id must be answered exactly once, and the handler must never
// run on the test thread.
TEST(Server, WorkIsAnsweredOnceOnAFixedSetOfThreads) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  Server server(TestInfo(), 3);
  ASSERT_TRUE(server.AddTool({"where", "", Json{{"type", "object"}}}, [&](const Json*) {
                      std::lock_guard lock(mu);
                      threads.insert(std::this_thread::get_id());
                      return ToolResult{"here", false};
                    }).ok());
  auto session = server.NewSession();
  Init(server, session);
  Replies r;
  // HandleAndReply returns once the call is posted, so all sixty calls can be in flight together.
  for (int i = 1; i <= 60; ++i) HandleAndReply(server, session, Request(i, "tools/call", {{"name", "where"}}), r.For(i));
  server.Drain();
  for (int i = 1; i <= 60; ++i) ASSERT_EQ(r.Of(i).size(), 1u) << i;
  // At most three distinct thread ids means the handler ran only on the pool's threads.
  EXPECT_LE(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(Server, DestructionFinishesQueuedWork) {
  // The handler blocks in gate.Pass() and answers "released" or "timed out" depending on its
  // result.
  Gate gate;
  Replies r;
  {
    Server server(TestInfo(), 1);
    ASSERT_TRUE(server.AddTool({"block", "", Json{{"type", "object"}}}, [&](const Json*) {
                        return ToolResult{gate.Pass() ? "released" : "timed out", false};
                      }).ok());
    auto session = server.NewSession();
    Init(server, session);
    HandleAndReply(server, session, Request(1, "tools/call", {{"name", "block"}}), r.For(1));
    HandleAndReply(server, session, Request(2, "tools/call", {{"name", "block"}}), r.For(2));
    // The gate opens after both calls are queued. With one worker, the second call waits behind
    // the first, and destruction must still run both: afterwards each id has exactly one reply.
    gate.Open();
  }
  EXPECT_EQ(r.Of(1), std::vector<std::string>{
                         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"released"}]}})"});
  // Only the count is checked for id 2, since its text depends on when it passed the gate.
  EXPECT_EQ(r.Of(2).size(), 1u);
}

// Absent arguments reach the handler as nullptr and an explicit null as a null value. A string is
// passed through even though the schema asks for an object. An object comes back re-serialized
// with its keys sorted.
TEST(Server, ToolArgumentsReachTheHandlerRaw) {
  std::mutex mu;
  std::vector<std::string> seen;
  Server server(TestInfo(), 1);
  ASSERT_TRUE(server.AddTool({"spy", "", Json{{"type", "object"}}}, [&](const Json* args) {
                      std::lock_guard lock(mu);
                      seen.push_back(args == nullptr ? "<absent>" : args->dump());
                      return ToolResult{};
                    }).ok());
  auto session = server.NewSession();
  Init(server, session);
  Replies r;
  HandleAndReply(server, session, Request(1, "tools/call", {{"name", "spy"}}), r.For(1));
  // Draining after each call keeps `seen` in the order the requests were sent.
  server.Drain();
  HandleAndReply(server, session, Request(2, "tools/call", {{"name", "spy"}, {"arguments", nullptr}}), r.For(2));
  server.Drain();
  HandleAndReply(server, session, Request(3, "tools/call", {{"name", "spy"}, {"arguments", "text"}}), r.For(3));
  server.Drain();
  HandleAndReply(server, session, Request(4, "tools/call", {{"name", "spy"}, {"arguments", {{"b", 1}, {"a", {1, 2}}}}}),
                r.For(4));
  server.Drain();
  EXPECT_EQ(seen, (std::vector<std::string>{"<absent>", "null", "\"text\"", R"({"a":[1,2],"b":1})"}));
  // An empty ToolResult is answered as one text item with empty text and no isError member.
  EXPECT_EQ(r.Of(4), std::vector<std::string>{R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":""}]}})"});
}

TEST(Server, SupportedProtocolVersions) {
  // Supported versions are listed newest first.
  EXPECT_EQ(SupportedProtocolVersions(), (std::vector<std::string>{"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"}));
  EXPECT_TRUE(IsSupportedProtocolVersion("2024-11-05"));
  // Matching is exact: a trailing space or an empty string is not supported.
  EXPECT_FALSE(IsSupportedProtocolVersion("2025-06-18 "));
  EXPECT_FALSE(IsSupportedProtocolVersion(""));
}

}  // namespace
}  // namespace mcp::testing
