#pragma once

#include <string>
#include <string_view>

namespace qc {

// Parses `html` as an HTML fragment and writes back only what the
// user-generated-content policy allows. Never fails.
std::string SanitizeHtml(std::string_view html);

}  // namespace qc
