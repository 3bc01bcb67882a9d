// The stateless era (2026-07-28) on the real HTTP server over a socket: one
// case per status it answers with, the session headers it ignores, and both
// ways a pending call runs (on the io thread, or on the worker pool).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/server.h"
#include "mcp/transport/streamable_http.h"
#include "support/http_client.h"

namespace mcp {
namespace {

using qc::testing::Exchange;
using qc::testing::Headers;
using qc::testing::HttpReply;
using qc::testing::RawRequest;

// The stateless revision every helper below defaults to. Body puts it into the body's _meta and
// Mirrored puts it into the MCP-Protocol-Version header, so a case passes another value to one of
// them to make the two disagree.
constexpr char kRevision[] = "2026-07-28";

// Builds a request with id 5 whose params carry the two _meta members the stateless checks read:
// the protocol version and an empty client-capabilities object. Params passed in are kept and
// _meta is added beside them, so {{"name", "echo"}} becomes {"name":"echo","_meta":{...}}. Because
// _meta is always added, a case that needs it missing writes its body by hand.
std::string Body(const std::string& method, Json params = Json::object(), const std::string& version = kRevision) {
  params["_meta"] = Json{{"io.modelcontextprotocol/protocolVersion", version},
                         {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
  return Json{{"jsonrpc", "2.0"}, {"id", 5}, {"method", method}, {"params", std::move(params)}}.dump();
}

// The headers a conforming client sends with `method` (and `name`).
Headers Mirrored(const std::string& method, const std::string& name = "", const std::string& version = kRevision) {
  // Order matters: index 1 is Content-Type and index 2 is MCP-Protocol-Version, and the status
  // test edits both by position.
  Headers h{{"Accept", "application/json, text/event-stream"},
            {"Content-Type", "application/json"},
            {"MCP-Protocol-Version", version},
            {"Mcp-Method", method}};
  // Mcp-Name is added only when a name is given, so Mirrored("tools/call") yields a tool call
  // without it.
  if (!name.empty()) h.emplace_back("Mcp-Name", name);
  return h;
}

// The bool parameter becomes CallsOnIoThreads, so every test runs once with calls on the io thread
// and once on the worker pool.
class StatelessHttpTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(ServerInfo{"quorvane-coordinator-mcp", "1.0.0"}, 2);
    // Registers the one tool these cases call. Its handler prefixes "echo: " to the "text"
    // argument, or to an empty string when no arguments come.
    ASSERT_TRUE(server_
                    ->AddTool(ToolDefinition{"echo", "Echoes its text.", Json{{"type", "object"}}},
                              [](const Json* args) {
                                return ToolResult{"echo: " + (args != nullptr ? args->value("text", "") : ""), false};
                              })
                    .ok());
    HttpOptions options;
    // Port "0" lets the system pick a free port, which Port() reads back after Listen.
    options.Port = "0";
    // The embedded store runs calls on the io thread; MongoDB posts them.
    options.CallsOnIoThreads = GetParam();
    http_ = std::make_unique<HttpServer>(*server_, std::move(options));
    ASSERT_TRUE(http_->Listen("127.0.0.1").ok());
    http_->Start();
    port_ = http_->Port();
  }

  // The HTTP server goes first so the network side is gone before the Server drains its pending
  // calls; the Server is destroyed only after Drain returns.
  void TearDown() override {
    http_.reset();
    server_->Drain();
    server_.reset();
  }

  // Every request goes to /mcp. A failed exchange records a failure and returns a default
  // HttpReply, so the caller's checks still run and report against it.
  HttpReply Send(const std::string& verb, const Headers& headers, const std::string& body = "") {
    std::optional<HttpReply> r = Exchange(port_, RawRequest(verb, "/mcp", headers, body));
    EXPECT_TRUE(r.has_value());
    return r.value_or(HttpReply{});
  }

  std::unique_ptr<Server> server_;
  std::unique_ptr<HttpServer> http_;
  uint16_t port_ = 0;
};

TEST_P(StatelessHttpTest, EachStatusWithItsError) {
  struct Case {
    std::string Name;
    std::string Verb;
    Headers RequestHeaders;
    std::string RequestBody;
    int Status;
    std::optional<int> Code;  // the JSON-RPC error code of the body; nullopt: a result or no JSON
  };
  // Calls a tool but carries no Mcp-Name header.
  Headers noName = Mirrored("tools/call");
  Headers noVersion = Mirrored("tools/list");
  // Drops MCP-Protocol-Version (index 2), so only the body claims a version.
  noVersion.erase(noVersion.begin() + 2);
  Headers plainText = Mirrored("tools/call", "echo");
  // Replaces the Content-Type value (index 1) with text/plain.
  plainText[1].second = "text/plain";
  // Each case names the status and, where the answer is JSON, the JSON-RPC error code. Pairs such
  // as "header mismatch" and "unsupported revision" differ only in whether the header also carries
  // the unknown version.
  const std::vector<Case> cases{
      {"discover", "POST", Mirrored("server/discover"), Body("server/discover"), 200, std::nullopt},
      {"a tool call", "POST", Mirrored("tools/call", "echo"), Body("tools/call", {{"name", "echo"}}), 200,
       std::nullopt},
      {"a notification", "POST", Mirrored("notifications/cancelled"),
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})", 202, std::nullopt},
      {"_meta missing", "POST", Mirrored("tools/list"), R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})", 400,
       -32602},
      {"header mismatch", "POST", Mirrored("tools/list"), Body("tools/list", Json::object(), "v999.0.0"), 400, -32020},
      {"version header missing, body claims", "POST", noVersion, Body("tools/list"), 400, -32020},
      {"name header missing", "POST", noName, Body("tools/call", {{"name", "echo"}}), 400, -32020},
      {"unsupported revision", "POST", Mirrored("tools/list", "", "v999.0.0"),
       Body("tools/list", Json::object(), "v999.0.0"), 400, -32022},
      {"removed method", "POST", Mirrored("initialize"), Body("initialize"), 404, -32601},
      {"unknown method", "POST", Mirrored("unknown/method"), Body("unknown/method"), 404, -32601},
      {"unknown tool", "POST", Mirrored("tools/call", "nope"), Body("tools/call", {{"name", "nope"}}), 400, -32602},
      {"missing resource", "POST", Mirrored("resources/read", "test://none"),
       Body("resources/read", {{"uri", "test://none"}}), 400, -32602},
      {"a body typed text/plain", "POST", plainText, Body("tools/call", {{"name", "echo"}}), 415, std::nullopt},
      {"not JSON", "POST", Mirrored("tools/list"), "{", 400, -32700},
      {"a batch", "POST", Mirrored("tools/list"), "[" + Body("tools/list") + "]", 400, -32600},
      {"GET names the revision", "GET", {{"Accept", "text/event-stream"}, {"MCP-Protocol-Version", kRevision}}, "",
       405, std::nullopt},
      {"DELETE names the revision", "DELETE", {{"MCP-Protocol-Version", kRevision}, {"Mcp-Session-Id", "NOSUCH"}},
       "", 405, std::nullopt},
  };
  // All cases run in turn against one server started in SetUp.
  for (const Case& c : cases) {
    HttpReply r = Send(c.Verb, c.RequestHeaders, c.RequestBody);
    EXPECT_EQ(r.Status, c.Status) << c.Name << ": " << r.Body;
    // No answer in this revision may carry a session id, whatever its status.
    EXPECT_FALSE(r.HasHeader("mcp-session-id")) << c.Name;
    // Only cases with a code must answer application/json. The body is parsed without exceptions,
    // so a reply that is not JSON fails the comparison instead of throwing.
    if (c.Code) {
      EXPECT_EQ(r.Header("content-type"), "application/json") << c.Name;
      Json body = Json::parse(r.Body, nullptr, false);
      EXPECT_EQ(body["error"]["code"], *c.Code) << c.Name << ": " << r.Body;
    }
    // GET and DELETE that name this revision both answer 405 with Allow: POST.
    if (c.Status == 405) {
      EXPECT_EQ(r.Header("allow"), "POST") << c.Name;
    }
  }
}

TEST_P(StatelessHttpTest, ToolCallAnswersWithTheEraMembersAndIgnoresASessionId) {
  Headers headers = Mirrored("tools/call", "echo");
  // A stale session id from an older client changes nothing.
  headers.emplace_back("Mcp-Session-Id", "NOSUCHSESSION");
  // The arguments carry text "hi", so the echo tool answers "echo: hi".
  HttpReply r = Send("POST", headers, Body("tools/call", {{"name", "echo"}, {"arguments", {{"text", "hi"}}}}));
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_FALSE(r.HasHeader("mcp-session-id"));
  Json result = Json::parse(r.Body)["result"];
  EXPECT_EQ(result["content"][0]["text"], "echo: hi");
  EXPECT_EQ(result["resultType"], "complete");
  EXPECT_EQ(result["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "quorvane-coordinator-mcp");
}

TEST_P(StatelessHttpTest, SessionRequestsBesideStatelessOnesKeepTheirAnswers) {
  // An older client on the same endpoint still opens a session.
  Headers legacy{{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"},
                 {"MCP-Protocol-Version", "2025-11-25"}};
  // The older client sends initialize with protocolVersion in params and no _meta, as the session
  // era expects.
  HttpReply init = Send("POST", legacy,
                        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  ASSERT_EQ(init.Status, 200) << init.Body;
  // The session-era answer still sets a 26-character session id.
  EXPECT_EQ(init.Header("mcp-session-id").size(), 26u);
  EXPECT_EQ(Json::parse(init.Body)["result"]["protocolVersion"], "2025-11-25");
  // A GET with an older revision is the session era's (no session: 405 with its own text).
  HttpReply get = Send("GET", {{"Accept", "text/event-stream"}, {"MCP-Protocol-Version", "2025-11-25"}});
  EXPECT_EQ(get.Status, 405);
  EXPECT_EQ(get.Body, "GET requires an active session");
}

// Bool() instantiates the suite for false and for true.
INSTANTIATE_TEST_SUITE_P(CallsOnIoThreads, StatelessHttpTest, ::testing::Bool());

}  // namespace
}  // namespace mcp
