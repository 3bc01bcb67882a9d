#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "mcp/message_size.h"

namespace mcp {

// Cuts a byte stream into the JSON texts of whole messages, however the bytes
// arrive. Only the bounds of each value are found here (brackets, strings,
// escapes); the value itself is parsed by the caller.
//
// Rules of the stream:
//  - blanks, tabs, carriage returns and line feeds between values are skipped;
//  - a message is an object or an array (a batch); any other value is a
//    fault as soon as its first byte is seen;
//  - the byte right after a value must be a line feed. When it has already
//    arrived with the value, it is checked before the value is handed out, so
//    a value with a wrong byte after it is never served; when it has not, the
//    value is handed out at once (a slow writer of the line feed delays
//    nothing) and the byte is checked when it arrives;
//  - nesting deeper than qc::kMaxJsonDepth is a fault without buffering the
//    rest of the value;
//  - a value longer than `maxValueBytes` is not a fault: it is dropped with
//    the rest of its line, up to and including the next line feed, without
//    being kept whole, and reported once by TakeOversized; reading goes on
//    after that line feed.
// After a fault the splitter stays failed.
class JsonStreamSplitter {
 public:
  explicit JsonStreamSplitter(size_t maxValueBytes = kMaxMessageBytes) : maxValueBytes_(maxValueBytes) {}

  void Append(std::string_view bytes);

  // The next whole value, nullopt when more bytes are needed, or the fault.
  // Gives nullopt while a dropped value waits to be taken by TakeOversized,
  // so the caller answers them in the order they came.
  qc::Result<std::optional<std::string>> Next();

  // The length of a value dropped for its size (its line up to, not
  // counting, the line feed), once, after Next; nullopt when there is none.
  std::optional<size_t> TakeOversized();

  // End of input: success unless a value was cut off.
  qc::Status Finish() const;

 private:
  qc::Error Fail(std::string message);
  // Drops the value begun at begin_ and its line up to `from` (where the
  // line feed search starts); see Skip.
  void BeginSkipping(size_t from);
  // Looks for the line feed that ends a dropped line in buf_ from `from`,
  // or drops the whole buffer when it is not there yet.
  void Skip(size_t from);

  const size_t maxValueBytes_;
  bool skipping_ = false;   // inside a line being dropped
  size_t skipped_ = 0;      // its bytes dropped so far
  std::optional<size_t> oversized_;

  std::string buf_;
  size_t begin_ = 0;        // first byte not yet handed out
  size_t pos_ = 0;          // next byte to scan
  bool inValue_ = false;    // pos_ is inside a value that began at begin_
  bool inString_ = false;
  bool escaped_ = false;
  int depth_ = 0;
  bool needLineFeed_ = false;
  std::optional<qc::Error> fault_;
};

}  // namespace mcp
