#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace qc {

inline constexpr size_t kMaxPromptNotesCodePoints = 5000;

// Bounds the notes (code points of the text as received) and sanitises them
// with the user-generated-content HTML policy. Fails only on length:
// "prompt notes exceed maximum length of 5000 characters".
Result<std::string> ValidatePromptNotes(std::string_view notes);

}  // namespace qc
