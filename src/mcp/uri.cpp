/*
 * Checks an absolute URI in one forward pass. The scheme, up to the first colon, is checked for a
 * letter first and then letters, digits, '+', '-' or '.'. Every byte after the colon is then
 * scanned for control characters and malformed percent escapes, and each error names the offending
 * byte as hex text.
 */
#include "mcp/uri.h"

#include <cstdio>
#include <string>

namespace mcp {

namespace {

bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Formats a byte as "0x" and two lowercase hex digits, so a tab (9) reads 0x09; the 8-byte buffer
// holds those four characters and the terminator.
std::string ByteText(unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", c);
  return buf;
}

}  // namespace

qc::Status CheckAbsoluteUri(std::string_view uri) {
  // The first colon ends the scheme, so in "a:b:c" the scheme is "a" and "b:c" is the rest, where
  // colons pass freely.
  const size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return qc::Error("missing scheme");
  if (colon == 0) return qc::Error("empty scheme");
  if (!IsAlpha(static_cast<unsigned char>(uri[0]))) {
    return qc::Error("scheme must begin with a letter");
  }
  for (size_t i = 1; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(uri[i]);
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') {
      return qc::Error("invalid character " + ByteText(c) + " in scheme");
    }
  }
  for (size_t i = colon + 1; i < uri.size(); ++i) {
    const auto c = static_cast<unsigned char>(uri[i]);
    if (c < 0x20 || c == 0x7f) {
      return qc::Error("invalid character " + ByteText(c) + " at byte " + std::to_string(i));
    }
    if (c == '%') {
      // An escape needs two more bytes: in "x:%4" the test i + 2 >= size holds and it fails, while
      // a good escape skips its two digits so they are not scanned again.
      if (i + 2 >= uri.size() || !IsHex(static_cast<unsigned char>(uri[i + 1])) ||
          !IsHex(static_cast<unsigned char>(uri[i + 2]))) {
        return qc::Error("invalid escape at byte " + std::to_string(i));
      }
      i += 2;
    }
  }
  return qc::Status::Ok();
}

}  // namespace mcp
