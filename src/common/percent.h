#pragma once

#include <string>
#include <string_view>

namespace qc {

// Resolves %XY escapes (any case of hex digit); with `plusIsSpace`, as in a
// URL's query, '+' stands for a blank. A '%' not followed by two hex digits
// stays as it is.
std::string PercentDecode(std::string_view s, bool plusIsSpace = false);

}  // namespace qc
