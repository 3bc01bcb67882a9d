#include "storage/validation/prompt_notes.h"

#include "storage/validation/html_sanitizer.h"
#include "common/utf8.h"

namespace qc {

namespace {

// Code points of a UTF-8 text; each byte that is not part of a well-formed
// sequence counts as one, as a decoder that substitutes U+FFFD would see it.
size_t CountCodePoints(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i += utf8::Decode(s, i).Length) ++count;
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
