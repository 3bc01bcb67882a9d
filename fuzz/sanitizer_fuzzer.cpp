// The prompt-notes path: ValidatePromptNotes bounds the text and sanitises
// it with the user-generated-content policy. The oracle is independent of
// the sanitiser's own walk:
//  - re-parsed the way a browser would, the output holds only allowed
//    elements, attributes and URLs (FindPolicyViolations);
//  - read as plain text, every '<' in the output opens or closes an allowed
//    element (so nothing the parser might read differently slips through);
//  - sanitising the output again changes nothing;
//  - the output is valid UTF-8;
//  - the only refusal is the length one, and only past 5000 code points.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "storage/validation/html_policy.h"
#include "storage/validation/html_sanitizer.h"
#include "storage/validation/prompt_notes.h"
#include "support/sanitizer_oracle.h"

namespace {

using qc::fuzz::Require;

// Code points as a substituting decoder counts them: each byte outside a
// well-formed sequence is one.
size_t CodePoints(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    // The shortest well-formed sequence starting here, else one lone byte.
    size_t len = 1;
    for (size_t n = 1; n <= 4 && i + n <= s.size(); ++n) {
      if (qc::utf8::IsValid(s.substr(i, n))) {
        len = n;
        break;
      }
    }
    i += len;
  }
  return count;
}

void CheckTagsInText(const std::string& out) {
  for (size_t at = out.find('<'); at != std::string::npos; at = out.find('<', at + 1)) {
    size_t i = at + 1;
    if (i < out.size() && out[i] == '/') ++i;
    std::string name;
    while (i < out.size() && ((out[i] >= 'a' && out[i] <= 'z') || (out[i] >= '0' && out[i] <= '9'))) {
      name += out[i++];
    }
    Require(!name.empty() && qc::html::IsAllowedElement(name), "every '<' in the output starts an allowed tag", out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  qc::Result<std::string> cleaned = qc::ValidatePromptNotes(input);
  if (!cleaned.ok()) {
    Require(cleaned.error().message() == "prompt notes exceed maximum length of 5000 characters",
            "the length refusal is the only refusal", cleaned.error().message());
    Require(CodePoints(input) > qc::kMaxPromptNotesCodePoints, "only texts past the bound are refused");
    return 0;
  }
  Require(CodePoints(input) <= qc::kMaxPromptNotesCodePoints, "texts past the bound are refused");

  const std::string& out = *cleaned;
  Require(qc::utf8::IsValid(out), "sanitised text is valid UTF-8", out);
  CheckTagsInText(out);
  if (std::optional<std::string> whole = qc::html::ExpectedWithoutMarkupEnd(input)) {
    Require(out == *whole, "a text in which no markup ends comes back whole", out + "\n  expected\n" + *whole);
  }

  std::vector<std::string> problems = qc::html::FindPolicyViolations(out);
  if (!problems.empty()) {
    std::string all;
    for (const std::string& p : problems) all += p + "\n";
    Require(false, "sanitised text holds only what the policy allows", all + "output: " + out);
  }
  const std::string again = qc::SanitizeHtml(out);
  Require(again == out, "sanitising twice changes nothing", out + "\n  became\n" + again);
  return 0;
}
