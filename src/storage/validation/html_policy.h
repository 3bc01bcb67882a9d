#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qc::html {

// The user-generated-content policy as data: which elements stay, which
// attributes each may keep and what their values must look like. The
// sanitiser applies it; the sanitiser's checker reads it back.

// How an attribute value is judged.
enum class ValueRule {
  kAnyText,       // any text (it is escaped on output)
  kUrl,           // relative, http, https or mailto (see SafeUrl)
  kLanguage,      // 2 to 20 ASCII letters
  kLanguageTag,   // a language tag such as "en-US"
  kId,            // letters, digits, ':' '-' '_' '.'
  kIdList,        // ids separated by blanks
  kMapReference,  // "#" and an id
  kInteger,       // optional '-' and up to 9 digits
  kCount,         // up to 9 digits
  kDimension,     // up to 9 digits, optionally followed by '%'
  kNumber,        // a decimal number, exponent allowed
  kBoolean,       // empty or the attribute's own name
  kDateTime,      // digits and the signs of ISO 8601 dates, times and durations
  kCoordinates,   // numbers separated by commas
  kChoice,        // one of `choices`, ASCII case ignored
  kExactChoice,   // one of `choices`, case kept
};

struct AttributeRule {
  std::string_view Name;
  ValueRule Rule;
  std::span<const std::string_view> Choices = {};
};

struct ElementRule {
  std::string_view Name;
  std::span<const AttributeRule> Attributes;
};

// Elements (lower-case names, HTML namespace) the policy keeps.
bool IsAllowedElement(std::string_view name);

// Elements removed together with everything inside them.
bool DropsContent(std::string_view name);

// Elements written without an end tag.
bool IsVoidElement(std::string_view name);

// Elements that lose their href unless it is safe, and gain rel="nofollow"
// when they keep it.
bool IsLinkElement(std::string_view name);
inline constexpr std::string_view kNoFollow = "nofollow";

// The value to write for `attribute` on the allowed element `element`, or
// nullopt when the attribute must go. URLs come back trimmed.
std::optional<std::string> FilterAttribute(std::string_view element, std::string_view attribute,
                                           std::string_view value);

// The URL, trimmed of surrounding ASCII whitespace, when it parses and is
// relative or uses http, https or mailto; nullopt otherwise.
std::optional<std::string> SafeUrl(std::string_view value);

// The tables themselves, for checkers and documentation.
std::span<const ElementRule> AllowedElements();
std::span<const AttributeRule> GlobalAttributes();

}  // namespace qc::html
