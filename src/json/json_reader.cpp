#include "json/json_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/utf8.h"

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


// The strings of a text with what a sender's encoder can get wrong put right:
// each byte that is not well-formed UTF-8 becomes U+FFFD, and so does each
// \u escape of a surrogate that is not half of a high-low pair (a high one
// alone, a low one alone, a pair in the wrong order). A JavaScript client
// writes such an escape for a string cut inside an emoji. Bytes outside
// strings are left alone: a text that is not JSON stays a fault.
struct RepairedText {
  std::string text;
  // Where each replacement of a malformed byte begins in `text`; each one
  // is two bytes longer than the byte it replaced.
  std::vector<size_t> grown;
};

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The value of the \uXXXX escape at text[i], or -1 when there is none.
long EscapedUnit(std::string_view text, size_t i) {
  if (text.size() - i < 6 || text[i] != '\\' || text[i + 1] != 'u') return -1;
  for (size_t k = 2; k < 6; ++k) {
    if (!IsHexDigit(text[i + k])) return -1;
  }
  long unit = 0;
  for (size_t k = 2; k < 6; ++k) {
    const char h = text[i + k];
    unit = unit * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
  }
  return unit;
}

bool IsHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Nothing when the strings need no repair.
std::optional<RepairedText> RepairStrings(std::string_view text) {
  constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";
  RepairedText out;
  bool changed = false;
  bool inString = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      out.text += c;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.text += c;
      ++i;
    } else if (c == '\\') {
      const long unit = EscapedUnit(text, i);
      size_t length = std::min<size_t>(2, text.size() - i);
      if (unit >= 0) {
        length = 6;
        if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(text, i + 6))) {
          length = 12;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
          out.text += "\\ufffd";
          changed = true;
          i += 6;
          continue;
        }
      }
      out.text.append(text.substr(i, length));
      i += length;
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out.text += c;
      ++i;
    } else {
      const utf8::CodePoint cp = utf8::Decode(text, i);
      if (cp.valid) {
        out.text.append(text.substr(i, cp.length));
      } else {
        out.grown.push_back(out.text.size());
        out.text += kReplacementBytes;
        changed = true;
      }
      i += cp.length;
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

// Plain JSON read without the library's lexer, which handles each byte on
// its own (about a hundred instructions a byte, most of a tool call's cost
// outside the store). It takes a subset of what the library takes and
// builds the value the library's builder would: an object keeps the last of
// duplicate keys, an integer without a sign is unsigned. Anything else (a
// fraction or exponent, an integer of more than 18 digits, deep nesting, a
// byte order mark, every fault) it leaves to the library by answering false.
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool Document(json& out) {
    SkipBlanks();
    if (!Value(out, 0)) return false;
    SkipBlanks();
    return p_ == end_;
  }

 private:
  static constexpr int kMaxDepth = 64;
  static_assert(kMaxDepth <= kMaxJsonDepth);

  // The bytes a string holds as they are: printable ASCII but the quote and
  // the backslash.
  static constexpr std::array<bool, 256> kAsIs = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return t;
  }();

  void SkipBlanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool Value(json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return Object(out, depth + 1);
      case '[': return Array(out, depth + 1);
      case '"': {
        std::string s;
        if (!String(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't': return Literal("true", json(true), out);
      case 'f': return Literal("false", json(false), out);
      case 'n': return Literal("null", json(), out);
      default: return Integer(out);
    }
  }

  bool Literal(std::string_view word, json value, json& out) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    out = std::move(value);
    return true;
  }

  bool Object(json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out = json::object();
    auto& members = out.get_ref<json::object_t&>();
    SkipBlanks();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!String(key)) return false;
      SkipBlanks();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      SkipBlanks();
      if (!Value(members[std::move(key)], depth)) return false;
      SkipBlanks();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      SkipBlanks();
    }
  }

  bool Array(json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out = json::array();
    auto& items = out.get_ref<json::array_t&>();
    SkipBlanks();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      items.emplace_back();
      if (!Value(items.back(), depth)) return false;
      SkipBlanks();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      SkipBlanks();
    }
  }

  // At the opening quote.
  bool String(std::string& s) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && kAsIs[static_cast<unsigned char>(*p_)]) ++p_;
      s.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!Escape(s)) return false;
        continue;
      }
      if (c < 0x20) return false;
      const utf8::CodePoint cp = utf8::Decode(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
      if (!cp.valid) return false;
      s.append(p_, cp.length);
      p_ += cp.length;
    }
  }

  // At the backslash.
  bool Escape(std::string& s) {
    if (end_ - p_ < 2) return false;
    const char e = p_[1];
    p_ += 2;
    switch (e) {
      case '"': s += '"'; return true;
      case '\\': s += '\\'; return true;
      case '/': s += '/'; return true;
      case 'b': s += '\b'; return true;
      case 'f': s += '\f'; return true;
      case 'n': s += '\n'; return true;
      case 'r': s += '\r'; return true;
      case 't': s += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    long unit = Hex4();
    if (unit < 0 || IsLowSurrogate(unit)) return false;
    if (IsHighSurrogate(unit)) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const long low = Hex4();
      if (!IsLowSurrogate(low)) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::Append(s, static_cast<char32_t>(unit));
    return true;
  }

  long Hex4() {
    const long unit = EscapedUnit(std::string_view(p_ - 2, static_cast<size_t>(end_ - p_) + 2), 0);
    if (unit >= 0) p_ += 4;
    return unit;
  }

  bool Integer(json& out) {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    if (p_ != end_ && *p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    const auto count = p_ - digits;
    if (count == 0 || count > 18) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) return false;
    std::uint64_t v = 0;
    for (const char* d = digits; d != p_; ++d) v = v * 10 + static_cast<std::uint64_t>(*d - '0');
    if (negative) {
      out = static_cast<json::number_integer_t>(-static_cast<std::int64_t>(v));
    } else {
      out = static_cast<json::number_unsigned_t>(v);
    }
    return true;
  }

  const char* p_;
  const char* const end_;
};

struct Fault {
  size_t position;  // as the library counts it: one past the byte, end of input included
  bool insideToken;
  std::string thrown;  // what the library threw, if it did
};

// Parses `text` into `result`; the fault when it is not JSON.
std::optional<Fault> Parse(std::string_view text, json& result) {
  DomBuilder builder(result);
  try {
    json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                    /*strict=*/true);
  } catch (const std::exception& e) {
    // The builder is told not to throw; this only guards against the library
    // changing its mind.
    return Fault{0, false, std::string("invalid JSON: ") + e.what()};
  }
  if (!builder.failed()) return std::nullopt;
  return Fault{builder.position(), builder.insideToken(), {}};
}

// Describes a fault of `text` in the words of this program, with the offset
// the byte at fault had before the replacements listed in `grown`.
Error Describe(std::string_view text, const Fault& fault, const std::vector<size_t>& grown) {
  if (!fault.thrown.empty()) return Error(fault.thrown);
  const size_t pos = fault.position;
  if (pos > text.size() || pos == 0) return Error("unexpected end of JSON input");
  const size_t offset = fault.insideToken ? pos - 1 : TokenStart(text, pos);
  // Each replacement before the byte at fault made the text two bytes longer.
  const auto before = static_cast<size_t>(
      std::count_if(grown.begin(), grown.end(), [&](size_t at) { return at + 3 <= offset; }));
  return Error("invalid character " + DescribeByte(static_cast<unsigned char>(text[offset])) + " at offset " +
               std::to_string(offset - 2 * before));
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

bool ParsePlainJson(std::string_view text, nlohmann::json& out) { return PlainReader(text).Document(out); }

Result<nlohmann::json> ParseJson(std::string_view text) {
  json result;
  // Plain JSON nests no deeper than the limit, so it needs no scan for depth.
  if (ParsePlainJson(text, result)) return result;
  result = json();
  // The library's parser recurses per level; refuse deep input before it runs.
  if (JsonNestingDepth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    return Error("nesting deeper than " + std::to_string(kMaxJsonDepth));
  }
  const std::optional<Fault> fault = Parse(text, result);
  if (!fault) return result;
  // Well-formed input, the usual case, is parsed once and never copied; only
  // a text the library refuses is looked at for strings worth repairing.
  std::optional<RepairedText> repaired = RepairStrings(text);
  if (!repaired) return Describe(text, *fault, {});
  // A repaired text is most often plain JSON again.
  result = json();
  if (ParsePlainJson(repaired->text, result)) return result;
  result = json();
  const std::optional<Fault> left = Parse(repaired->text, result);
  if (!left) return result;
  return Describe(repaired->text, *left, repaired->grown);
}

}  // namespace qc
