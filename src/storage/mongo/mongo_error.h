#pragma once

#include <string>
#include <string_view>

#include <bson/bson.h>

#include "common/result.h"

namespace qc {

// The one place where libmongoc's error reports become Error values. The
// message is the driver's own text (the server's errmsg for refusals), which
// callers wrap with their "failed to ..." prefix.
Error MongoError(const bson_error_t& error);

// The cause given when a single-document write or lookup matched nothing.
Error NoDocumentError();
inline constexpr std::string_view kNoDocumentMessage = "no document matched the filter";

// `text` with every occurrence of `secret` replaced, so that a password never
// reaches a log line or a client. An empty secret leaves the text as it is.
std::string ScrubSecret(std::string text, std::string_view secret);

}  // namespace qc
