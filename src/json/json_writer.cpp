#include "json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace qc {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// included).
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  size_t len;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        // Escaped so the text can sit inside HTML without changing meaning.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      // One replacement per undecodable byte; decoding resumes at the next.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out += '"';
}

void AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // Shortest round-trip digits, then our own layout of them.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const size_t ePos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, ePos)) {
    if (ch != '.') digits += ch;
  }
  int exp = 0;
  {
    std::string_view e = sci.substr(ePos + 1);
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp);
  }
  if (negative) out += '-';
  const double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    out += std::to_string(exp < 0 ? -exp : exp);
    return;
  }
  const int n = static_cast<int>(digits.size());
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp - (n - 1)), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp + 1));
  }
}

JsonWriter::JsonWriter(Layout layout) : layout_(layout) {}

void JsonWriter::Newline() {
  if (layout_ != Layout::kIndented) return;
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (!f.empty) out_ += ',';
  f.empty = false;
  Newline();
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back({true, true});
}

void JsonWriter::EndObject() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) Newline();
  out_ += '}';
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({false, true});
}

void JsonWriter::EndArray() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) Newline();
  out_ += ']';
}

void JsonWriter::Key(std::string_view name) {
  Frame& f = stack_.back();
  if (!f.empty) out_ += ',';
  f.empty = false;
  Newline();
  AppendJsonString(out_, name);
  out_ += layout_ == Layout::kIndented ? ": " : ":";
  afterKey_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::Double(double v) {
  BeforeValue();
  AppendJsonDouble(out_, v);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Time(Instant t, int offsetSeconds) { String(FormatRfc3339(t, offsetSeconds)); }

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
}

void JsonWriter::Value(const nlohmann::json& v) {
  // An explicit stack instead of recursion: the depth of a value is bounded
  // only by whoever built it, never by the C++ call stack.
  struct Pending {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  std::vector<Pending> work;

  const auto open = [&](const nlohmann::json& x) {
    switch (x.type()) {
      case nlohmann::json::value_t::object:
        BeginObject();
        work.push_back({&x, x.cbegin()});
        break;
      case nlohmann::json::value_t::array:
        BeginArray();
        work.push_back({&x, x.cbegin()});
        break;
      case nlohmann::json::value_t::string:
        String(x.get_ref<const std::string&>());
        break;
      case nlohmann::json::value_t::boolean:
        Bool(x.get<bool>());
        break;
      case nlohmann::json::value_t::number_integer:
        Int(x.get<int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned: {
        BeforeValue();
        char buf[24];
        const auto res = std::to_chars(buf, buf + sizeof buf, x.get<uint64_t>());
        out_.append(buf, res.ptr);
        break;
      }
      case nlohmann::json::value_t::number_float:
        Double(x.get<double>());
        break;
      default:  // null, and kinds JSON text cannot carry (binary, discarded)
        Null();
        break;
    }
  };

  open(v);
  while (!work.empty()) {
    Pending& top = work.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_object()) {
        EndObject();
      } else {
        EndArray();
      }
      work.pop_back();
      continue;
    }
    const auto it = top.next++;
    if (top.container->is_object()) Key(it.key());
    open(*it);  // may grow `work`; `top` is not used after this
  }
}

std::string ToCompactJson(const nlohmann::json& v) {
  JsonWriter w(JsonWriter::Layout::kCompact);
  w.Value(v);
  return w.Take();
}

}  // namespace qc
