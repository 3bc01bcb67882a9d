#pragma once

#include <string_view>

#include "common/result.h"

namespace mcp {

// Checks that `uri` is an absolute URI the way the usual URI parsers take
// it: a scheme (a letter, then letters, digits, '+', '-' or '.') and a
// colon, followed by text with no control character (below 0x20, or 0x7f)
// where every '%' starts a two-hex-digit escape. Everything else passes,
// blanks, '?', '#' and bytes above 0x7f included: resource URIs carry stored
// names as they are, and a client builds them from the names the same way.
qc::Status CheckAbsoluteUri(std::string_view uri);

}  // namespace mcp
