// One payload's checks and answers, as both transports see them: the refusal
// texts (a stream ends its session with them, HTTP answers 400), the order
// of the checks, and how the answers are packed.

#include "mcp/payload.h"

#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/batch.h"
#include "mcp/transport/payload_rules.h"
#include "fakes.h"

namespace mcp::testing {
namespace {

constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr const char* kNote = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// The rules of the two transports.
constexpr const PayloadRules* kStream = &kStreamPayloadRules;
constexpr const PayloadRules* kPost = &kPostPayloadRules;

// The refusal's text, or "" when the payload is served.
std::string Refused(const Server& server, const std::string& text, const PayloadRules* rules,
                    std::string_view revision) {
  std::variant<Payload, Refusal> read = Payload::Read(text, *rules, revision, server);
  if (const Refusal* r = std::get_if<Refusal>(&read)) return (r->GoesOn ? "goes on: " : "") + r->Error.message();
  return "";
}

TEST(Payload, RefusalsPerTransport) {
  Server server(TestInfo(), 1);
  const std::string tooMany = "[" + [] {
    std::string s;
    for (size_t i = 0; i <= kMaxBatchMessages; ++i) s += (i ? "," : "") + std::string(kNote);
    return s;
  }() + "]";
  struct Case {
    std::string Text;
    const PayloadRules* Rules;
    std::string Revision;
    std::string Refusal;
  };
  const std::string forbidden = "JSON-RPC batching is not supported in 2025-06-18 and later (request version: ";
  const std::vector<Case> cases{
      {"{", kStream, "", "undecodable message: "},
      {"{", kPost, "2025-03-26", "malformed payload: "},
      {"[]", kStream, "2025-03-26", "invalid JSON-RPC batch: empty array"},
      {"[]", kPost, "2025-03-26", "malformed payload: empty batch"},
      // A stream looks at the revision first, HTTP at the batch's shape.
      {"[]", kStream, "", forbidden + "2025-11-25)"},
      {"[]", kPost, "2025-06-18", "malformed payload: empty batch"},
      {"[1]", kPost, "2025-06-18", "malformed payload: "},
      {std::string("[") + kPing + "]", kStream, "2025-06-18", forbidden + "2025-06-18)"},
      {std::string("[") + kPing + "]", kPost, "2025-06-18", forbidden + "2025-06-18)"},
      {std::string("[") + kPing + "]", kPost, "2025-11-25", forbidden + "2025-11-25)"},
      {std::string("[") + kPing + "]", kStream, "2025-11-25", forbidden + "2025-11-25)"},
      {std::string("[") + kPing + "]", kStream, "2024-11-05", ""},
      {tooMany, kStream, "2025-03-26", "goes on: batch too large"},
      {tooMany, kPost, "2025-03-26", "batch too large"},
      // Only HTTP checks requests against the method table before serving.
      {R"({"jsonrpc":"2.0","id":1,"method":"nope"})", kStream, "", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"nope"})", kPost, "2025-06-18", R"(method "nope" not found)"},
      {R"({"jsonrpc":"2.0","method":"ping"})", kPost, "2025-06-18", R"(missing "id" for request method "ping")"},
  };
  for (const Case& c : cases) {
    const std::string got = Refused(server, c.Text, c.Rules, c.Revision);
    SCOPED_TRACE(c.Text.substr(0, 60) + (c.Rules == kPost ? " over HTTP" : " over a stream"));
    if (c.Refusal.empty() || c.Refusal.back() != ' ') {
      EXPECT_EQ(got, c.Refusal);
    } else {
      EXPECT_EQ(got.substr(0, c.Refusal.size()), c.Refusal);
      EXPECT_GT(got.size(), c.Refusal.size());
    }
  }
}

// The answers of one payload, written once they are all in.
std::vector<std::string> Answers(Server& server, const std::string& text, const PayloadRules* rules) {
  std::variant<Payload, Refusal> read = Payload::Read(text, *rules, "2025-03-26", server);
  EXPECT_TRUE(std::holds_alternative<Payload>(read));
  if (!std::holds_alternative<Payload>(read)) return {};
  std::vector<std::string> written;
  auto session = server.NewSession();
  Outcome outcome = std::move(std::get<Payload>(read)).Serve(server, session);
  if (auto* pending = std::get_if<PendingCall>(&outcome)) outcome = std::move(*pending).Run();
  if (const Answer& answer = std::get<Answer>(outcome); !answer.Text.empty()) written.push_back(answer.Text);
  server.Drain();
  return written;
}

TEST(Payload, PackingPerTransport) {
  Server server(TestInfo(), 2);
  AddFakes(server);
  const std::string init = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})";
  const std::string pingAnswer = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  const std::string initAnswerStart = R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-03-26")";
  const std::string lone = "[" + std::string(kPing) + "," + kNote + "]";
  // A stream answers a batch as an array, whatever it holds; HTTP answers a
  // lone request alone, even inside a batch.
  EXPECT_EQ(Answers(server, lone, kStream), std::vector<std::string>{"[" + pingAnswer + "]"});
  EXPECT_EQ(Answers(server, lone, kPost), std::vector<std::string>{pingAnswer});
  EXPECT_EQ(Answers(server, kNote, kPost), std::vector<std::string>{});
  // Answers keep the order of the requests, whichever finishes first.
  const std::string two = "[" + init + "," + kPing + "]";
  for (const PayloadRules* rules : {kStream, kPost}) {
    std::vector<std::string> got = Answers(server, two, rules);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(0, initAnswerStart.size() + 1), "[" + initAnswerStart);
    EXPECT_TRUE(got[0].ends_with("," + pingAnswer + "]")) << got[0];
  }
}

}  // namespace
}  // namespace mcp::testing
