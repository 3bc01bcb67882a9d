#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace qc {

// Deepest nesting of arrays and objects a message may have. Deeper input is
// refused before it is parsed, so nothing downstream can recurse too far.
inline constexpr int kMaxJsonDepth = 512;

// Parses one JSON text (the whole input). Never throws: a malformed text,
// or one nested deeper than kMaxJsonDepth, gives an Error describing it.
// Duplicate keys keep their last value.
Result<nlohmann::json> ParseJson(std::string_view text);

// ParseJson's quick way through the usual message, read by RapidJSON's SAX
// reader instead of nlohmann's lexer: true with `out` set to the very value
// nlohmann would give, or false (and `out` unspecified) for whatever it
// leaves to nlohmann, all faults included. Public so a test can hold it to
// nlohmann.
bool ParsePlainJson(std::string_view text, nlohmann::json& out);

// The depth of the deepest nesting in `text` (strings skipped); stops counting
// once `limit` is exceeded. Works on any bytes, valid JSON or not.
int JsonNestingDepth(std::string_view text, int limit = kMaxJsonDepth);

}  // namespace qc
