#include "mcp/json_stream.h"

#include <cstdio>
#include <utility>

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
  if (skipping_) {
    // A dropped line's bytes are counted, never kept.
    const size_t lineFeed = bytes.find('\n');
    if (lineFeed == std::string_view::npos) {
      skipped_ += bytes.size();
      return;
    }
    skipped_ += lineFeed;
    skipping_ = false;
    oversized_ = skipped_;
    bytes.remove_prefix(lineFeed + 1);
  }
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

void JsonStreamSplitter::BeginSkipping(size_t from) {
  inValue_ = false;
  needLineFeed_ = false;
  skipping_ = true;
  skipped_ = 0;
  Skip(from);
}

void JsonStreamSplitter::Skip(size_t from) {
  const size_t lineFeed = buf_.find('\n', from);
  if (lineFeed == std::string::npos) {
    skipped_ += buf_.size() - begin_;
    // Give the memory back: the dropped line may have been far larger than
    // any message that follows.
    std::string().swap(buf_);
    begin_ = pos_ = 0;
    return;
  }
  skipped_ += lineFeed - begin_;
  skipping_ = false;
  oversized_ = skipped_;
  buf_.erase(0, lineFeed + 1);
  buf_.shrink_to_fit();
  begin_ = pos_ = 0;
}

std::optional<size_t> JsonStreamSplitter::TakeOversized() { return std::exchange(oversized_, std::nullopt); }

qc::Result<std::optional<std::string>> JsonStreamSplitter::Next() {
  if (fault_) return *fault_;
  if (oversized_ || skipping_) return std::optional<std::string>();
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
          if (pos_ - begin_ > maxValueBytes_) {
            // Whole but too long: dropped with the rest of its line.
            BeginSkipping(pos_);
            return std::optional<std::string>();
          }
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
  // Past the bound with the value still open: nothing more of it is kept.
  if (pos_ - begin_ > maxValueBytes_) BeginSkipping(begin_ + maxValueBytes_);
  return std::optional<std::string>();
}

qc::Status JsonStreamSplitter::Finish() const {
  if (fault_) return *fault_;
  if (skipping_) {
    return qc::Error("message too large: " + std::to_string(skipped_) + " bytes (limit " +
                     std::to_string(maxValueBytes_) + "), cut off by the end of input");
  }
  if (inValue_) return qc::Error("undecodable message: unexpected end of input inside a message");
  return qc::Status::Ok();
}

}  // namespace mcp
