#pragma once

namespace qc {

// The value of one digit of standard base64 (RFC 4648, section 4), or -1
// for any other character, padding included. The decoders around it differ
// in what they accept (a cursor allows exactly one spelling of each value, a
// header value is read as browsers send it), not in their alphabet.
constexpr int Base64DigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace qc
