#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace mcp {

using Json = nlohmann::json;

// JSON-RPC 2.0 error codes used by the server.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kResourceNotFound = -32002;

enum class MessageKind { kRequest, kNotification, kResponse };

// Checks that `message` is one JSON-RPC 2.0 message (an object, "jsonrpc" is
// "2.0", a method or an id) and says which kind it is.
qc::Result<MessageKind> ClassifyMessage(const Json& message);

// Compact response texts, written by the program's JSON writer.
std::string ResultResponse(const Json& id, const Json& result);
// `resultJson` is an already-written compact JSON value.
std::string RawResultResponse(const Json& id, std::string_view resultJson);
std::string ErrorResponse(const Json& id, int code, std::string_view message,
                          const std::optional<Json>& data = std::nullopt);

}  // namespace mcp
