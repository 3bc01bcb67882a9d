#pragma once

#include <nlohmann/json.hpp>

namespace qc {

// Turns every integer in `root`, at any depth, into a double: the one kind
// of number a tool's arguments and stored metadata hold, as the document
// database stores them, so no reader has to ask which kind it was given.
// Walks with its own stack, so the depth of the value never deepens the C++
// stack.
void NumbersToDoubles(nlohmann::json& root);

}  // namespace qc
