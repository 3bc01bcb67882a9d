#include "json/json_rewrite.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "common/utf8.h"
#include "json/json_writer.h"

namespace qc {
namespace {

constexpr int kMaxDepth = 128;

// One pass over the text. Every member returns false as soon as the text
// holds something it does not settle, and the caller then drops what was
// appended.
class Rewriter {
 public:
  Rewriter(std::string& out, std::string_view text) : out_(out), p_(text.data()), end_(text.data() + text.size()) {}

  bool Document() {
    SkipSpace();
    if (!Value(0)) return false;
    SkipSpace();
    return p_ == end_;
  }

 private:
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Consume(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool Value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return Object(depth + 1);
      case '[':
        return Array(depth + 1);
      case '"': {
        std::string_view s;
        if (!String(s, /*allowEscapes=*/true)) return false;
        AppendJsonString(out_, s);
        return true;
      }
      case 't':
        if (!Consume("true")) return false;
        out_ += "true";
        return true;
      case 'f':
        if (!Consume("false")) return false;
        out_ += "false";
        return true;
      case 'n':
        if (!Consume("null")) return false;
        out_ += "null";
        return true;
      default:
        return Number();
    }
  }

  bool Object(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;  // '{'
    out_ += '{';
    SkipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out_ += '}';
      return true;
    }
    // nlohmann keeps an object's members in ascending byte order of their
    // keys, one per key, and writes them so; a stored text in that order
    // can be copied member by member.
    std::string_view previous;
    bool first = true;
    while (true) {
      if (p_ == end_ || *p_ != '"') return false;
      std::string_view key;
      if (!String(key, /*allowEscapes=*/false)) return false;
      if (!first && !(previous < key)) return false;
      if (!first) out_ += ',';
      first = false;
      previous = key;
      AppendJsonString(out_, key);
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      out_ += ':';
      SkipSpace();
      if (!Value(depth)) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        out_ += '}';
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      SkipSpace();
    }
  }

  bool Array(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;  // '['
    out_ += '[';
    SkipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out_ += ']';
      return true;
    }
    while (true) {
      if (!Value(depth)) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        out_ += ']';
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      out_ += ',';
      SkipSpace();
    }
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The string at p_ (on its opening quote), decoded into `s`: a view of
  // the text itself when it has no escape, else of scratch_ (valid until the
  // next string). Refuses raw controls and malformed UTF-8, as nlohmann's
  // parser does, and leaves surrogate escapes to it.
  bool String(std::string_view& s, bool allowEscapes) {
    ++p_;  // '"'
    const char* start = p_;
    bool escaped = false;
    scratch_.clear();
    const char* runStart = p_;
    while (true) {
      if (p_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      if (!allowEscapes || end_ - p_ < 2) return false;
      escaped = true;
      scratch_.append(runStart, p_);
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"': scratch_ += '"'; break;
        case '\\': scratch_ += '\\'; break;
        case '/': scratch_ += '/'; break;
        case 'b': scratch_ += '\b'; break;
        case 'f': scratch_ += '\f'; break;
        case 'n': scratch_ += '\n'; break;
        case 'r': scratch_ += '\r'; break;
        case 't': scratch_ += '\t'; break;
        case 'u': {
          if (end_ - p_ < 4) return false;
          uint32_t cp = 0;
          for (int k = 0; k < 4; ++k) {
            const int d = HexDigit(p_[k]);
            if (d < 0) return false;
            cp = (cp << 4) | static_cast<uint32_t>(d);
          }
          p_ += 4;
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;
          if (cp < 0x80) {
            scratch_ += static_cast<char>(cp);
          } else if (cp < 0x800) {
            scratch_ += static_cast<char>(0xC0 | (cp >> 6));
            scratch_ += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            scratch_ += static_cast<char>(0xE0 | (cp >> 12));
            scratch_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            scratch_ += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        default:
          return false;
      }
      runStart = p_;
    }
    const std::string_view raw(start, static_cast<size_t>(p_ - start));
    ++p_;  // '"'
    if (!escaped) {
      if (!utf8::IsValid(raw)) return false;
      s = raw;
      return true;
    }
    scratch_.append(runStart, static_cast<size_t>(p_ - 1 - runStart));
    // Escapes only ever add well-formed sequences; the raw runs between
    // them are checked here with them.
    if (!utf8::IsValid(scratch_)) return false;
    s = scratch_;
    return true;
  }

  // A number as nlohmann reads it: an integer that fits int64 (with a minus)
  // or uint64 stays an integer, anything else is the nearest double.
  bool Number() {
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    bool allZero = true;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_) allZero = allZero && *p_ == '0';
    } else {
      return false;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_) allZero = allZero && *p_ == '0';
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    char buf[24];
    if (integer) {
      if (negative) {
        int64_t v = 0;
        const auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
          return true;
        }
      } else {
        uint64_t v = 0;
        const auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
          return true;
        }
      }
      // Past the integers: a double, as nlohmann falls back to.
    }
    double v = 0;
    if (allZero) {
      v = negative ? -0.0 : 0.0;
    } else {
      const auto r = std::from_chars(start, p_, v);
      // Overflow and underflow are left to nlohmann, whose answers to them
      // (an error; a subnormal or zero) this pass does not repeat.
      if (r.ec != std::errc() || r.ptr != p_ || !std::isnormal(v)) return false;
    }
    AppendJsonDouble(out_, v);
    return true;
  }

  std::string& out_;
  const char* p_;
  const char* end_;
  std::string scratch_;
};

}  // namespace

bool AppendRewrittenJson(std::string& out, std::string_view text) {
  const size_t size = out.size();
  if (Rewriter(out, text).Document()) return true;
  out.resize(size);
  return false;
}

}  // namespace qc
