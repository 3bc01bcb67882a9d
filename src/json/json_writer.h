#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/time.h"

namespace qc {

// The one JSON writer of the program. Every JSON text a client sees (protocol
// messages, tool results, resource contents) goes through it, so the output
// conventions live here and nowhere else:
//  - strings: \" \\ \n \r \t \b \f; other controls as \u00xx (lower-case hex);
//    < > & as \u003c \u003e \u0026; U+2028/U+2029 escaped; invalid UTF-8 as
//    \ufffd; everything else (emoji included) as raw UTF-8;
//  - doubles in the shortest round-trip form, plain from 1e-6 up to 1e21,
//    otherwise with an exponent ("1e+21", "1e-7");
//  - times in RFC 3339 (see FormatRfc3339);
//  - DOM objects written with their keys in the DOM's order (ascending byte
//    order for nlohmann::json).
// Indented layout: two blanks per level, one member/element per line, ": "
// after keys, [] and {} for empty containers, no trailing line feed.
class JsonWriter {
 public:
  enum class Layout { kCompact, kIndented };

  explicit JsonWriter(Layout layout = Layout::kCompact);
  // Output that starts with `heading`, plain text before the one JSON value
  // (a tool's answer: a line of text, then its listing), so a long value is
  // written in place instead of being copied behind the heading.
  JsonWriter(Layout layout, std::string heading);

  // The same text, heading and all, written already escaped as the body of
  // a JSON string (what stands between its quotes: AppendJsonStringBody of
  // the plain text, byte for byte), for text that a message carries as a
  // string: a listing of megabytes is then escaped as it is written instead
  // of in a second pass over it.
  static JsonWriter StringBody(Layout layout, std::string_view heading);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);

  void String(std::string_view s);
  void Int(int64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  void Time(Instant t, int offsetSeconds = 0);

  // A whole DOM value. Nesting is bounded by what the reader accepts.
  void Value(const nlohmann::json& v);

  // Already-encoded compact JSON, inserted as one value (compact layout only).
  void Raw(std::string_view json);

  // A string value given as its body, already escaped (see StringBody).
  void EscapedString(std::string_view body);

  // Room for `bytes` of output in one allocation, for a caller that knows
  // about how long the text will be.
  void Reserve(size_t bytes) { out_.reserve(bytes); }

  Layout layout() const { return layout_; }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Newline();
  void AppendString(std::string_view s);

  Layout layout_;
  std::string out_;
  struct Frame {
    bool IsObject;
    bool Empty;
  };
  std::vector<Frame> stack_;
  bool afterKey_ = false;
  bool stringBody_ = false;  // everything written is escaped once more
};

// Helpers used by the writer, exposed for reuse and tests.
void AppendJsonString(std::string& out, std::string_view s);
// The escapes of AppendJsonString without the quotes around them.
void AppendJsonStringBody(std::string& out, std::string_view s);
void AppendJsonDouble(std::string& out, double v);

// Convenience: a DOM value in compact form.
std::string ToCompactJson(const nlohmann::json& v);

}  // namespace qc
