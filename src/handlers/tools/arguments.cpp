/*
 * Turns a tool call's raw JSON "arguments" into an Arguments map and reads typed values out of it
 * for the handlers. extractArguments builds the map and makes every number a double through
 * NumbersToDoubles. Every reader starts at LookupArgument, so a missing key and a JSON null read
 * the same. RequiredString builds on NonEmptyString, RequiredStrings on RequiredString, and the
 * status readers on OptionalString, so a value of the wrong type fails exactly as an absent one
 * does.
 */
#include "handlers/tools/arguments.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>
#include <utility>

#include "json/json_numbers.h"
#include "storage/tasks/task_records.h"

namespace qc {
namespace {

// Names the JSON type for the error text, giving messages such as "expected an object, got array";
// a number of any kind is called "number".
std::string Describe(const nlohmann::json& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

}  // namespace

Result<Arguments> extractArguments(const nlohmann::json* raw) {
  Arguments args;
  // No arguments at all is a call with an empty map, not an error.
  if (raw == nullptr || raw->is_null()) return args;
  if (!raw->is_object()) {
    return Error(ErrorCode::kInvalidArgument, "expected an object, got " + Describe(*raw))
        .Wrap("arguments must be a valid JSON object");
  }
  // Each member is copied before its numbers are converted, so the caller's JSON is left
  // untouched.
  for (const auto& [key, value] : raw->items()) {
    nlohmann::json copy = value;
    NumbersToDoubles(copy);
    args.insert_or_assign(key, std::move(copy));
  }
  return args;
}

Result<Arguments> extractArguments(nlohmann::json&& raw) {
  // A value that is not an object goes to the pointer overload, which handles null (an empty map)
  // and builds the error for anything else.
  if (!raw.is_object()) return extractArguments(static_cast<const nlohmann::json*>(&raw));
  // The reader's object is already this map: take it whole.
  static_assert(std::is_same_v<Arguments, nlohmann::json::object_t>);
  // Moving the object's own map leaves `raw` holding an empty object; the static_assert above
  // guarantees the two map types match.
  Arguments args = std::move(raw.get_ref<nlohmann::json::object_t&>());
  // The move happened first, so the numbers are converted in place without a copy.
  for (auto& [key, value] : args) NumbersToDoubles(value);
  return args;
}

const nlohmann::json* LookupArgument(const Arguments& args, std::string_view key) {
  auto it = args.find(key);
  // A JSON null counts as missing for every reader.
  if (it == args.end() || it->second.is_null()) return nullptr;
  return &it->second;
}

std::optional<std::string> NonEmptyString(const Arguments& args, std::string_view key) {
  const nlohmann::json* v = LookupArgument(args, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  // An empty string is treated as absent, so RequiredString refuses "".
  if (s.empty()) return std::nullopt;
  return s;
}

Result<std::string> RequiredString(const Arguments& args, std::string_view key) {
  // For example, {"collection": ""} fails with "collection parameter is required and must be a
  // non-empty string".
  if (auto s = NonEmptyString(args, key)) return std::move(*s);
  return Error(ErrorCode::kInvalidArgument, std::string(key) + " parameter is required and must be a non-empty string");
}

namespace {

// The order of this array is the order used in the error message and in TaskStatusValues.
constexpr std::array<const char*, 4> kTaskStatuses = {task_status::kPending, task_status::kInProgress,
                                                      task_status::kCompleted, task_status::kBlocked};
constexpr std::array<const char*, 3> kTodoStatuses = {task_status::kPending, task_status::kInProgress,
                                                      task_status::kCompleted};

Result<std::string> ReadStatus(const Arguments& args, std::span<const char* const> allowed) {
  std::string status = OptionalString(args, "status");
  // Missing and non-string statuses arrive as "", which is in neither list, so they fail like a
  // wrong value. The match is exact and case-sensitive.
  if (std::find(allowed.begin(), allowed.end(), status) != allowed.end()) return status;
  std::string message = "status parameter is required and must be one of: ";
  // The allowed values are joined with ", " after the fixed text.
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) message += ", ";
    message += allowed[i];
  }
  return Error(ErrorCode::kInvalidArgument, std::move(message));
}

}  // namespace

std::span<const char* const> TaskStatusValues() { return kTaskStatuses; }
std::span<const char* const> TodoStatusValues() { return kTodoStatuses; }
Result<std::string> ReadTaskStatus(const Arguments& args) { return ReadStatus(args, kTaskStatuses); }
Result<std::string> ReadTodoStatus(const Arguments& args) { return ReadStatus(args, kTodoStatuses); }

Result<std::vector<std::string>> RequiredStrings(const Arguments& args, std::span<const std::string_view> keys) {
  std::vector<std::string> values;
  values.reserve(keys.size());
  for (std::string_view key : keys) {
    Result<std::string> value = RequiredString(args, key);
    // The first missing key returns its error at once, and the keys after it are never checked.
    if (!value.ok()) return value.error();
    values.push_back(std::move(*value));
  }
  return values;
}

std::string OptionalString(const Arguments& args, std::string_view key) {
  const nlohmann::json* v = LookupArgument(args, key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get<std::string>();
}

int64_t ReadLimit(const Arguments& args, std::string_view key, int64_t defaultLimit) {
  const nlohmann::json* v = LookupArgument(args, key);
  if (v == nullptr || !v->is_number()) return defaultLimit;
  // Arguments hold only doubles, so the value is cut toward zero: 3.9 gives 3 and -2.5 gives -2.
  const double whole = std::trunc(v->get<double>());
  // -2^63 is exact as a double; 2^63 is the first value past the range.
  // NaN fails both comparisons and so also gives no limit.
  constexpr double kLow = -9223372036854775808.0;
  constexpr double kHigh = 9223372036854775808.0;
  // A value out of range, such as 1e19, is not clamped; it gives kNoLimit.
  if (!(whole >= kLow && whole < kHigh)) return kNoLimit;
  return static_cast<int64_t>(whole);
}

std::vector<std::string> StringList(const Arguments& args, std::string_view key) {
  std::vector<std::string> out;
  const nlohmann::json* v = LookupArgument(args, key);
  if (v == nullptr || !v->is_array()) return out;
  out.reserve(v->size());
  for (const auto& member : *v) {
    // A non-string member keeps its place as "", so index i of the output matches index i of the
    // array.
    out.push_back(member.is_string() ? member.get<std::string>() : std::string());
  }
  return out;
}

bool IsTrue(const Arguments& args, std::string_view key) {
  const nlohmann::json* v = LookupArgument(args, key);
  // Only the JSON boolean true passes.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace qc
