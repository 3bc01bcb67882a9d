#include "storage/mongo/mongo_error.h"

#include <cstring>

namespace qc {

Error MongoError(const bson_error_t& error) {
  const size_t len = strnlen(error.message, sizeof error.message);
  if (len == 0) {
    return Error("MongoDB error (domain " + std::to_string(error.domain) + ", code " + std::to_string(error.code) +
                 ")");
  }
  return Error(std::string(error.message, len));
}

Error NoDocumentError() { return Error(std::string(kNoDocumentMessage)); }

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
