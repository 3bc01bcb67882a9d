#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace qc {

// A tool call's arguments: string keys, JSON values, every number a double.
// Handlers read them only through the readers below so that every tool
// treats a missing key, a JSON null and a value of the wrong type alike.
using Arguments = std::map<std::string, nlohmann::json, std::less<>>;

// What a limit reader gives for a number outside the 64-bit range. The
// stores take any limit of 0 or less as "everything".
inline constexpr int64_t kNoLimit = 0;
inline constexpr int64_t kDefaultLimit = 5;

// Turns a call's raw "arguments" member into the map: absent or null gives
// an empty map; an object gives its members with integers turned into
// doubles at every depth; anything else fails with
// "arguments must be a valid JSON object: <what was wrong>".
Result<Arguments> extractArguments(const nlohmann::json* raw);
// The same for a value the caller gives up: its members are moved into the
// map instead of copied.
Result<Arguments> extractArguments(nlohmann::json&& raw);

// The value under `key`, or nullptr when it is missing or JSON null.
const nlohmann::json* LookupArgument(const Arguments& args, std::string_view key);

// The string under `key` when it is a JSON string of at least one byte.
// Nothing is trimmed: blanks count as content.
std::optional<std::string> NonEmptyString(const Arguments& args, std::string_view key);

// As NonEmptyString, failing with "<key> parameter is required and must be a
// non-empty string".
Result<std::string> RequiredString(const Arguments& args, std::string_view key);

// The status under "status" when it is exactly one of a task's statuses
// (pending, in_progress, completed, blocked) or a TODO item's (pending,
// in_progress, completed), case and all; otherwise "status parameter is
// required and must be one of: <the values>". The status tools and the
// board's status changes read it here.
Result<std::string> ReadTaskStatus(const Arguments& args);
Result<std::string> ReadTodoStatus(const Arguments& args);
// The values each accepts, in the order the tools list them.
std::span<const char* const> TaskStatusValues();
std::span<const char* const> TodoStatusValues();

// The strings under `keys`, in order, each read as RequiredString reads it;
// the first that is missing ends the read with its error. A handler reads
// all its required strings with one call and returns at the one check:
//   auto ids = RequiredStrings(args, {"agentTaskId", "todoId"});
//   if (!ids.ok()) return createErrorResult(ids.error());
//   const auto& [agentTaskId, todoId] = *ids;
Result<std::vector<std::string>> RequiredStrings(const Arguments& args, std::span<const std::string_view> keys);
template <size_t N>
Result<std::array<std::string, N>> RequiredStrings(const Arguments& args, const std::string_view (&keys)[N]) {
  Result<std::vector<std::string>> read = RequiredStrings(args, std::span<const std::string_view>(keys));
  if (!read.ok()) return read.error();
  std::array<std::string, N> values;
  for (size_t i = 0; i < N; ++i) values[i] = std::move((*read)[i]);
  return values;
}

// The string under `key` when it is a JSON string (empty or not), else "".
std::string OptionalString(const Arguments& args, std::string_view key);

// A JSON number cut toward zero to a 64-bit integer; kNoLimit when its
// integer part does not fit; `defaultLimit` for any other value or none.
int64_t ReadLimit(const Arguments& args, std::string_view key, int64_t defaultLimit = kDefaultLimit);

// A JSON array as strings, position for position: non-string members become
// empty strings. Any other value, or none, gives an empty list.
std::vector<std::string> StringList(const Arguments& args, std::string_view key);

// True only for the JSON boolean true (not "true", not 1).
bool IsTrue(const Arguments& args, std::string_view key);

}  // namespace qc
