#pragma once

// The kinds of failure, and the one table that says what each kind becomes
// on the wire: the JSON-RPC error code and the HTTP status. Every layer that
// answers a client (the protocol core, the transports, the board) chooses its
// code and status here, from the kind, never from the message's words.

#include <string_view>

namespace qc {

enum class ErrorCode {
  // Failures of the system and its stores.
  kInternal,           // a fault of ours or of a store we cannot explain better
  kNotFound,           // the record, task, TODO item or resource does not exist
  kInvalidArgument,    // the caller's input breaks a rule
  kConflict,           // the input fits the rules but not the stored state
  kUnavailable,        // a store or peer cannot be reached now; trying later may work
  kResourceExhausted,  // a bound of ours was reached (sessions, streams, rate)
  kOutOfMemory,        // memory ran out while serving; no answer could be built

  // Failures of the protocol itself, as the JSON-RPC and MCP texts name them.
  kParseError,            // the bytes are not JSON
  kInvalidRequest,        // JSON, but not a request this server can take
  kMethodNotFound,        // no such method (or not in the caller's revision)
  kInvalidParams,         // the method's params are missing or malformed
  kHeaderMismatch,        // an HTTP header disagrees with the message it carries
  kUnsupportedRevision,   // the protocol revision named is not one spoken here
};

struct WireCodes {
  int JsonRpc;     // the JSON-RPC error code
  int HttpStatus;  // the HTTP status of an answer that carries only this error
};

// The one table (error_code.cpp).
WireCodes WireCodesFor(ErrorCode code);

inline int JsonRpcCodeFor(ErrorCode code) { return WireCodesFor(code).JsonRpc; }
inline int HttpStatusFor(ErrorCode code) { return WireCodesFor(code).HttpStatus; }

// The code's name as written in logs and tests ("NotFound").
std::string_view ErrorCodeName(ErrorCode code);

}  // namespace qc
