#include "storage/mongo/mongo_error.h"

#include <cstdint>
#include <cstring>

#include <mongoc/mongoc.h>

namespace qc {

namespace {

// The server's code for a write refused by a unique index.
constexpr uint32_t kDuplicateKey = 11000;

// The kind of a driver failure: no server to select or a broken connection
// may pass; a duplicate key is a clash with what is stored; the rest are
// faults.
ErrorCode CodeOf(const bson_error_t& error) {
  switch (error.domain) {
    case MONGOC_ERROR_STREAM:
    case MONGOC_ERROR_SERVER_SELECTION:
      return ErrorCode::kUnavailable;
    case MONGOC_ERROR_SERVER:
    case MONGOC_ERROR_COMMAND:
    case MONGOC_ERROR_WRITE_CONCERN:
      return error.code == kDuplicateKey ? ErrorCode::kConflict : ErrorCode::kInternal;
    default:
      return ErrorCode::kInternal;
  }
}

}  // namespace

Error MongoError(const bson_error_t& error) {
  const ErrorCode code = CodeOf(error);
  const size_t len = strnlen(error.message, sizeof error.message);
  if (len == 0) {
    return Error(code, "MongoDB error (domain " + std::to_string(error.domain) + ", code " +
                           std::to_string(error.code) + ")");
  }
  return Error(code, std::string(error.message, len));
}

Error NoDocumentError() { return Error(ErrorCode::kNotFound, std::string(kNoDocumentMessage)); }

std::string ScrubSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  constexpr std::string_view kMask = "*****";
  size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), kMask);
    pos += kMask.size();
  }
  return text;
}

}  // namespace qc
