#include "json_reader.h"

#include <cstdio>
#include <string>

namespace qc {

namespace {

using json = nlohmann::json;

// Builds the DOM through the library's own builder and keeps where the text
// went wrong, so the fault can be described without the library's wording.
class DomBuilder {
 public:
  explicit DomBuilder(json& result) : dom_(result, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& s) { return dom_.string(s); }
  bool binary(json::binary_t& b) { return dom_.binary(b); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(std::string& s) { return dom_.key(s); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    failed_ = true;
    position_ = position;
    // The library marks faults inside a token (bad literal, bad escape,
    // raw control character) with the text read so far; other faults are
    // a well-formed token in the wrong place.
    insideToken_ = std::string_view(e.what()).find("; last read: '") != std::string_view::npos;
    return false;
  }

  bool failed() const { return failed_; }
  size_t position() const { return position_; }
  bool insideToken() const { return insideToken_; }

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  bool failed_ = false;
  size_t position_ = 0;
  bool insideToken_ = false;
};

// Offset of the first byte of the token that ends at `end`.
size_t TokenStart(std::string_view text, size_t end) {
  size_t i = 0, start = 0;
  while (i < end) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    start = i;
    if (c == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      ++i;
    } else if (c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == ':') {
      ++i;
    } else {
      while (i < end && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r' &&
             text[i] != '[' && text[i] != ']' && text[i] != '{' && text[i] != '}' && text[i] != ',' &&
             text[i] != ':' && text[i] != '"') {
        ++i;
      }
    }
  }
  return start;
}

std::string DescribeByte(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  return buf;
}

}  // namespace

int JsonNestingDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

Result<nlohmann::json> ParseJson(std::string_view text) {
  // The library's parser recurses per level; refuse deep input before it runs.
  if (JsonNestingDepth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    return Error("nesting deeper than " + std::to_string(kMaxJsonDepth));
  }
  json result;
  DomBuilder builder(result);
  try {
    json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                    /*strict=*/true);
  } catch (const std::exception& e) {
    // The builder is told not to throw; this only guards against the library
    // changing its mind.
    return Error(std::string("invalid JSON: ") + e.what());
  }
  if (!builder.failed()) return result;

  // The library counts the byte it failed on, end of input included.
  const size_t pos = builder.position();
  if (pos > text.size() || pos == 0) return Error("unexpected end of JSON input");
  const size_t offset = builder.insideToken() ? pos - 1 : TokenStart(text, pos);
  return Error("invalid character " + DescribeByte(static_cast<unsigned char>(text[offset])) + " at offset " +
               std::to_string(offset));
}

}  // namespace qc
