// The header rules of the stateless era over HTTP, from tables of cases.

#include "mcp/transport/stateless_http_rules.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/era.h"

namespace mcp {
namespace {

Json Request(const std::string& method, Json params) {
  return Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
}

Json Meta(const std::string& version = "2026-07-28") {
  return Json{{"io.modelcontextprotocol/protocolVersion", version},
              {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
}

TEST(StatelessHttpRules, NameHeaderDecoding) {
  struct Case {
    std::string Value;
    std::optional<std::string> Decoded;
  };
  const std::vector<Case> cases{
      {"coordinator_list_human_tasks", "coordinator_list_human_tasks"},
      {"  padded \t", "padded"},
      {"=?base64?SGVsbG8sIOS4lueVjA==?=", "Hello, \xe4\xb8\x96\xe7\x95\x8c"},
      {" =?base64?IHBhZGRlZCA=?= ", " padded "},
      {"=?base64?PT9iYXNlNjQ/bGl0ZXJhbD89?=", "=?base64?literal?="},
      {"=?base64?" "?=", ""},  // split: "??=" is a trigraph
      {"=?base64?SGVsbG8?=", std::nullopt},   // padding missing
      {"=?base64?SGV*bG8=?=", std::nullopt},  // not in the alphabet
      {"=?BASE64?SGVsbG8=?=", "=?BASE64?SGVsbG8=?="},  // the markers are lower case: a literal
      {"line\x01", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeNameHeader(c.Value), c.Decoded) << c.Value;
  }
}

TEST(StatelessHttpRules, RevisionHeaderNamesTheEra) {
  EXPECT_TRUE(IsStatelessRevisionHeader("2026-07-28"));
  // Unknown revisions, later ones too, stay with the session era's answers.
  for (const char* v : {"", "2025-11-25", "2025-06-18", "1999-01-01", "2099-01-01", "latest", "x", "2026-7-28",
                        "v999.0.0"}) {
    EXPECT_FALSE(IsStatelessRevisionHeader(v)) << v;
  }
}

TEST(StatelessHttpRules, HeadersAgainstTheBody) {
  using qc::ErrorCode;
  const Json callParams = [] {
    Json p{{"name", "echo"}, {"arguments", Json::object()}};
    p["_meta"] = Meta();
    return p;
  }();
  const Json readParams{{"uri", "quorvane://task/human/1"}, {"_meta", Meta()}};
  const std::string version = "2026-07-28";
  struct Case {
    std::string Name;
    StatelessHeaders Headers;
    Json Message;
    std::optional<ErrorCode> Refusal;
  };
  const std::vector<Case> cases{
      {"list, all agree", {version, "tools/list", std::nullopt}, Request("tools/list", {{"_meta", Meta()}}), {}},
      {"version header missing", {std::nullopt, "tools/list", std::nullopt},
       Request("tools/list", {{"_meta", Meta()}}), ErrorCode::kHeaderMismatch},
      {"_meta missing comes before the headers' agreement", {version, "tools/list", std::nullopt},
       Request("tools/list", Json::object()), ErrorCode::kInvalidParams},
      {"capabilities missing", {version, "tools/list", std::nullopt},
       Request("tools/list", {{"_meta", {{"io.modelcontextprotocol/protocolVersion", version}}}}),
       ErrorCode::kInvalidParams},
      {"version header differs from _meta", {version, "tools/list", std::nullopt},
       Request("tools/list", {{"_meta", Meta("v999.0.0")}}), ErrorCode::kHeaderMismatch},
      {"version header padded", {"  2026-07-28 ", "tools/list", std::nullopt},
       Request("tools/list", {{"_meta", Meta()}}), {}},
      {"method header missing", {version, std::nullopt, std::nullopt}, Request("tools/list", {{"_meta", Meta()}}),
       ErrorCode::kHeaderMismatch},
      {"method header differs", {version, "prompts/list", std::nullopt}, Request("tools/list", {{"_meta", Meta()}}),
       ErrorCode::kHeaderMismatch},
      {"method values are case-sensitive", {version, "TOOLS/LIST", std::nullopt},
       Request("tools/list", {{"_meta", Meta()}}), ErrorCode::kHeaderMismatch},
      {"method header padded", {version, " tools/list ", std::nullopt}, Request("tools/list", {{"_meta", Meta()}}),
       {}},
      {"call, all agree", {version, "tools/call", "echo"}, Request("tools/call", callParams), {}},
      {"call, name header missing", {version, "tools/call", std::nullopt}, Request("tools/call", callParams),
       ErrorCode::kHeaderMismatch},
      {"call, name header differs", {version, "tools/call", "wrong_tool_name"}, Request("tools/call", callParams),
       ErrorCode::kHeaderMismatch},
      {"call, name header padded", {version, "tools/call", "  echo  "}, Request("tools/call", callParams), {}},
      {"call, name header in base64", {version, "tools/call", "=?base64?ZWNobw==?="}, Request("tools/call", callParams),
       {}},
      {"call, name header in broken base64", {version, "tools/call", "=?base64?ZWNobw?="},
       Request("tools/call", callParams), ErrorCode::kHeaderMismatch},
      {"read, uri agrees", {version, "resources/read", "quorvane://task/human/1"}, Request("resources/read", readParams),
       {}},
      {"read, uri differs", {version, "resources/read", "quorvane://task/human/2"},
       Request("resources/read", readParams), ErrorCode::kHeaderMismatch},
      {"a name header for a body without a name", {version, "tools/call", "echo"},
       Request("tools/call", {{"_meta", Meta()}}), ErrorCode::kHeaderMismatch},
      {"neither header nor body name: the core answers", {version, "tools/call", std::nullopt},
       Request("tools/call", {{"_meta", Meta()}}), {}},
      {"removed methods are checked like any other", {version, "initialize", std::nullopt},
       Request("initialize", {{"_meta", Meta()}}), {}},
  };
  for (const Case& c : cases) {
    std::optional<qc::Error> problem = CheckStatelessHeaders(c.Headers, c.Message);
    if (!c.Refusal) {
      EXPECT_FALSE(problem.has_value()) << c.Name << ": " << problem->message();
      continue;
    }
    ASSERT_TRUE(problem.has_value()) << c.Name;
    EXPECT_EQ(problem->code(), *c.Refusal) << c.Name << ": " << problem->message();
  }
}

TEST(StatelessHttpRules, MismatchTextNamesBothValues) {
  Json p{{"name", "bar"}, {"_meta", Meta()}};
  std::optional<qc::Error> problem =
      CheckStatelessHeaders({"2026-07-28", "tools/call", "foo"}, Request("tools/call", p));
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->message(), "Header mismatch: Mcp-Name header value 'foo' does not match body value 'bar'");
}

TEST(StatelessHttpRules, EraOfARequest) {
  std::optional<Json> parsed;
  EXPECT_TRUE(IsStatelessHttpRequest("2026-07-28", "not even JSON", parsed));
  EXPECT_FALSE(parsed);
  EXPECT_FALSE(IsStatelessHttpRequest("2025-06-18", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", parsed));
  EXPECT_FALSE(IsStatelessHttpRequest("", "", parsed));
  // The body's claim alone is enough; the header rules then refuse it.
  const std::string claimed =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"v9"}}})";
  EXPECT_TRUE(IsStatelessHttpRequest("", claimed, parsed));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["method"], "tools/list");
  // The key mentioned elsewhere than in _meta is no claim.
  parsed.reset();
  EXPECT_FALSE(IsStatelessHttpRequest(
      "", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"io.modelcontextprotocol/protocolVersion"}})",
      parsed));
}

}  // namespace
}  // namespace mcp
