#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace mcp {

// Variable name -> its value as it appears in the URI (still
// percent-encoded: what a value means is its template's owner's business).
using UriVariables = std::map<std::string, std::string, std::less<>>;

// A URI template of RFC 6570's first level, the form MCP's resource
// templates take: literal text and simple `{name}` expressions. Read the
// other way round: it tells whether a URI is one of its expansions, and with
// which values.
class UriTemplate {
 public:
  // Refuses what a first-level template cannot hold (an operator such as
  // `{+x}` or `{?x}`, a list `{a,b}`, an unclosed or stray brace, a name
  // that is not letters, digits and '_') and two expressions with no
  // literal between them, which no URI could be split between unambiguously.
  static qc::Result<UriTemplate> Parse(std::string_view text);

  // The values when `uri` expands from this template, else nullopt. The
  // literal text matches byte for byte; each value is non-empty. A value
  // may hold any byte, '/', '?' and '#' included: the URIs this server
  // lists carry stored names as they are, and every URI it lists must read
  // back. Where that leaves a choice, values are taken from the end, each
  // as short as it can be, and the first takes what is left: `a/{x}/{id}`
  // splits "a/team/lead/7" into "team/lead" and "7".
  std::optional<UriVariables> Match(std::string_view uri) const;

  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::string> literals_;  // one more than names_: before, between and after
  std::vector<std::string> names_;
};

}  // namespace mcp
