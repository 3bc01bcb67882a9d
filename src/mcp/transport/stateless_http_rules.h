#pragma once

// The pure decisions of the stateless era (2026-07-28) over HTTP: which
// requests belong to it, and whether the headers that mirror the body
// (MCP-Protocol-Version, Mcp-Method, Mcp-Name) agree with it. Kept apart from
// the socket and handler code so each can be checked from a table of cases.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "mcp/jsonrpc.h"

namespace mcp {

inline constexpr std::string_view kProtocolVersionHeaderName = "MCP-Protocol-Version";
inline constexpr std::string_view kMethodHeaderName = "Mcp-Method";
inline constexpr std::string_view kNameHeaderName = "Mcp-Name";

// The mirrored headers of one request, as sent (nullopt: absent).
struct StatelessHeaders {
  std::optional<std::string_view> ProtocolVersion;
  std::optional<std::string_view> Method;
  std::optional<std::string_view> Name;
};

// An Mcp-Name value as the body would hold it: blanks around it dropped,
// then the "=?base64?...?=" form decoded (standard alphabet, padded).
// nullopt for a value that cannot stand for any body value: a control
// character, or a base64 form that does not decode.
std::optional<std::string> DecodeNameHeader(std::string_view value);

// Whether a request (its header and, when the header says nothing, its
// body) belongs to the stateless era: the header names a stateless revision
// (IsStatelessRevisionHeader), or the body claims it (ParseIfStateless).
// `parsed` receives the body when it had to be parsed for this.
bool IsStatelessHttpRequest(std::string_view protocolVersionHeader, std::string_view body,
                            std::optional<Json>& parsed);

// Checks one stateless request (a JSON-RPC request object) against its
// headers, in this order: MCP-Protocol-Version present (kHeaderMismatch);
// `_meta` well formed (kInvalidParams, see RequestRevision); the header equal
// to the `_meta` revision; Mcp-Method present and equal to `method`; for
// tools/call, resources/read and prompts/get, Mcp-Name present and equal to
// params.name or params.uri after DecodeNameHeader. Header values are
// compared after their surrounding blanks are dropped, and case-sensitively.
// nullopt when all agree.
std::optional<qc::Error> CheckStatelessHeaders(const StatelessHeaders& headers, const Json& message);

}  // namespace mcp
