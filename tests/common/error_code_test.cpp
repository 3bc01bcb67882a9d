/*
 * Checks that an Error keeps its ErrorCode through each Wrap, that an Error given only a message
 * counts as kInternal, and that every code maps to a fixed JSON-RPC error code and HTTP status.
 */
#include "common/error_code.h"

#include <gtest/gtest.h>

#include "common/result.h"

namespace qc {
namespace {

TEST(ErrorCodeTest, WrappingKeepsTheKindWhereTheFailureArose) {
  const Error root(ErrorCode::kNotFound, "human task with ID x not found");
  // Each Wrap puts its text and ": " in front, so the last wrap comes first in message(), while
  // code() and root() still report the first failure.
  const Error wrapped = root.Wrap("failed to update").Wrap("tool call");
  EXPECT_EQ(wrapped.code(), ErrorCode::kNotFound);
  EXPECT_EQ(wrapped.message(), "tool call: failed to update: human task with ID x not found");
  EXPECT_EQ(wrapped.root().message(), "human task with ID x not found");
}

TEST(ErrorCodeTest, AFailureOfNoStatedKindIsInternal) {
  EXPECT_EQ(Error("disk on fire").code(), ErrorCode::kInternal);
  EXPECT_EQ(HttpStatusFor(Error("x").code()), 500);
}

TEST(ErrorCodeTest, TheProtocolsOwnCodesAndStatuses) {
  struct Case {
    ErrorCode Code;
    int JsonRpc;
    int Http;
  };
  // kInternal and kConflict share JSON-RPC -32603 but differ in HTTP status (500 against 409), so
  // each row checks both mappings.
  const Case cases[] = {
      {ErrorCode::kParseError, -32700, 400},       {ErrorCode::kInvalidRequest, -32600, 400},
      {ErrorCode::kMethodNotFound, -32601, 404},   {ErrorCode::kInvalidParams, -32602, 400},
      {ErrorCode::kHeaderMismatch, -32020, 400},   {ErrorCode::kUnsupportedRevision, -32022, 400},
      {ErrorCode::kNotFound, -32002, 404},         {ErrorCode::kInternal, -32603, 500},
      {ErrorCode::kConflict, -32603, 409},
  };
  for (const Case& c : cases) {
    // Labels any failing row with the code's name.
    SCOPED_TRACE(std::string(ErrorCodeName(c.Code)));
    EXPECT_EQ(JsonRpcCodeFor(c.Code), c.JsonRpc);
    EXPECT_EQ(HttpStatusFor(c.Code), c.Http);
  }
}

}  // namespace
}  // namespace qc
