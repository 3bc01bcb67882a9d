/*
 * Turns the last key of a list page into a cursor text and back, using padded standard base64.
 * Encoding is written out here; decoding takes each digit's value from qc::Base64DigitValue.
 * Decoding accepts only the exact text that encoding produces, so a key and its cursor match one
 * to one.
 */
#include "mcp/list_cursor.h"

#include <cstdint>

#include "common/base64.h"

namespace mcp {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string EncodeCursor(std::string_view lastKey) {
  std::string out;
  // Each started group of 3 bytes yields 4 characters: a 5-byte key reserves (5+2)/3*4 = 8.
  out.reserve((lastKey.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= lastKey.size(); i += 3) {
    // Casting each byte through unsigned char keeps bytes of 0x80 and above from sign-extending
    // into the high bits.
    const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(lastKey[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(lastKey[i + 1])) << 8 |
                       static_cast<unsigned char>(lastKey[i + 2]);
    // Each character takes 6 of the group's 24 bits, highest bits first.
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = lastKey.size() - i;
  // One leftover byte gives two characters and "=="; two leftover bytes give three characters and
  // "=". A 5-byte key gives 4 + 3 + 1 = 8 characters.
  if (rest == 1) {
    const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(lastKey[i])) << 16;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(lastKey[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(lastKey[i + 1])) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> DecodeCursor(std::string_view cursor) {
  // An empty cursor would name no entry at all; it is no cursor this server
  // ever hands out.
  if (cursor.empty() || cursor.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // Only the last two characters are looked at for padding.
  if (cursor.back() == '=') padding = cursor[cursor.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(cursor.size() / 4 * 3);
  for (size_t i = 0; i < cursor.size(); i += 4) {
    const bool last = i + 4 == cursor.size();
    // Only the last group may be short; its padded positions count as zero digits.
    const size_t dataChars = last ? 4 - padding : 4;
    uint32_t n = 0;
    for (size_t j = 0; j < 4; ++j) {
      int v = 0;
      if (j < dataChars) {
        v = qc::Base64DigitValue(cursor[i + j]);
        if (v < 0) return std::nullopt;
      }
      n = n << 6 | static_cast<uint32_t>(v);
    }
    out += static_cast<char>(n >> 16 & 0xff);
    // Two data characters yield one byte, three yield two, and four yield three.
    if (dataChars >= 3) out += static_cast<char>(n >> 8 & 0xff);
    if (dataChars == 4) out += static_cast<char>(n & 0xff);
    // Bits below the last whole byte must be zero, so each key has exactly
    // one cursor text.
    if (dataChars == 2 && (n & 0xffff) != 0) return std::nullopt;
    if (dataChars == 3 && (n & 0xff) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace mcp
