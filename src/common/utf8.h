#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qc::utf8 {

// The one UTF-8 decoder of the program. The JSON reader and writer, the text
// search, the fallback similarity and the notes length all read text through
// it, so a malformed byte means the same on every path: it is one character,
// U+FFFD, and decoding resumes at the next byte.

inline constexpr char32_t kReplacement = 0xFFFD;

struct CodePoint {
  char32_t Value;  // kReplacement when !valid
  size_t Length;   // bytes taken: 1 to 4, always 1 when !valid
  bool Valid;      // false for a byte that does not begin a well-formed sequence
};

// The code point that begins at s[i] (i < s.size()). Well-formed means
// RFC 3629: no overlong form, no surrogate, nothing past U+10FFFF, no
// sequence cut short by the end of the text or by a byte that does not
// continue it.
inline CodePoint Decode(std::string_view s, size_t i) {
  constexpr CodePoint kInvalid{kReplacement, 1, false};
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return {c, 1, true};
  size_t length;
  char32_t value;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2, value = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3, value = c & 0x0Fu;
    if (c == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4, value = c & 0x07u;
    if (c == 0xF0) lo = 0x90;  // overlong below U+10000
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return kInvalid;
  }
  if (s.size() - i < length) return kInvalid;
  const unsigned char second = byte(i + 1);
  if (second < lo || second > hi) return kInvalid;
  value = (value << 6) | (second & 0x3Fu);
  for (size_t k = 2; k < length; ++k) {
    const unsigned char next = byte(i + k);
    if ((next & 0xC0) != 0x80) return kInvalid;
    value = (value << 6) | (next & 0x3Fu);
  }
  return {value, length, true};
}

// Whether every byte of `s` belongs to a well-formed sequence.
inline bool IsValid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const CodePoint cp = Decode(s, i);
    if (!cp.Valid) return false;
    i += cp.Length;
  }
  return true;
}

// Appends the UTF-8 form of `cp`, which must be a Unicode scalar value.
inline void Append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The code points of the Unicode White_Space property: where the text
// search and the fallback similarity end a word.
constexpr bool IsWhiteSpace(char32_t cp) {
  switch (cp) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace qc::utf8
