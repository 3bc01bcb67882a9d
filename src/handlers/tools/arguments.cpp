#include "handlers/tools/arguments.h"

#include <cmath>
#include <type_traits>
#include <utility>

namespace qc {
namespace {

// Integers become doubles at every depth, so a handler never has to ask
// which kind of number it was given. Walks with its own stack: the depth of
// the value is bounded by the reader, but a loop keeps the C++ stack flat
// whatever that bound is.
void NumbersToDoubles(nlohmann::json& root) {
  // Most arguments are strings: no walk, no stack.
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
      for (auto& child : *v) pending.push_back(&child);
    }
  }
}

std::string Describe(const nlohmann::json& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

}  // namespace

Result<Arguments> extractArguments(const nlohmann::json* raw) {
  Arguments args;
  if (raw == nullptr || raw->is_null()) return args;
  if (!raw->is_object()) {
    return Error(ErrorCode::kInvalidArgument, "expected an object, got " + Describe(*raw))
        .Wrap("arguments must be a valid JSON object");
  }
  for (const auto& [key, value] : raw->items()) {
    nlohmann::json copy = value;
    NumbersToDoubles(copy);
    args.insert_or_assign(key, std::move(copy));
  }
  return args;
}

Result<Arguments> extractArguments(nlohmann::json&& raw) {
  if (!raw.is_object()) return extractArguments(static_cast<const nlohmann::json*>(&raw));
  // The reader's object is already this map: take it whole.
  static_assert(std::is_same_v<Arguments, nlohmann::json::object_t>);
  Arguments args = std::move(raw.get_ref<nlohmann::json::object_t&>());
  for (auto& [key, value] : args) NumbersToDoubles(value);
  return args;
}

const nlohmann::json* LookupArgument(const Arguments& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || it->second.is_null()) return nullptr;
  return &it->second;
}

std::optional<std::string> NonEmptyString(const Arguments& args, std::string_view key) {
  const nlohmann::json* v = LookupArgument(args, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

Result<std::string> RequiredString(const Arguments& args, std::string_view key) {
  if (auto s = NonEmptyString(args, key)) return std::move(*s);
  return Error(ErrorCode::kInvalidArgument, std::string(key) + " parameter is required and must be a non-empty string");
}

std::string OptionalString(const Arguments& args, std::string_view key) {
  const nlohmann::json* v = LookupArgument(args, key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get<std::string>();
}

int64_t ReadLimit(const Arguments& args, std::string_view key, int64_t defaultLimit) {
  const nlohmann::json* v = LookupArgument(args, key);
  if (v == nullptr || !v->is_number()) return defaultLimit;
  const double whole = std::trunc(v->get<double>());
  // -2^63 is exact as a double; 2^63 is the first value past the range.
  // NaN fails both comparisons and so also gives no limit.
  constexpr double kLow = -9223372036854775808.0;
  constexpr double kHigh = 9223372036854775808.0;
  if (!(whole >= kLow && whole < kHigh)) return kNoLimit;
  return static_cast<int64_t>(whole);
}

std::vector<std::string> StringList(const Arguments& args, std::string_view key) {
  std::vector<std::string> out;
  const nlohmann::json* v = LookupArgument(args, key);
  if (v == nullptr || !v->is_array()) return out;
  out.reserve(v->size());
  for (const auto& member : *v) {
    out.push_back(member.is_string() ? member.get<std::string>() : std::string());
  }
  return out;
}

bool IsTrue(const Arguments& args, std::string_view key) {
  const nlohmann::json* v = LookupArgument(args, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace qc
