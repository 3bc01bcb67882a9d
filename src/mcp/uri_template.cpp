/*
 * Parses a first-level URI template into alternating literals and variable names, and matches URIs
 * against it. Parse walks the text once, gathering literal bytes until a brace, then checks the
 * expression and pushes the pending literal, so literals_ ends one longer than names_. Match
 * relies on that to treat the first and last literals as a fixed head and tail, and splits what
 * lies between them from the end.
 */
#include "mcp/uri_template.h"

#include <utility>

namespace mcp {

namespace {

bool IsVarChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

qc::Result<UriTemplate> UriTemplate::Parse(std::string_view text) {
  UriTemplate parsed;
  parsed.text_ = std::string(text);
  std::string literal;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '}') return qc::Error("stray '}' at byte " + std::to_string(i));
    if (c != '{') {
      literal += c;
      continue;
    }
    // The nearest '}' after this '{' closes it, so a '{' inside braces lands in the name and is
    // refused as a non-variable character: "{a{b}" gives the name "a{b".
    const size_t close = text.find('}', i);
    if (close == std::string_view::npos) return qc::Error("unclosed '{' at byte " + std::to_string(i));
    const std::string_view name = text.substr(i + 1, close - i - 1);
    if (name.empty()) return qc::Error("empty expression at byte " + std::to_string(i));
    for (const char n : name) {
      if (!IsVarChar(n)) {
        return qc::Error("expression {" + std::string(name) +
                         "} is not a simple variable name (letters, digits and '_' only)");
      }
    }
    // The literal is still empty only when nothing came since the previous close, as in "{a}{b}";
    // a first expression may follow an empty head.
    if (!parsed.names_.empty() && literal.empty()) {
      return qc::Error("expressions {" + parsed.names_.back() + "} and {" + std::string(name) +
                       "} have no literal text between them");
    }
    for (const std::string& seen : parsed.names_) {
      if (seen == name) return qc::Error("variable {" + seen + "} appears twice");
    }
    parsed.literals_.push_back(std::move(literal));
    literal.clear();
    parsed.names_.emplace_back(name);
    // The loop's ++i then resumes just past the '}'.
    i = close;
  }
  parsed.literals_.push_back(std::move(literal));
  return parsed;
}

std::optional<UriVariables> UriTemplate::Match(std::string_view uri) const {
  const std::string& head = literals_.front();
  const std::string& tail = literals_.back();
  // With no expressions the single literal is the whole template, so only an exact match passes,
  // giving an empty variable map.
  if (names_.empty()) return uri == head ? std::optional(UriVariables{}) : std::nullopt;
  if (uri.size() < head.size() + tail.size() || uri.substr(0, head.size()) != head ||
      uri.substr(uri.size() - tail.size()) != tail) {
    return std::nullopt;
  }
  // Between the head and the tail: values and the literals that separate
  // them, split from the end: each separator is taken at its last place
  // that leaves the value after it non-empty, and the first value is what
  // remains.
  std::string_view middle = uri.substr(head.size(), uri.size() - head.size() - tail.size());
  std::vector<std::string_view> values(names_.size());
  // Runs from the last name down to index 1; literals_[k] lies between values k-1 and k, and
  // values[0] is never split off here.
  for (size_t k = names_.size() - 1; k > 0; --k) {
    const std::string& separator = literals_[k];
    if (middle.size() < separator.size() + 1) return std::nullopt;
    // Searching no later than size - separator.size() - 1 leaves at least one byte after the
    // separator. For a/{x}/{id} and "a/team/lead/7": middle is "team/lead/7", "/" is found at 9,
    // so id is "7" and middle becomes "team/lead".
    const size_t at = middle.rfind(separator, middle.size() - separator.size() - 1);
    if (at == std::string_view::npos) return std::nullopt;
    values[k] = middle.substr(at + separator.size());
    middle = middle.substr(0, at);
  }
  values[0] = middle;
  UriVariables out;
  for (size_t k = 0; k < names_.size(); ++k) {
    // Only values[0] can be empty here: the whole middle when there is one name, or nothing when
    // the separator was found at the middle's start.
    if (values[k].empty()) return std::nullopt;
    out.emplace(names_[k], std::string(values[k]));
  }
  return out;
}

}  // namespace mcp
