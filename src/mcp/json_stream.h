#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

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
//    rest of the value.
// After a fault the splitter stays failed.
class JsonStreamSplitter {
 public:
  void Append(std::string_view bytes);

  // The next whole value, nullopt when more bytes are needed, or the fault.
  qc::Result<std::optional<std::string>> Next();

  // End of input: success unless a value was cut off.
  qc::Status Finish() const;

 private:
  qc::Error Fail(std::string message);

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
