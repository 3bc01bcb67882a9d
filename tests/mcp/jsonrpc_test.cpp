/*
 * Checks the JSON-RPC layer on its own. ClassifyMessage gets parsed objects from a table and must
 * name each one a request, a notification or a response, or refuse it with an exact message. The
 * response builders must write compact text with their members in a fixed order. Every case text
 * goes through Json::parse first, so the classifier only ever sees a value that is already
 * well-formed JSON.
 */
#include "mcp/jsonrpc.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mcp {
namespace {

// One row of the table: the message text, the kind it must be classified as, and the exact refusal
// text when Kind is empty. Error defaults to "" so that accepted rows can leave it out.
struct ClassifyCase {
  const char* Text;
  std::optional<MessageKind> Kind;  // nullopt: refused
  const char* Error = "";
};

// The rows show that an id may be a string or any number, even a negative fraction. A null id is
// accepted only on an error response. A boolean or array id is refused for every kind of message.
TEST(ClassifyMessage, Table) {
  const std::vector<ClassifyCase> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping","params":{}})", MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":-2.5,"method":"ping"})", MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", MessageKind::kNotification},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", MessageKind::kResponse},
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"m"}})", MessageKind::kResponse},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"m"}})", MessageKind::kResponse},
      {R"([])", std::nullopt, "invalid JSON-RPC message: not an object"},
      {R"("x")", std::nullopt, "invalid JSON-RPC message: not an object"},
      {R"({"id":1,"method":"ping"})", std::nullopt, R"(invalid JSON-RPC message: "jsonrpc" must be "2.0")"},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", std::nullopt,
       R"(invalid JSON-RPC message: "jsonrpc" must be "2.0")"},
      {R"({"jsonrpc":2.0,"id":1,"method":"ping"})", std::nullopt, R"(invalid JSON-RPC message: "jsonrpc" must be "2.0")"},
      {R"({"jsonrpc":"2.0"})", std::nullopt, "invalid JSON-RPC message: neither a method nor an id"},
      {R"({"jsonrpc":"2.0","method":1})", std::nullopt, R"(invalid JSON-RPC message: "method" must be a string)"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", std::nullopt,
       R"(invalid JSON-RPC message: "id" must be a string or a number)"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", std::nullopt,
       R"(invalid JSON-RPC message: "id" must be a string or a number)"},
      {R"({"jsonrpc":"2.0","id":true,"result":{}})", std::nullopt,
       R"(invalid JSON-RPC message: "id" must be a string or a number)"},
      {R"({"jsonrpc":"2.0","id":null,"result":{}})", std::nullopt,
       R"(invalid JSON-RPC message: "id" must be a string or a number)"},
      {R"({"jsonrpc":"2.0","id":1})", std::nullopt,
       R"(invalid JSON-RPC message: a response needs exactly one of "result" and "error")"},
      {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{}})", std::nullopt,
       R"(invalid JSON-RPC message: a response needs exactly one of "result" and "error")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // Json::parse would fail on text that is not JSON, so every row must be valid JSON even when
    // the message is meant to be refused.
    const auto got = ClassifyMessage(Json::parse(c.Text));
    // A set Kind means the row must be accepted. Otherwise the refusal message is compared whole,
    // not as a prefix.
    if (c.Kind) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.Kind);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.Error);
    }
  }
}

TEST(Responses, MemberOrderAndCompactForm) {
  EXPECT_EQ(ResultResponse(Json(1), Json::parse(R"({"b":1,"a":[true,null]})")),
            R"({"jsonrpc":"2.0","id":1,"result":{"a":[true,null],"b":1}})");
  EXPECT_EQ(RawResultResponse(Json("x<"), R"({"z":1,"a":2})"),
            R"({"jsonrpc":"2.0","id":"x\u003c","result":{"z":1,"a":2}})");
  EXPECT_EQ(ErrorResponse(Json(7), -32601, "method \"x\" not found"),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method \"x\" not found"}})");
  EXPECT_EQ(ErrorResponse(Json("k"), -32002, "Resource not found", Json{{"uri", "a&b"}}),
            R"({"jsonrpc":"2.0","id":"k","error":{"code":-32002,"message":"Resource not found","data":{"uri":"a\u0026b"}}})");
  EXPECT_EQ(ErrorResponse(Json(), 0, "failed"), R"({"jsonrpc":"2.0","id":null,"error":{"code":0,"message":"failed"}})");
}

}  // namespace
}  // namespace mcp
