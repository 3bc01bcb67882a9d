// Prompts in the protocol core: registration, prompts/list and prompts/get
// in both eras, and the argument checks every prompt gets before its
// handler runs. The prompts here are fakes; the product's own are tested in
// tests/prompts.

#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.h"
#include "mcp/server.h"

namespace mcp {
namespace {

using testing::TestInfo;

// "greet" takes a required `name` and an optional `tone`; "plain" takes
// nothing; "broken" fails in its handler.
void AddPrompts(Server& server) {
  // ASSERT_TRUE inside a lambda returns only from the lambda. A refused registration marks the
  // test failed, but AddPrompts still goes on to register the next prompt.
  auto ok = [](const qc::Status& s) { ASSERT_TRUE(s.ok()) << s.error().message(); };
  ok(server.AddPrompt({"plain", "", "No arguments", {}}, [](const PromptArguments& a) -> qc::Result<PromptResult> {
    // The handler reports how many arguments it was given. The prompts/get cases expect 0 whether
    // "arguments" is absent, null or an empty object.
    return PromptResult{"", {{"user", "plain with " + std::to_string(a.size()) + " arguments"}}};
  }));
  // The definition reads as name, title, description and argument list, and each argument as name,
  // description and required. The listing test shows this order by how the values come out.
  ok(server.AddPrompt({"greet", "Greet someone", "Writes a greeting",
                       {{"name", "Who to greet", true}, {"tone", "How to sound", false}}},
                      [](const PromptArguments& a) -> qc::Result<PromptResult> {
                        // a.at("name") needs no check because required arguments are verified
                        // before the handler runs. The optional tone may be missing, and a blank
                        // tone reaches the handler as missing too, which gives "(no tone)".
                        const auto tone = a.find("tone");
                        return PromptResult{"A greeting",
                                            {{"user", "Greet " + a.at("name") + " " +
                                                          (tone == a.end() ? std::string("(no tone)") : tone->second)},
                                             {"assistant", "Hello."}}};
                      }));
  ok(server.AddPrompt({"broken", "", "Fails", {}}, [](const PromptArguments&) -> qc::Result<PromptResult> {
    // An error of kind kInternal; AHandlerFailureIsAnErrorOfItsKind expects it as code -32603 with
    // its message unchanged.
    return qc::Error(qc::ErrorCode::kInternal, "cannot build");
  }));
}

Json Meta() {
  // The request metadata that Stateless() puts under params._meta: a protocol version, client
  // capabilities and client info under their namespaced keys.
  return Json{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
              {"io.modelcontextprotocol/clientCapabilities", Json::object()},
              {"io.modelcontextprotocol/clientInfo", {{"name", "t"}, {"version", "1"}}}};
}

// The fixture holds one server with the three fake prompts and one session that is already
// initialized. Each test can then compare the session path and the stateless path on the same
// registry.
class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddPrompts(server_);
    session_ = server_.NewSession();
    // prompts requests need an initialized session. The ASSERT in SetUp keeps the test body from
    // running if initialize gave no result.
    ASSERT_TRUE(Session(Request("initialize", {{"protocolVersion", "2025-11-25"}})).contains("result"));
  }

  static Json Request(const std::string& method, Json params) {
    // Every request uses id 5. Tests send one request at a time and read its answer before the
    // next, so the ids never need to differ.
    return Json{{"jsonrpc", "2.0"}, {"id", 5}, {"method", method}, {"params", std::move(params)}};
  }

  Json Session(Json message) {
    // Serves one message on the fixture's session synchronously. A PendingCall is run right here
    // on the test thread instead of going to a worker, so no Drain is needed. Callers pass only
    // requests, whose answer text is JSON to parse.
    Outcome outcome = server_.Handle(session_, server_.Look(std::move(message)));
    if (auto* pending = std::get_if<PendingCall>(&outcome)) outcome = std::move(*pending).Run();
    return Json::parse(std::get<Answer>(outcome).Text);
  }

  Answer Stateless(Json message) {
    // Adds the metadata to params and serves the message with no session. The whole Answer is
    // returned so tests can check its Error kind as well as its text.
    message["params"]["_meta"] = Meta();
    Outcome outcome = server_.ServeStateless(std::move(message));
    if (auto* pending = std::get_if<PendingCall>(&outcome)) return std::move(*pending).Run();
    return std::get<Answer>(std::move(outcome));
  }

  // One worker thread, but the fixture never depends on it, because both helpers run pending calls
  // inline.
  Server server_{TestInfo(), 1};
  std::shared_ptr<mcp::Session> session_;
};

TEST_F(PromptTest, ListsPromptsByNameWithTitlesAndArguments) {
  // The prompts are listed by name although they were registered as plain, greet, broken. An empty
  // title leaves out the title member, and "arguments" is always present, empty when the prompt
  // takes none.
  const Json expected = Json::parse(R"({"prompts":[
    {"name":"broken","description":"Fails","arguments":[]},
    {"name":"greet","title":"Greet someone","description":"Writes a greeting","arguments":[
      {"name":"name","description":"Who to greet","required":true},
      {"name":"tone","description":"How to sound","required":false}]},
    {"name":"plain","description":"No arguments","arguments":[]}]})");
  EXPECT_EQ(Session(Request("prompts/list", Json::object()))["result"], expected);
  // The three registrations count once each.
  EXPECT_EQ(server_.PromptCount(), 3u);

  // The stateless era: the same list, with the era's members and a public
  // cache hint (the list is fixed and the same for every caller).
  Answer a = Stateless(Request("prompts/list", Json::object()));
  // Error is set only on a failed call; printing Text then shows the error response.
  ASSERT_FALSE(a.Error.has_value()) << a.Text;
  Json result = Json::parse(a.Text)["result"];
  EXPECT_EQ(result["prompts"], expected["prompts"]);
  // The stateless listing carries the same prompts plus resultType, cacheScope and a positive
  // integer ttlMs.
  EXPECT_EQ(result["resultType"], "complete");
  EXPECT_EQ(result["cacheScope"], "public");
  EXPECT_TRUE(result["ttlMs"].is_number_integer());
  EXPECT_GT(result["ttlMs"].get<long long>(), 0);
}

TEST_F(PromptTest, GetBuildsTheMessagesFromTheArguments) {
  struct Case {
    Json Params;
    Json Result;
  };
  // The blank-tone case is answered like the case where tone is left out. Absent, null and
  // empty-object arguments all reach the handler as zero arguments.
  const std::vector<Case> cases = {
      {{{"name", "greet"}, {"arguments", {{"name", "Ada"}, {"tone", "warmly"}}}},
       Json::parse(R"j({"description":"A greeting","messages":[
          {"role":"user","content":{"type":"text","text":"Greet Ada warmly"}},
          {"role":"assistant","content":{"type":"text","text":"Hello."}}]})j")},
      // A blank optional argument is one the user skipped.
      {{{"name", "greet"}, {"arguments", {{"name", "Ada"}, {"tone", " \t"}}}},
       Json::parse(R"j({"description":"A greeting","messages":[
          {"role":"user","content":{"type":"text","text":"Greet Ada (no tone)"}},
          {"role":"assistant","content":{"type":"text","text":"Hello."}}]})j")},
      {{{"name", "plain"}},
       Json::parse(R"({"messages":[{"role":"user","content":{"type":"text","text":"plain with 0 arguments"}}]})")},
      {{{"name", "plain"}, {"arguments", nullptr}},
       Json::parse(R"({"messages":[{"role":"user","content":{"type":"text","text":"plain with 0 arguments"}}]})")},
      {{{"name", "plain"}, {"arguments", Json::object()}},
       Json::parse(R"({"messages":[{"role":"user","content":{"type":"text","text":"plain with 0 arguments"}}]})")},
  };
  // Each case runs through both paths. The session result must match exactly, so no extra members
  // may appear there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Params.dump());
    Json reply = Session(Request("prompts/get", c.Params));
    EXPECT_EQ(reply["result"], c.Result) << reply.dump();

    Answer a = Stateless(Request("prompts/get", c.Params));
    ASSERT_FALSE(a.Error.has_value()) << a.Text;
    Json result = Json::parse(a.Text)["result"];
    // Only messages are compared here, because the stateless result also carries resultType and
    // _meta.
    EXPECT_EQ(result["messages"], c.Result["messages"]);
    EXPECT_EQ(result["resultType"], "complete");
    // The server's name from TestInfo comes back under _meta's serverInfo key.
    EXPECT_EQ(result["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "quorvane-coordinator-mcp");
    // Not among the results a client may cache.
    EXPECT_FALSE(result.contains("ttlMs"));
    // A prompts/get result carries no cache hint, unlike the listing above.
    EXPECT_FALSE(result.contains("cacheScope"));
  }
}

// Every refusal here must be code -32602 in both paths. On the stateless path, Answer.Error must
// also be kInvalidParams.
TEST_F(PromptTest, BadRequestsAreInvalidParamsWithAClearMessageInBothEras) {
  struct Case {
    Json Params;
    std::string Message;
  };
  // The checks tell a missing argument from a blank one and from a non-string one. Argument names
  // ("Tone") and prompt names ("Greet") are matched case-sensitively, and the message lists what
  // the prompt accepts, or "none".
  const std::vector<Case> cases = {
      {{{"name", "greet"}}, R"(missing required argument "name" for prompt "greet")"},
      {{{"name", "greet"}, {"arguments", {{"tone", "dry"}}}}, R"(missing required argument "name" for prompt "greet")"},
      {{{"name", "greet"}, {"arguments", {{"name", ""}}}},
       R"(argument "name" of prompt "greet" is required and must not be blank)"},
      {{{"name", "greet"}, {"arguments", {{"name", "\xe3\x80\x80\n"}}}},
       R"(argument "name" of prompt "greet" is required and must not be blank)"},
      {{{"name", "greet"}, {"arguments", {{"name", 7}}}}, R"(argument "name" of prompt "greet" must be a string)"},
      {{{"name", "greet"}, {"arguments", {{"name", "Ada"}, {"Tone", "dry"}}}},
       R"(unknown argument "Tone" for prompt "greet" (it takes: name, tone))"},
      {{{"name", "plain"}, {"arguments", {{"x", "1"}}}}, R"(unknown argument "x" for prompt "plain" (it takes: none))"},
      {{{"name", "greet"}, {"arguments", Json::array({"Ada"})}}, R"(invalid params: "arguments" must be an object)"},
      {{{"name", "nope"}}, R"(unknown prompt "nope")"},
      {{{"name", "Greet"}, {"arguments", {{"name", "Ada"}}}}, R"(unknown prompt "Greet")"},
      {{{"name", 3}}, R"(invalid params: "name" must be a string)"},
      {Json::object(), R"(invalid params: "name" must be a string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Params.dump());
    Json reply = Session(Request("prompts/get", c.Params));
    // ASSERT ends the loop at the first reply without an error member, since the lines below index
    // into it.
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply["error"]["code"], -32602);
    EXPECT_EQ(reply["error"]["message"], c.Message);

    Answer a = Stateless(Request("prompts/get", c.Params));
    EXPECT_EQ(a.Error, qc::ErrorCode::kInvalidParams);
    Json error = Json::parse(a.Text)["error"];
    EXPECT_EQ(error["code"], -32602);
    EXPECT_EQ(error["message"], c.Message);
  }
  // Without params at all: the request itself is malformed, as for the
  // other methods that need them.
  Json bare = Session(Json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "prompts/get"}});
  // Leaving out params fails earlier, in the general check for methods that need params, and gives
  // a different message from the invalid-params cases.
  EXPECT_EQ(bare["error"]["message"], R"(missing required params for method "prompts/get")");
  // The session is still open.
  EXPECT_TRUE(Session(Request("prompts/list", Json::object())).contains("result"));
}

// A handler's own error keeps its message and is mapped by its kind: kInternal becomes -32603.
TEST_F(PromptTest, AHandlerFailureIsAnErrorOfItsKind) {
  Json reply = Session(Request("prompts/get", {{"name", "broken"}}));
  EXPECT_EQ(reply["error"]["code"], -32603);
  EXPECT_EQ(reply["error"]["message"], "cannot build");
}

// Each definition is refused at registration, before any client could ask for it: an empty name,
// an argument listed twice ("a" appears twice among three), or no handler.
TEST(PromptRegistry, AddPromptRefusesWhatCouldNotBeAsked) {
  struct Case {
    PromptDefinition Definition;
    bool WithHandler;
    const char* Error;
  };
  const std::vector<Case> cases = {
      {{"", "", "d", {}}, true, "prompt: empty name"},
      {{"p", "", "d", {{"a", "", true}, {"b", "", false}, {"a", "", false}}}, true,
       R"(prompt "p": argument "a" appears twice)"},
      {{"p", "", "d", {}}, false, R"(prompt "p": no handler)"},
  };
  Server server(TestInfo(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Error);
    // The handler is left default-constructed when WithHandler is false, which AddPrompt reports
    // as "no handler".
    PromptGetHandler handler;
    if (c.WithHandler) handler = [](const PromptArguments&) -> qc::Result<PromptResult> { return PromptResult{}; };
    const qc::Status s = server.AddPrompt(c.Definition, handler);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.Error);
  }
  // None of the refused definitions was kept.
  EXPECT_EQ(server.PromptCount(), 0u);
  // A second prompt of the same name replaces the first.
  auto says = [](std::string text) {
    // Builds a handler that always answers with one user message of the given text.
    return [text](const PromptArguments&) -> qc::Result<PromptResult> { return PromptResult{"", {{"user", text}}}; };
  };
  ASSERT_TRUE(server.AddPrompt({"p", "", "first", {}}, says("one")).ok());
  ASSERT_TRUE(server.AddPrompt({"p", "", "second", {}}, says("two")).ok());
  // The second registration under "p" took the first one's place, so the count stays at 1.
  EXPECT_EQ(server.PromptCount(), 1u);
}

TEST(ResourceTemplateRegistry, AddResourceTemplateRefusesABadTemplate) {
  Server server(TestInfo(), 1);
  // This handler returns an empty optional for every URI. It is never called here; it only makes
  // the templates' handler valid.
  auto none = [](const std::string&, const UriVariables&) -> qc::Result<std::optional<ResourceContents>> {
    return std::optional<ResourceContents>();
  };
  const qc::Status bad = server.AddResourceTemplate({"test://x/{a", "X", "d", "text/plain"}, none);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), R"(resource template "test://x/{a": unclosed '{' at byte 9)");
  // A well-formed template is still refused when its handler is null.
  const qc::Status noHandler = server.AddResourceTemplate({"test://x/{a}", "X", "d", "text/plain"}, nullptr);
  ASSERT_FALSE(noHandler.ok());
  EXPECT_EQ(noHandler.error().message(), R"(resource template "test://x/{a}": no handler)");
  EXPECT_EQ(server.ResourceTemplateCount(), 0u);
}

}  // namespace
}  // namespace mcp
