/*
 * Parses board request targets, queries and headers, and builds the token cookie, without holding
 * any state. TokenCookie writes the cookie value that CookieValue later reads back and decodes.
 */
#include "board/board_rules.h"

#include <charconv>

#include "common/percent.h"
#include "mcp/transport/http_rules.h"

namespace qc::board {

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Only the first '?' splits: "/a?b?c" gives path "/a" and query "b?c".
RequestTarget SplitTarget(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> segments;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    // Splitting comes before decoding, so an encoded slash stays inside its segment. Doubled or
    // trailing slashes yield empty segments, which are skipped.
    if (!segment.empty()) segments.push_back(PercentDecode(segment, false));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

std::optional<std::string> QueryParams::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

QueryParams ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    if (!part.empty()) {
      const size_t eq = part.find('=');
      // A part with no '=' becomes a key with an empty value. Only the first '=' splits, so
      // "a=b=c" gives value "b=c". Duplicate keys are all kept, in order.
      if (eq == std::string_view::npos) {
        pairs.emplace_back(PercentDecode(part, true), "");
      } else {
        pairs.emplace_back(PercentDecode(part.substr(0, eq), true), PercentDecode(part.substr(eq + 1), true));
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return QueryParams(std::move(pairs));
}

std::optional<int64_t> ParseCount(std::string_view text, int64_t min, int64_t max) {
  // from_chars accepts a leading '-', so the first character must be a digit; leading zeros still
  // pass, and "007" gives 7.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses trailing text ("12x" stops at 'x'), and a number too large for int64_t
  // fails with result_out_of_range.
  if (ec != std::errc() || end != text.data() + text.size() || n < min || n > max) return std::nullopt;
  return n;
}

bool IsJsonContentType(std::string_view contentType) {
  const std::string_view type = mcp::TrimBlanks(contentType.substr(0, contentType.find(';')));
  constexpr std::string_view kJson = "application/json";
  // "Application/JSON ; charset=utf-8" trims to "Application/JSON", which has the same length and
  // matches once lowered.
  if (type.size() != kJson.size()) return false;
  for (size_t i = 0; i < type.size(); ++i) {
    if (LowerAscii(type[i]) != kJson[i]) return false;
  }
  return true;
}

std::optional<std::string> CookieValue(std::string_view cookieHeader, std::string_view name) {
  while (!cookieHeader.empty()) {
    const size_t semi = cookieHeader.find(';');
    const std::string_view pair = mcp::TrimBlanks(cookieHeader.substr(0, semi));
    const size_t eq = pair.find('=');
    // Names are compared case-sensitively after trimming, and the first match wins.
    if (eq != std::string_view::npos && mcp::TrimBlanks(pair.substr(0, eq)) == name) {
      return PercentDecode(mcp::TrimBlanks(pair.substr(eq + 1)), false);
    }
    if (semi == std::string_view::npos) break;
    cookieHeader.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

std::string TokenCookie(std::string_view token) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string value;
  for (unsigned char c : token) {
    // Any byte other than an unreserved character becomes '%' plus two upper-case hex digits, high
    // half first. For example, a space becomes "%20".
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~';
    if (plain) {
      value += static_cast<char>(c);
    } else {
      value += '%';
      value += kHex[c >> 4];
      value += kHex[c & 15];
    }
  }
  return std::string(kTokenCookie) + "=" + value + "; Path=/board/; HttpOnly; SameSite=Strict";
}

}  // namespace qc::board
