#pragma once

#include <string>
#include <string_view>

namespace qc {

// Appends `text`, a JSON text such as nlohmann's dump() leaves in a store,
// to `out` in JsonWriter's compact conventions, without building a DOM: the
// same bytes as parsing it with nlohmann::json::parse and writing the value
// with JsonWriter::Value. A stored value is read back on every search hit,
// and the DOM's nodes and their release cost more than the reading itself.
//
// Returns false, leaving `out` as it was, for anything this single pass does
// not settle on its own: text that is not well-formed JSON, object keys out
// of nlohmann's (ascending byte) order or repeated, a key with an escape, a
// \u escape of a surrogate, a number that is out of a double's normal range,
// nesting deeper than 128. The caller then parses and writes the DOM as
// before, which also gives the parse error its usual text.
bool AppendRewrittenJson(std::string& out, std::string_view text);

}  // namespace qc
