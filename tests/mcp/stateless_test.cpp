// The stateless era (2026-07-28) in the protocol core: the per-request
// checks, the era's method table, the members every result carries, and the
// pending calls a transport runs where it likes. No transport is involved.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.h"
#include "mcp/era.h"
#include "mcp/server.h"

namespace mcp {
namespace {

using testing::AddFakes;
using testing::TestInfo;

// Builds the three _meta members a stateless request must carry. The revision defaults to the one
// the era supports; a test passes another to reach the unsupported-revision path.
Json Meta(const std::string& version = "2026-07-28") {
  return Json{{"io.modelcontextprotocol/protocolVersion", version},
              {"io.modelcontextprotocol/clientCapabilities", Json::object()},
              {"io.modelcontextprotocol/clientInfo", {{"name", "t"}, {"version", "1"}}}};
}

// Every request gets the fixed id 7, so the error checks can confirm the id is echoed back.
// Passing withMeta false leaves _meta out, so a test can attach a partial or malformed one itself.
Json Request(const std::string& method, Json params = Json::object(), bool withMeta = true) {
  if (withMeta) params["_meta"] = Meta();
  return Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", std::move(params)}};
}

class StatelessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddFakes(server_);
    // Tests expect these instructions back from both server/discover and a session's initialize
    // result.
    server_.SetInstructions("Use the tools.");
  }
  // The fixture drains the server before it is destroyed, so no call posted to the pool is still
  // running against server_.
  void TearDown() override { server_.Drain(); }

  // The answer, with any pending call run on this thread.
  Answer Serve(Json message) {
    // ServeStateless returns either a finished Answer or a PendingCall. Running a pending call
    // inline makes every test synchronous, whichever kind the method yields.
    Outcome outcome = server_.ServeStateless(std::move(message));
    if (auto* pending = std::get_if<PendingCall>(&outcome)) return std::move(*pending).Run();
    return std::get<Answer>(std::move(outcome));
  }

  // Only for messages that get a reply: a notification's Answer has empty Text, so those tests
  // call Serve directly.
  Json ServeJson(Json message) {
    Answer a = Serve(std::move(message));
    return Json::parse(a.Text);
  }

  // The second argument is the worker count, as the stdio tests' one-worker case shows.
  Server server_{TestInfo(), 2};
};

// Each case breaks exactly one check, so the expected error pins down which check caught it.
// Missing params, _meta or capabilities, or a non-string revision, all give InvalidParams
// (-32602).
TEST_F(StatelessTest, RequestChecksInOrder) {
  struct Case {
    std::string Name;
    Json Message;
    qc::ErrorCode Kind;
    int Code;
  };
  // The _meta here holds only the revision, so the revision check passes and only the missing
  // capabilities remain to fail.
  Json noCapabilities = Request("tools/list", Json::object(), false);
  noCapabilities["params"]["_meta"] = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}};
  // This starts from a complete Meta and swaps the revision for an integer, so the member's type
  // is the sole fault.
  Json versionNotString = Request("tools/list", Json::object(), false);
  versionNotString["params"]["_meta"] = Meta();
  versionNotString["params"]["_meta"]["io.modelcontextprotocol/protocolVersion"] = 20260728;
  // This pairs an unknown revision with an unknown method. Expecting -32022 rather than -32601
  // shows the revision is checked before the method is looked up.
  Json unknownRevision = Request("nope/nope", Json::object(), false);
  unknownRevision["params"]["_meta"] = Meta("1900-01-01");
  const std::vector<Case> cases{
      {"no params", Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/list"}}, qc::ErrorCode::kInvalidParams,
       -32602},
      {"no _meta", Request("tools/list", Json::object(), false), qc::ErrorCode::kInvalidParams, -32602},
      {"no capabilities", noCapabilities, qc::ErrorCode::kInvalidParams, -32602},
      {"revision not a string", versionNotString, qc::ErrorCode::kInvalidParams, -32602},
      {"unknown revision before unknown method", unknownRevision, qc::ErrorCode::kUnsupportedRevision, -32022},
      {"unknown method", Request("nope/nope"), qc::ErrorCode::kMethodNotFound, -32601},
      {"initialize is removed", Request("initialize"), qc::ErrorCode::kMethodNotFound, -32601},
      {"ping is removed", Request("ping"), qc::ErrorCode::kMethodNotFound, -32601},
      {"logging/setLevel is removed", Request("logging/setLevel", {{"level", "info"}}),
       qc::ErrorCode::kMethodNotFound, -32601},
      {"resources/subscribe is removed", Request("resources/subscribe", {{"uri", "test://b/one"}}),
       qc::ErrorCode::kMethodNotFound, -32601},
      {"resources/unsubscribe is removed", Request("resources/unsubscribe", {{"uri", "test://b/one"}}),
       qc::ErrorCode::kMethodNotFound, -32601},
      {"unknown tool", Request("tools/call", {{"name", "nope"}}), qc::ErrorCode::kInvalidParams, -32602},
      {"tool name not a string", Request("tools/call", {{"name", 1}}), qc::ErrorCode::kInvalidParams, -32602},
      {"bad cursor", Request("tools/list", {{"cursor", "!!!"}}), qc::ErrorCode::kInvalidParams, -32602},
  };
  // Both the typed error kind and the JSON-RPC code are checked, since a transport may rely on
  // either.
  for (const Case& c : cases) {
    Answer a = Serve(c.Message);
    ASSERT_TRUE(a.Error.has_value()) << c.Name << ": " << a.Text;
    EXPECT_EQ(*a.Error, c.Kind) << c.Name;
    Json response = Json::parse(a.Text);
    EXPECT_EQ(response["id"], 7) << c.Name;
    EXPECT_EQ(response["error"]["code"], c.Code) << c.Name << ": " << a.Text;
  }
}

TEST_F(StatelessTest, UnsupportedRevisionNamesWhatIsSupported) {
  Json message = Request("server/discover", Json::object(), false);
  // The requested revision is echoed verbatim in the error data, even though it does not have the
  // shape of a supported one.
  message["params"]["_meta"] = Meta("v999.0.0");
  Json error = ServeJson(message)["error"];
  EXPECT_EQ(error["message"], "Unsupported protocol version");
  EXPECT_EQ(error["data"], (Json{{"supported", {"2026-07-28"}}, {"requested", "v999.0.0"}}));
}

// Discover is cacheable: ttlMs must be a non-negative integer and the scope public.
TEST_F(StatelessTest, DiscoverTellsVersionsCapabilitiesIdentityAndInstructions) {
  Json result = ServeJson(Request("server/discover"))["result"];
  EXPECT_EQ(result["supportedVersions"], Json::array({"2026-07-28"}));
  EXPECT_EQ(result["capabilities"], (Json{{"prompts", Json::object()},
                                         {"tools", Json::object()},
                                         {"resources", {{"subscribe", true}}}}));
  EXPECT_EQ(result["instructions"], "Use the tools.");
  EXPECT_EQ(result["resultType"], "complete");
  EXPECT_EQ(result["_meta"]["io.modelcontextprotocol/serverInfo"],
            (Json{{"name", "quorvane-coordinator-mcp"}, {"version", "1.0.0"}}));
  EXPECT_TRUE(result["ttlMs"].is_number_integer());
  EXPECT_GE(result["ttlMs"].get<long long>(), 0);
  EXPECT_EQ(result["cacheScope"], "public");
}

TEST_F(StatelessTest, EveryResultCarriesResultTypeAndIdentityAndTheCacheableOnesTheirHints) {
  struct Case {
    std::string Method;
    Json Params;
    // When Scope is nullopt, the result must carry neither ttlMs nor cacheScope.
    std::optional<std::string> Scope;  // nullopt: not cacheable
  };
  const std::vector<Case> cases{
      {"tools/list", Json::object(), "public"},
      {"resources/list", Json::object(), "private"},
      {"resources/templates/list", Json::object(), "public"},
      {"resources/read", {{"uri", "test://b/one"}}, "private"},
      {"tools/call", {{"name", "echo"}, {"arguments", {{"text", "hi"}}}}, std::nullopt},
      {"tools/call", {{"name", "fail"}}, std::nullopt},
      {"tools/call", {{"name", "throw"}}, std::nullopt},
  };
  // For example, tools/list must carry ttlMs with cacheScope "public", resources/read must carry
  // "private", and tools/call must carry no ttlMs. Every non-error result has resultType
  // "complete" and the server's identity in _meta.
  for (const Case& c : cases) {
    Answer a = Serve(Request(c.Method, c.Params));
    Json response = Json::parse(a.Text);
    if (c.Params.value("name", "") == "throw") {
      // A handler that throws is an internal error, not a result.
      EXPECT_EQ(response["error"]["code"], -32603) << a.Text;
      continue;
    }
    EXPECT_FALSE(a.Error.has_value()) << c.Method << ": " << a.Text;
    const Json& result = response["result"];
    EXPECT_EQ(result["resultType"], "complete") << c.Method;
    EXPECT_EQ(result["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "quorvane-coordinator-mcp") << c.Method;
    EXPECT_EQ(result.contains("ttlMs"), c.Scope.has_value()) << c.Method;
    if (c.Scope) {
      EXPECT_EQ(result["cacheScope"], *c.Scope) << c.Method;
    }
  }
}

TEST_F(StatelessTest, ToolsAnswerAsInASession) {
  // A failing tool is reported inside a normal result with isError true, not as a JSON-RPC error.
  Json result = ServeJson(Request("tools/call", {{"name", "fail"}}))["result"];
  EXPECT_EQ(result["content"], Json::parse(R"([{"type":"text","text":"\u274c Error: boom"}])"));
  EXPECT_EQ(result["isError"], true);
  Json list = ServeJson(Request("tools/list"))["result"]["tools"];
  std::vector<std::string> names;
  for (const Json& t : list) names.push_back(t["name"]);
  // The expected order is plain byte order. Uppercase "Beta" sorts before the lowercase names, and
  // a name whose first byte is above 0x7F sorts last.
  EXPECT_EQ(names, (std::vector<std::string>{"Beta", "echo", "fail", "throw", "\xc3\xa9" "clair"}));
}

TEST_F(StatelessTest, MissingResourceIsInvalidParamsWithItsUri) {
  // An unregistered URI is rejected as InvalidParams, and the URI is echoed in the error data so
  // the client can tell which read failed.
  Answer a = Serve(Request("resources/read", {{"uri", "test://nowhere"}}));
  EXPECT_EQ(a.Error, qc::ErrorCode::kInvalidParams);
  Json error = Json::parse(a.Text)["error"];
  EXPECT_EQ(error["code"], -32602);
  EXPECT_EQ(error["message"], "Resource not found");
  EXPECT_EQ(error["data"], (Json{{"uri", "test://nowhere"}}));
  // A registered resource whose read fails keeps the session era's answer.
  Json failed = ServeJson(Request("resources/read", {{"uri", "test://a/fails"}}))["error"];
  EXPECT_EQ(failed["code"], 0);
  EXPECT_EQ(failed["message"], "failed to retrieve human task: human task with ID x not found");
}

TEST_F(StatelessTest, NotificationsAndResponsesGetNoAnswer) {
  // A notification (no id) and a response (result with no method) both come back as an Answer with
  // empty Text: nothing is sent.
  EXPECT_EQ(Serve(Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"_meta", Meta()}}}}).Text,
            "");
  EXPECT_EQ(Serve(Json{{"jsonrpc", "2.0"}, {"id", 3}, {"result", Json::object()}}).Text, "");
}

TEST_F(StatelessTest, SlowCallsArePendingAndDrainWaitsForThem) {
  // A tools/call is expected to come back pending, unlike tools/list below.
  Outcome outcome = server_.ServeStateless(Request("tools/call", {{"name", "echo"}}));
  ASSERT_TRUE(std::holds_alternative<PendingCall>(outcome));
  // Posted to the pool, its answer arrives there; Drain returns only after.
  std::optional<Answer> answer;
  // Post runs the call on the pool and hands its Answer to the callback. Drain blocks until that
  // has happened, so answer is set by the time the assertion reads it.
  server_.Post(std::move(std::get<PendingCall>(outcome)), [&answer](Answer a) { answer = std::move(a); });
  server_.Drain();
  ASSERT_TRUE(answer.has_value());
  // Echo was called with no arguments, and its answer is expected to say so.
  EXPECT_NE(answer->Text.find("no arguments"), std::string::npos) << answer->Text;
  // Quick methods answer at once.
  EXPECT_TRUE(std::holds_alternative<Answer>(server_.ServeStateless(Request("tools/list"))));
}

TEST_F(StatelessTest, SessionsAreUntouchedByStatelessRequests) {
  // A session's revisions and its lifecycle gate stay what they were.
  std::shared_ptr<Session> session = server_.NewSession();
  std::string reply;
  // The session asks for a revision it does not know. It answers with its own revision and carries
  // no resultType, showing that stateless handling leaves session results unchanged.
  testing::HandleAndReply(server_, session, Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                               {"params", {{"protocolVersion", "2099-01-01"}}}},
                 [&reply](std::string r) { reply = std::move(r); });
  Json result = Json::parse(reply)["result"];
  EXPECT_EQ(result["protocolVersion"], "2025-11-25");
  EXPECT_EQ(result["instructions"], "Use the tools.");
  EXPECT_FALSE(result.contains("resultType"));
}

TEST(StatelessEra, ClaimsAreReadFromMetaOnly) {
  // Only the revision in params._meta counts as a claim. A request without _meta, one without
  // params, or a non-object message all return false.
  EXPECT_TRUE(ClaimsStatelessEra(Request("tools/list")));
  EXPECT_FALSE(ClaimsStatelessEra(Request("server/discover", Json::object(), false)));
  EXPECT_FALSE(ClaimsStatelessEra(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}));
  EXPECT_FALSE(ClaimsStatelessEra(Json::array()));
  // ParseIfStateless takes raw text. A session-style message and text that is not valid JSON both
  // yield nullopt rather than an exception.
  EXPECT_TRUE(ParseIfStateless(Request("tools/list").dump()).has_value());
  EXPECT_FALSE(ParseIfStateless(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").has_value());
  EXPECT_FALSE(ParseIfStateless(R"({"io.modelcontextprotocol/protocolVersion")").has_value());
}

}  // namespace
}  // namespace mcp
