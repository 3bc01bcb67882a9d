#pragma once

#include <string_view>

#include "result.h"

namespace mcp {

// Checks that `uri` is an absolute URI in the sense of RFC 3986: a scheme
// (a letter, then letters, digits, '+', '-' or '.') and a colon, followed by
// text with no control character or blank, where every '%' starts a
// two-hex-digit escape. Bytes above 0x7f pass: resource URIs carry stored
// names as they are.
qc::Status CheckAbsoluteUri(std::string_view uri);

}  // namespace mcp
