#include "mcp/json_stream.h"

#include <cstdio>

#include "json/json_reader.h"

namespace mcp {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes that can begin a JSON value other than an object or an array.
bool BeginsScalar(char c) {
  return c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

std::string Describe(char c) {
  const auto u = static_cast<unsigned char>(c);
  char buf[16];
  if (u >= 0x21 && u < 0x7f) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else {
    std::snprintf(buf, sizeof buf, "0x%02x", u);
  }
  return buf;
}

}  // namespace

void JsonStreamSplitter::Append(std::string_view bytes) {
  if (fault_) return;
  // Drop what earlier values used up once it dominates the buffer, so long
  // sessions neither grow the buffer nor copy it on every message.
  if (begin_ > 0 && begin_ >= buf_.size() / 2) {
    buf_.erase(0, begin_);
    pos_ -= begin_;
    begin_ = 0;
  }
  buf_.append(bytes);
}

qc::Error JsonStreamSplitter::Fail(std::string message) {
  fault_ = qc::Error(std::move(message));
  return *fault_;
}

qc::Result<std::optional<std::string>> JsonStreamSplitter::Next() {
  if (fault_) return *fault_;
  if (!inValue_) {
    if (needLineFeed_) {
      if (pos_ >= buf_.size()) return std::optional<std::string>();
      if (buf_[pos_] != '\n') return Fail("invalid trailing data at the end of stream");
      ++pos_;
      needLineFeed_ = false;
    }
    while (pos_ < buf_.size() && IsBlank(buf_[pos_])) ++pos_;
    begin_ = pos_;
    if (pos_ >= buf_.size()) return std::optional<std::string>();
    const char first = buf_[pos_];
    if (first != '{' && first != '[') {
      if (BeginsScalar(first)) return Fail("invalid JSON-RPC message: not an object");
      return Fail("undecodable message: invalid character " + Describe(first) +
                  " looking for beginning of value");
    }
    inValue_ = true;
    inString_ = false;
    escaped_ = false;
    depth_ = 1;
    ++pos_;
  }
  // The scan keeps its state in locals (a member written per byte costs a
  // store per byte) and crosses a string's plain bytes in a tight loop: most
  // of a message's bytes are inside strings.
  const char* const data = buf_.data();
  const size_t size = buf_.size();
  size_t pos = pos_;
  bool inString = inString_;
  bool escaped = escaped_;
  int depth = depth_;
  while (pos < size) {
    if (inString) {
      if (escaped) {
        escaped = false;
        ++pos;
        continue;
      }
      while (pos < size && data[pos] != '"' && data[pos] != '\\') ++pos;
      if (pos == size) break;
      if (data[pos++] == '\\') {
        escaped = true;
      } else {
        inString = false;
      }
      continue;
    }
    switch (data[pos++]) {
      case '"':
        inString = true;
        break;
      case '{':
      case '[':
        if (++depth > qc::kMaxJsonDepth) {
          return Fail("undecodable message: nested deeper than " + std::to_string(qc::kMaxJsonDepth) +
                      " levels");
        }
        break;
      case '}':
      case ']':
        if (--depth == 0) {
          inValue_ = false;
          pos_ = pos;
          // When the byte after the value is already here, it is judged
          // before the value goes out: a value followed by "\r" must not run.
          if (pos_ < size && data[pos_] != '\n') return Fail("invalid trailing data at the end of stream");
          std::string value = buf_.substr(begin_, pos_ - begin_);
          begin_ = pos_;
          needLineFeed_ = true;
          return std::optional<std::string>(std::move(value));
        }
        break;
      default:
        break;
    }
  }
  pos_ = pos;
  inString_ = inString;
  escaped_ = escaped;
  depth_ = depth;
  return std::optional<std::string>();
}

qc::Status JsonStreamSplitter::Finish() const {
  if (fault_) return *fault_;
  if (inValue_) return qc::Error("undecodable message: unexpected end of input inside a message");
  return qc::Status::Ok();
}

}  // namespace mcp
