/*
 * Checks the envelope of incoming JSON-RPC 2.0 messages and writes the compact envelopes of
 * outgoing answers. ClassifyMessage tells request, notification and response apart from which of
 * method, id, result and error are present. All three writers start through WriteEnvelopeStart, so
 * every answer opens with "jsonrpc" and then "id", and each writer closes exactly the objects it
 * opened.
 */
#include "mcp/jsonrpc.h"

#include "json/json_writer.h"

namespace mcp {

namespace {

qc::Error Invalid(std::string_view why) {
  return qc::Error("invalid JSON-RPC message: " + std::string(why));
}

// Booleans, null, objects and arrays are never accepted as request ids.
bool IsRequestId(const Json& id) { return id.is_string() || id.is_number(); }

void WriteEnvelopeStart(qc::JsonWriter& w, const Json& id) {
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("id");
  // The id is written as given, so an answer to an unreadable message carries a null id.
  w.Value(id);
}

}  // namespace

qc::Result<MessageKind> ClassifyMessage(const Json& message) {
  if (!message.is_object()) return Invalid("not an object");
  const auto version = message.find("jsonrpc");
  if (version == message.end() || !version->is_string() || *version != "2.0") {
    return Invalid(R"("jsonrpc" must be "2.0")");
  }
  const auto method = message.find("method");
  const auto id = message.find("id");
  // Once a method is present, the message counts as a request or a notification whatever result or
  // error keys it also has.
  if (method != message.end()) {
    if (!method->is_string()) return Invalid(R"("method" must be a string)");
    // Only a missing id makes a notification; {"method":"x","id":null} is refused just below.
    if (id == message.end()) return MessageKind::kNotification;
    // A null id could not be told apart from the id of an error answering an
    // unreadable message, so a request must carry a real one.
    if (!IsRequestId(*id)) return Invalid(R"("id" must be a string or a number)");
    return MessageKind::kRequest;
  }
  if (id == message.end()) return Invalid("neither a method nor an id");
  const bool hasResult = message.contains("result");
  const bool hasError = message.contains("error");
  // Both present, or neither present, is refused.
  if (hasResult == hasError) return Invalid(R"(a response needs exactly one of "result" and "error")");
  // Only an error can answer a message whose id was unreadable.
  if (!IsRequestId(*id) && !(hasError && id->is_null())) {
    return Invalid(R"("id" must be a string or a number)");
  }
  return MessageKind::kResponse;
}

std::string ResultResponse(const Json& id, const Json& result) {
  qc::JsonWriter w;
  WriteEnvelopeStart(w, id);
  w.Key("result");
  w.Value(result);
  w.EndObject();
  return w.Take();
}

std::string RawResultResponse(const Json& id, std::string_view resultJson) {
  qc::JsonWriter w;
  WriteEnvelopeStart(w, id);
  w.Key("result");
  w.Raw(resultJson);
  w.EndObject();
  return w.Take();
}

std::string ErrorResponse(const Json& id, int code, std::string_view message,
                          const std::optional<Json>& data) {
  qc::JsonWriter w;
  WriteEnvelopeStart(w, id);
  w.Key("error");
  w.BeginObject();
  w.Key("code");
  w.Int(code);
  w.Key("message");
  w.String(message);
  // When there is no data, the key is left out entirely rather than written as null.
  if (data) {
    w.Key("data");
    w.Value(*data);
  }
  w.EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace mcp
