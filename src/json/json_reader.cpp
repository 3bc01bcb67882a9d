#include "json/json_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <rapidjson/reader.h>

#include "common/utf8.h"

namespace qc {

namespace {

using json = nlohmann::json;

// Whether `token`, the text the library read for the token where it stopped,
// is a whole token: the end of the input, one structural character, or a
// literal, number or string that parses alone. A fault inside a token (a bad
// literal, a bad escape, a raw control character, a string cut short) leaves
// a fragment that is none of these; any other fault is a whole token in the
// wrong place.
bool IsWholeToken(const std::string& token) {
  if (token.empty()) return true;
  if (token.size() == 1 && std::string_view("{}[]:,").find(token[0]) != std::string_view::npos) return true;
  return json::accept(token);
}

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
  bool parse_error(std::size_t position, const std::string& lastToken, const nlohmann::detail::exception&) {
    failed_ = true;
    position_ = position;
    insideToken_ = !IsWholeToken(lastToken);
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
  std::string Text;
  // Where each replacement of a malformed byte begins in `Text`; each one
  // is two bytes longer than the byte it replaced.
  std::vector<size_t> Grown;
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
      out.Text += c;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.Text += c;
      ++i;
    } else if (c == '\\') {
      const long unit = EscapedUnit(text, i);
      size_t length = std::min<size_t>(2, text.size() - i);
      if (unit >= 0) {
        length = 6;
        if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(text, i + 6))) {
          length = 12;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
          out.Text += "\\ufffd";
          changed = true;
          i += 6;
          continue;
        }
      }
      out.Text.append(text.substr(i, length));
      i += length;
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out.Text += c;
      ++i;
    } else {
      const utf8::CodePoint cp = utf8::Decode(text, i);
      if (cp.Valid) {
        out.Text.append(text.substr(i, cp.Length));
      } else {
        out.Grown.push_back(out.Text.size());
        out.Text += kReplacementBytes;
        changed = true;
      }
      i += cp.Length;
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

// Plain JSON read by RapidJSON's SAX reader instead of nlohmann's lexer,
// which handles each byte on its own (about a hundred instructions a byte,
// most of a tool call's cost outside the store). The handler builds the
// value nlohmann's builder would: an object keeps the last of duplicate
// keys, an integer without a sign is unsigned. It turns down what nlohmann
// might read differently or word differently (a fraction or exponent, an
// integer of 19 digits or more, nesting past 64, a byte order mark, every
// fault), so all of that still goes through nlohmann, error texts and the
// repair of strings included.
class TreeBuilder {
 public:
  using Ch = char;

  explicit TreeBuilder(json& root) : root_(root) {}

  bool Null() { return Put(json()); }
  bool Bool(bool b) { return Put(json(b)); }
  bool Int(int i) { return Put(json(static_cast<json::number_integer_t>(i))); }
  bool Uint(unsigned u) { return Put(json(static_cast<json::number_unsigned_t>(u))); }
  bool Int64(std::int64_t i) {
    return i > -kTooLong && Put(json(static_cast<json::number_integer_t>(i)));
  }
  bool Uint64(std::uint64_t u) {
    return u < static_cast<std::uint64_t>(kTooLong) && Put(json(static_cast<json::number_unsigned_t>(u)));
  }
  bool Double(double) { return false; }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
  bool String(const char* s, rapidjson::SizeType length, bool) {
    const std::string_view text(s, length);
    return WellFormed(text) && Put(json(json::string_t(text)));
  }
  bool StartObject() { return Open(json(json::value_t::object)); }
  bool Key(const char* s, rapidjson::SizeType length, bool) {
    const std::string_view key(s, length);
    if (!WellFormed(key)) return false;
    // The map's operator[] is what nlohmann's builder uses too: a repeated
    // key's slot is found again and overwritten, so the last value stays.
    member_ = &(*open_.back()->get_ptr<json::object_t*>())[json::string_t(key)];
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(json(json::value_t::array)); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  static constexpr std::size_t kMaxDepth = 64;
  static_assert(kMaxDepth <= kMaxJsonDepth);
  // The smallest magnitude with 19 digits: nlohmann is left to read those.
  static constexpr std::int64_t kTooLong = 1'000'000'000'000'000'000;

  // Strings are held to the program's own UTF-8 rule rather than to
  // RapidJSON's check, which costs more than the rest of its reading and
  // lets the escape of a lone low surrogate (\udc00) through as the bytes
  // of that surrogate; a malformed string goes to the repair. Most strings
  // are ASCII, which a cheap pass tells.
  static bool WellFormed(std::string_view s) {
    unsigned char bits = 0;
    for (const char c : s) bits |= static_cast<unsigned char>(c);
    return bits < 0x80 || utf8::IsValid(s);
  }

  // Where the next value goes: the root, the end of the open array, or the
  // member whose key came last.
  json* Slot() {
    if (open_.empty()) return &root_;
    json& container = *open_.back();
    if (container.is_array()) return &container.get_ptr<json::array_t*>()->emplace_back();
    return member_;
  }

  bool Put(json&& value) {
    *Slot() = std::move(value);
    return true;
  }

  bool Open(json&& container) {
    if (open_.size() == kMaxDepth) return false;
    json* slot = Slot();
    *slot = std::move(container);
    open_.push_back(slot);
    return true;
  }

  bool Close() {
    open_.pop_back();
    return true;
  }

  json& root_;
  std::vector<json*> open_;  // the arrays and objects not yet closed, innermost last
  json* member_ = nullptr;
};

struct Fault {
  size_t Position;  // as the library counts it: one past the byte, end of input included
  bool InsideToken;
  std::string Thrown;  // what the library threw, if it did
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
  if (!fault.Thrown.empty()) return Error(fault.Thrown);
  const size_t pos = fault.Position;
  if (pos > text.size() || pos == 0) return Error("unexpected end of JSON input");
  const size_t offset = fault.InsideToken ? pos - 1 : TokenStart(text, pos);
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

bool ParsePlainJson(std::string_view text, nlohmann::json& out) {
  // The default flags refuse comments, NaN and trailing commas. Strings are
  // decoded in place, in a copy: cheaper than RapidJSON's stack, and the
  // copy ends with the NUL the in-place stream takes for the end.
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag;
  std::string bytes(text);
  rapidjson::InsituStringStream stream(bytes.data());
  TreeBuilder builder(out);
  rapidjson::Reader reader;
  // A NUL byte reads as the end too, so a text is only taken when the
  // reader stopped at its real end.
  return !reader.Parse<kFlags>(stream, builder).IsError() && stream.Tell() == text.size();
}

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
  if (ParsePlainJson(repaired->Text, result)) return result;
  result = json();
  const std::optional<Fault> left = Parse(repaired->Text, result);
  if (!left) return result;
  return Describe(repaired->Text, *left, repaired->Grown);
}

}  // namespace qc
