#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::html {

// An independent check of sanitised HTML, for tests and fuzz targets. It
// parses `html` the way a browser would and reports, one line each, every
// element, attribute, comment or URL that a sanitised text must not hold.
// Empty when the text is clean.
std::vector<std::string> FindPolicyViolations(std::string_view html);

// Sanitises `input`, checks the result with FindPolicyViolations and checks
// that sanitising the result again changes nothing. Empty when all holds.
std::vector<std::string> CheckSanitizer(std::string_view input);

// What sanitising must give for an input in which no markup can end,
// because it holds no '>': all of it is text and comes back whole, with
// & ' < > " written as references. Nothing when the input is not plain
// enough to say so without a parser (a '>', a character reference, a
// control character other than tab and line feed, bytes that are not UTF-8).
std::optional<std::string> ExpectedWithoutMarkupEnd(std::string_view input);

// Whether a URL would run script or carry a document once a browser has
// stripped the blanks and control characters it ignores.
bool IsScriptBearingUrl(std::string_view url);

}  // namespace qc::html
