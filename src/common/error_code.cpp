#include "common/error_code.h"

namespace qc {

namespace {

struct Row {
  ErrorCode Code;
  std::string_view Name;
  WireCodes Wire;
};

// JSON-RPC's reserved codes (-32700 to -32600), MCP's own (-32002 resource
// not found, -32020 header mismatch, -32022 unsupported revision), and the
// HTTP status an answer made of this one error is sent with.
constexpr Row kTable[] = {
    {ErrorCode::kInternal, "Internal", {-32603, 500}},
    {ErrorCode::kNotFound, "NotFound", {-32002, 404}},
    {ErrorCode::kInvalidArgument, "InvalidArgument", {-32602, 400}},
    {ErrorCode::kConflict, "Conflict", {-32603, 409}},
    {ErrorCode::kUnavailable, "Unavailable", {-32603, 503}},
    {ErrorCode::kResourceExhausted, "ResourceExhausted", {-32603, 503}},
    {ErrorCode::kOutOfMemory, "OutOfMemory", {-32603, 503}},
    {ErrorCode::kParseError, "ParseError", {-32700, 400}},
    {ErrorCode::kInvalidRequest, "InvalidRequest", {-32600, 400}},
    {ErrorCode::kMethodNotFound, "MethodNotFound", {-32601, 404}},
    {ErrorCode::kInvalidParams, "InvalidParams", {-32602, 400}},
    {ErrorCode::kHeaderMismatch, "HeaderMismatch", {-32020, 400}},
    {ErrorCode::kUnsupportedRevision, "UnsupportedRevision", {-32022, 400}},
};

const Row& RowFor(ErrorCode code) {
  for (const Row& row : kTable) {
    if (row.Code == code) return row;
  }
  return kTable[0];
}

}  // namespace

WireCodes WireCodesFor(ErrorCode code) { return RowFor(code).Wire; }

std::string_view ErrorCodeName(ErrorCode code) { return RowFor(code).Name; }

}  // namespace qc
