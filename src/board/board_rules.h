#pragma once

// The board's small, pure decisions about requests, apart from the code that
// serves them so each can be checked from a table of cases.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc::board {

inline constexpr std::string_view kTokenCookie = "qc_board_token";

struct RequestTarget {
  std::string_view Path;   // before '?', as sent
  std::string_view Query;  // after '?', empty when none
};
RequestTarget SplitTarget(std::string_view target);

// The segments of a path ("/agent-tasks/a%2Fb/notes" gives "agent-tasks",
// "a/b", "notes"), each percent-decoded; empty segments are dropped.
std::vector<std::string> SplitPath(std::string_view path);

class QueryParams {
 public:
  explicit QueryParams(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}
  // The first value given for `key`.
  std::optional<std::string> Get(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};
QueryParams ParseQuery(std::string_view query);

// A decimal whole number within [min, max], nothing else (no sign, blanks
// or fraction).
std::optional<int64_t> ParseCount(std::string_view text, int64_t min, int64_t max);

// "application/json", in any case, with or without parameters
// ("application/json; charset=utf-8").
bool IsJsonContentType(std::string_view contentType);

// The value of cookie `name` in one Cookie header, percent-decoded.
std::optional<std::string> CookieValue(std::string_view cookieHeader, std::string_view name);

// The Set-Cookie value that keeps `token` for the board's pages: out of
// reach of scripts, sent only with the board's own same-site requests.
std::string TokenCookie(std::string_view token);

}  // namespace qc::board
