/*
 * Rewrites every signed or unsigned integer in a JSON value, at any depth, as a double, walking
 * arrays and objects with a vector of pointers instead of recursion.
 */
#include "json/json_numbers.h"

#include <cstdint>
#include <vector>

namespace qc {

void NumbersToDoubles(nlohmann::json& root) {
  // Most values are strings: no walk, no stack.
  if (root.is_string() || root.is_boolean() || root.is_null()) return;
  std::vector<nlohmann::json*> pending{&root};
  while (!pending.empty()) {
    nlohmann::json* v = pending.back();
    pending.pop_back();
    if (v->is_number_unsigned()) {
      *v = static_cast<double>(v->get<uint64_t>());
    } else if (v->is_number_integer()) {
      *v = static_cast<double>(v->get<int64_t>());
    } else if (v->is_structured()) {
      // Pointers to children stay valid because the walk only overwrites scalar nodes in place and
      // never resizes any array or object.
      for (auto& child : *v) pending.push_back(&child);
    }
  }
}

}  // namespace qc
