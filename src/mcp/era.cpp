/*
 * Reads which protocol era a message claims, and which revision a stateless request names. MetaOf
 * is the one walk to params._meta that ClaimsStatelessEra and RequestRevision share.
 * ParseIfStateless puts a cheap substring test ahead of the full parse, then reuses
 * ClaimsStatelessEra on the result. RequestRevision checks the shape of `_meta` but leaves to its
 * caller whether the server speaks the revision it returns.
 */
#include "mcp/era.h"

#include <algorithm>

#include "json/json_reader.h"

namespace mcp {

namespace {

// params._meta, or null when the message has none.
const Json* MetaOf(const Json& message) {
  // Each level that is missing or not an object gives null, so a params array or a string `_meta`
  // reads as no `_meta` at all.
  if (!message.is_object()) return nullptr;
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return nullptr;
  const auto meta = params->find("_meta");
  if (meta == params->end() || !meta->is_object()) return nullptr;
  return &*meta;
}

}  // namespace

const std::vector<std::string>& StatelessRevisions() {
  // A function-local static is built once, on the first call, so the returned reference stays
  // valid for the life of the program.
  static const std::vector<std::string> kRevisions{std::string(kStatelessRevision)};
  return kRevisions;
}

bool ClaimsStatelessEra(const Json& message) {
  const Json* meta = MetaOf(message);
  // Only the key's presence counts, so a number or a null under it still claims the era.
  return meta != nullptr && meta->contains(kMetaProtocolVersion);
}

std::optional<Json> ParseIfStateless(std::string_view text) {
  // The key may also turn up inside some unrelated string, so a hit still needs the parse and the
  // structural check below.
  if (text.find(kMetaProtocolVersion) == std::string_view::npos) return std::nullopt;
  qc::Result<Json> json = qc::ParseJson(text);
  // Text that does not parse, or that has the key outside params._meta, gives nullopt and is left
  // to the session path.
  if (!json || !ClaimsStatelessEra(*json)) return std::nullopt;
  return std::move(*json);
}

bool IsStatelessRevisionHeader(std::string_view value) {
  const auto& revisions = StatelessRevisions();
  return std::find(revisions.begin(), revisions.end(), value) != revisions.end();
}

qc::Result<std::string> RequestRevision(const Json& message) {
  const Json* meta = MetaOf(message);
  if (meta == nullptr) {
    return qc::Error(qc::ErrorCode::kInvalidParams, "Invalid params: the request has no _meta");
  }
  const auto version = meta->find(kMetaProtocolVersion);
  // The checks run in order (`_meta`, then the revision, then the capabilities), and only the
  // first failure is reported.
  if (version == meta->end() || !version->is_string()) {
    return qc::Error(qc::ErrorCode::kInvalidParams,
                     "Invalid params: _meta must name the protocol version in \"" + std::string(kMetaProtocolVersion) +
                         "\"");
  }
  const auto capabilities = meta->find(kMetaClientCapabilities);
  if (capabilities == meta->end() || !capabilities->is_object()) {
    return qc::Error(qc::ErrorCode::kInvalidParams, "Invalid params: _meta must hold the client's capabilities in \"" +
                                                        std::string(kMetaClientCapabilities) + "\"");
  }
  return version->get<std::string>();
}

}  // namespace mcp
