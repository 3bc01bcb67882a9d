#include "prompt_notes.h"

#include "html_sanitizer.h"

namespace qc {

namespace {

// Code points of a UTF-8 text; each byte that is not part of a well-formed
// sequence counts as one, as a decoder that substitutes U+FFFD would see it.
size_t CountCodePoints(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t length = 1;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // no overlong forms
      if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // no overlong forms
      if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    bool valid = length == 1 || i + length <= s.size();
    for (size_t k = 1; valid && k < length; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      unsigned char lo = k == 1 ? low : 0x80;
      unsigned char hi = k == 1 ? high : 0xBF;
      valid = cc >= lo && cc <= hi;
    }
    i += valid ? length : 1;
    ++count;
  }
  return count;
}

}  // namespace

Result<std::string> ValidatePromptNotes(std::string_view notes) {
  if (CountCodePoints(notes) > kMaxPromptNotesCodePoints) {
    return Error("prompt notes exceed maximum length of 5000 characters");
  }
  return SanitizeHtml(notes);
}

}  // namespace qc
