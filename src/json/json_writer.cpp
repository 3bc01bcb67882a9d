#include "json/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qc {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that cannot be copied as they are: controls, the characters escaped
// below, and every non-ASCII byte (checked as UTF-8 one sequence at a time).
constexpr auto kNeedsAttention = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}();

// The escape of each ASCII byte that needs one, with its length.
struct Escape {
  char Text[7];
  unsigned char Size;
};
constexpr auto kAsciiEscapes = [] {
  std::array<Escape, 0x80> t{};
  for (int c = 0; c < 0x20; ++c) {
    t[c] = Escape{{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF], 0}, 6};
  }
  t['"'] = Escape{"\\\"", 2};
  t['\\'] = Escape{"\\\\", 2};
  t['\n'] = Escape{"\\n", 2};
  t['\r'] = Escape{"\\r", 2};
  t['\t'] = Escape{"\\t", 2};
  t['\b'] = Escape{"\\b", 2};
  t['\f'] = Escape{"\\f", 2};
  // Escaped so the text can sit inside HTML without changing meaning.
  t['<'] = Escape{"\\u003c", 6};
  t['>'] = Escape{"\\u003e", 6};
  t['&'] = Escape{"\\u0026", 6};
  return t;
}();

// The length of the run of bytes from s[i] on that can be copied as they are.
size_t PlainRun(std::string_view s, size_t i) {
  const size_t start = i;
  const size_t n = s.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time: a control or a non-ASCII byte is below 0x20 as
  // a signed byte; the five escaped characters are compared one by one.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i bad = _mm_cmplt_epi8(v, space);
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, quote));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, backslash));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, lt));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, gt));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, amp));
    const int mask = _mm_movemask_epi8(bad);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask))) - start;
    i += 16;
  }
#endif
  while (i < n && !kNeedsAttention[static_cast<unsigned char>(s[i])]) ++i;
  return i - start;
}

// A string's body: each run of plain bytes copied in one append, and each
// escape (an ASCII one, \ufffd for each undecodable byte, \u2028 and \u2029,
// which end lines in JavaScript source) handed to `emit`.
template <typename Emit>
void AppendBody(std::string& out, std::string_view s, Emit emit) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Most text is plain ASCII: copy each run of it in one append.
    const size_t run = PlainRun(s, i);
    if (run > 0) {
      out.append(s.data() + i, run);
      i += run;
      if (i == n) break;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      emit(std::string_view(kAsciiEscapes[c].Text, kAsciiEscapes[c].Size));
      ++i;
      continue;
    }
    const utf8::CodePoint cp = utf8::Decode(s, i);
    if (!cp.Valid) {
      emit("\\ufffd");  // one byte replaced; decoding resumes at the next
      ++i;
      continue;
    }
    if (cp.Value == 0x2028 || cp.Value == 0x2029) {
      emit(cp.Value == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.data() + i, cp.Length);
    }
    i += cp.Length;
  }
}

// The body of a string escaped twice, for a string inside JSON text that is
// itself the body of a string: each escape of the first pass gets a
// backslash before its backslash (and before a quote's quote).
void AppendNestedJsonStringBody(std::string& out, std::string_view s) {
  AppendBody(out, s, [&out](std::string_view once) {
    for (char e : once) {
      if (e == '\\' || e == '"') out += '\\';
      out += e;
    }
  });
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  // A long text (a listing inside a response) grows the output once instead
  // of by doublings, with room for its escapes (an indented listing grows by
  // about a sixth) and for the few bytes that usually close the message.
  if (s.size() > 4096) out.reserve(out.size() + s.size() + s.size() / 4 + 64);
  out += '"';
  AppendJsonStringBody(out, s);
  out += '"';
}

void AppendJsonStringBody(std::string& out, std::string_view s) {
  AppendBody(out, s, [&out](std::string_view escape) { out.append(escape); });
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

JsonWriter::JsonWriter(Layout layout) : layout_(layout) {
  // Room for the nesting of a message, taken once instead of by doublings.
  stack_.reserve(8);
}

JsonWriter::JsonWriter(Layout layout, std::string heading) : JsonWriter(layout) { out_ = std::move(heading); }

JsonWriter JsonWriter::StringBody(Layout layout, std::string_view heading) {
  JsonWriter w(layout);
  w.stringBody_ = true;
  AppendJsonStringBody(w.out_, heading);
  return w;
}

// A string value: quoted and escaped, or in a string body, with its quotes
// and escapes escaped once more.
void JsonWriter::AppendString(std::string_view s) {
  if (!stringBody_) {
    AppendJsonString(out_, s);
    return;
  }
  out_.append("\\\"", 2);
  AppendNestedJsonStringBody(out_, s);
  out_.append("\\\"", 2);
}

void JsonWriter::Newline() {
  if (layout_ != Layout::kIndented) return;
  // A line feed and the indentation in one append for the usual depths.
  static constexpr std::string_view kBreak =
      "\n                                                                ";
  const size_t indent = stack_.size() * 2;
  if (stringBody_) {
    out_.append("\\n", 2);
    out_.append(indent, ' ');
  } else if (indent < kBreak.size()) {
    out_.append(kBreak.data(), indent + 1);
  } else {
    out_ += '\n';
    out_.append(indent, ' ');
  }
}

void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (!f.Empty) out_ += ',';
  f.Empty = false;
  Newline();
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back({true, true});
}

void JsonWriter::EndObject() {
  const bool empty = stack_.back().Empty;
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
  const bool empty = stack_.back().Empty;
  stack_.pop_back();
  if (!empty) Newline();
  out_ += ']';
}

void JsonWriter::Key(std::string_view name) {
  Frame& f = stack_.back();
  if (!f.Empty) out_ += ',';
  f.Empty = false;
  Newline();
  AppendString(name);
  if (layout_ == Layout::kIndented) {
    out_.append(": ", 2);
  } else {
    out_ += ':';
  }
  afterKey_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendString(s);
}

void JsonWriter::EscapedString(std::string_view body) {
  BeforeValue();
  out_ += '"';
  out_ += body;
  out_ += '"';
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

void JsonWriter::Time(Instant t, int offsetSeconds) {
  BeforeValue();
  // An RFC 3339 text holds nothing that needs escaping, only its quotes.
  const std::string_view quote = stringBody_ ? "\\\"" : "\"";
  out_ += quote;
  AppendRfc3339(out_, t, offsetSeconds);
  out_ += quote;
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  if (stringBody_) {
    AppendJsonStringBody(out_, json);
  } else {
    out_ += json;
  }
}

void JsonWriter::Value(const nlohmann::json& v) {
  // An explicit stack instead of recursion: the depth of a value is bounded
  // only by whoever built it, never by the C++ call stack.
  struct Pending {
    const nlohmann::json* Container;
    nlohmann::json::const_iterator Next;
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
    if (top.Next == top.Container->cend()) {
      if (top.Container->is_object()) {
        EndObject();
      } else {
        EndArray();
      }
      work.pop_back();
      continue;
    }
    const auto it = top.Next++;
    if (top.Container->is_object()) Key(it.key());
    open(*it);  // may grow `work`; `top` is not used after this
  }
}

std::string ToCompactJson(const nlohmann::json& v) {
  JsonWriter w(JsonWriter::Layout::kCompact);
  w.Value(v);
  return w.Take();
}

}  // namespace qc
