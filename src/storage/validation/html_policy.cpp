/*
 * Holds the sanitiser's element and attribute policy as constant tables and answers lookups
 * against them. Each allowed element maps to an attribute table, and a hash index over the element
 * table is built on first use. FilterAttribute checks the global attribute table first and then
 * the element's own table. It passes the matching rule to Check, which switches on the ValueRule
 * to a small character-level validator. SafeUrl serves both the kUrl rule and outside callers.
 * Names are compared byte for byte, so callers must pass lower-case element and attribute names;
 * only choice values and URL schemes ignore ASCII case.
 */
#include "storage/validation/html_policy.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>

namespace qc::html {

namespace {

using V = ValueRule;
using Choices = std::span<const std::string_view>;

// ---- Value vocabularies -------------------------------------------------

constexpr std::array<std::string_view, 3> kDirections = {"ltr", "rtl", "auto"};
// Used with kChoice, so "_BLANK" also passes; Check returns the value as written, not the listed
// spelling.
constexpr std::array<std::string_view, 4> kTargets = {"_blank", "_self", "_parent", "_top"};
constexpr std::array<std::string_view, 5> kImageAlign = {"left", "right", "top", "middle", "bottom"};
constexpr std::array<std::string_view, 3> kTableAlign = {"left", "center", "right"};
constexpr std::array<std::string_view, 5> kCellAlign = {"left", "center", "right", "justify", "char"};
constexpr std::array<std::string_view, 4> kCellVAlign = {"top", "middle", "bottom", "baseline"};
constexpr std::array<std::string_view, 4> kScopes = {"row", "col", "rowgroup", "colgroup"};
constexpr std::array<std::string_view, 4> kShapes = {"default", "rect", "circle", "poly"};
// Lists "a" and "A" as separate entries, so these tables go with kExactChoice; with kChoice the
// two would match each other.
constexpr std::array<std::string_view, 5> kOrderedListTypes = {"1", "a", "A", "i", "I"};
constexpr std::array<std::string_view, 3> kBulletTypes = {"disc", "circle", "square"};
constexpr std::array<std::string_view, 8> kListItemTypes = {"1", "a", "A", "i", "I", "disc", "circle", "square"};

// ---- Attribute tables ---------------------------------------------------

constexpr std::array<AttributeRule, 4> kGlobal = {{
    {"dir", V::kChoice, kDirections},
    {"id", V::kId},
    {"lang", V::kLanguage},
    {"title", V::kAnyText},
}};

// No rel entry, so any rel the author wrote is refused here; the sanitiser adds its own rel after
// a kept href.
constexpr std::array<AttributeRule, 3> kLink = {{
    {"href", V::kUrl},
    {"hreflang", V::kLanguageTag},
    {"target", V::kChoice, kTargets},
}};

constexpr std::array<AttributeRule, 6> kArea = {{
    {"alt", V::kAnyText},
    {"coords", V::kCoordinates},
    {"href", V::kUrl},
    {"hreflang", V::kLanguageTag},
    {"shape", V::kChoice, kShapes},
    {"target", V::kChoice, kTargets},
}};

// usemap takes the kMapReference form, e.g. "#plan", which points at a map's name as checked by
// kMap.
constexpr std::array<AttributeRule, 9> kImage = {{
    {"align", V::kChoice, kImageAlign},
    {"alt", V::kAnyText},
    {"border", V::kCount},
    {"height", V::kDimension},
    {"hspace", V::kCount},
    {"src", V::kUrl},
    {"usemap", V::kMapReference},
    {"vspace", V::kCount},
    {"width", V::kDimension},
}};

// Shared by q and blockquote.
constexpr std::array<AttributeRule, 1> kQuote = {{{"cite", V::kUrl}}};

constexpr std::array<AttributeRule, 2> kEdit = {{
    {"cite", V::kUrl},
    {"datetime", V::kDateTime},
}};

constexpr std::array<AttributeRule, 1> kTime = {{{"datetime", V::kDateTime}}};

// With kBoolean, open="", open="open" and open="OPEN" pass; open="yes" is dropped.
constexpr std::array<AttributeRule, 1> kDetails = {{{"open", V::kBoolean}}};

constexpr std::array<AttributeRule, 1> kMap = {{{"name", V::kId}}};

constexpr std::array<AttributeRule, 6> kMeter = {{
    {"high", V::kNumber},
    {"low", V::kNumber},
    {"max", V::kNumber},
    {"min", V::kNumber},
    {"optimum", V::kNumber},
    {"value", V::kNumber},
}};

constexpr std::array<AttributeRule, 2> kProgress = {{
    {"max", V::kNumber},
    {"value", V::kNumber},
}};

constexpr std::array<AttributeRule, 3> kOrderedList = {{
    {"reversed", V::kBoolean},
    {"start", V::kInteger},
    {"type", V::kExactChoice, kOrderedListTypes},
}};

constexpr std::array<AttributeRule, 1> kUnorderedList = {{{"type", V::kExactChoice, kBulletTypes}}};

constexpr std::array<AttributeRule, 2> kListItem = {{
    {"type", V::kExactChoice, kListItemTypes},
    {"value", V::kInteger},
}};

constexpr std::array<AttributeRule, 4> kTable = {{
    {"align", V::kChoice, kTableAlign},
    {"border", V::kCount},
    {"summary", V::kAnyText},
    {"width", V::kDimension},
}};

constexpr std::array<AttributeRule, 2> kRowGroup = {{
    {"align", V::kChoice, kCellAlign},
    {"valign", V::kChoice, kCellVAlign},
}};

constexpr std::array<AttributeRule, 4> kColumn = {{
    {"align", V::kChoice, kCellAlign},
    {"span", V::kCount},
    {"valign", V::kChoice, kCellVAlign},
    {"width", V::kDimension},
}};

constexpr std::array<AttributeRule, 9> kDataCell = {{
    {"abbr", V::kAnyText},
    {"align", V::kChoice, kCellAlign},
    {"colspan", V::kCount},
    {"headers", V::kIdList},
    {"height", V::kDimension},
    {"nowrap", V::kBoolean},
    {"rowspan", V::kCount},
    {"valign", V::kChoice, kCellVAlign},
    {"width", V::kDimension},
}};

// Same as kDataCell plus scope. FindRule scans linearly, so the alphabetical order is for readers
// only.
constexpr std::array<AttributeRule, 10> kHeaderCell = {{
    {"abbr", V::kAnyText},
    {"align", V::kChoice, kCellAlign},
    {"colspan", V::kCount},
    {"headers", V::kIdList},
    {"height", V::kDimension},
    {"nowrap", V::kBoolean},
    {"rowspan", V::kCount},
    {"scope", V::kChoice, kScopes},
    {"valign", V::kChoice, kCellVAlign},
    {"width", V::kDimension},
}};

// Elements given kNone keep only the global attributes.
constexpr std::span<const AttributeRule> kNone = {};

// ---- Element table ------------------------------------------------------

constexpr std::array<ElementRule, 74> kElements = {{
    // Text structure and formatting.
    {"p", kNone},
    {"br", kNone},
    {"wbr", kNone},
    {"div", kNone},
    {"span", kNone},
    {"h1", kNone},
    {"h2", kNone},
    {"h3", kNone},
    {"h4", kNone},
    {"h5", kNone},
    {"h6", kNone},
    {"hr", kNone},
    {"b", kNone},
    {"strong", kNone},
    {"i", kNone},
    {"em", kNone},
    {"u", kNone},
    {"s", kNone},
    {"strike", kNone},
    {"small", kNone},
    {"sub", kNone},
    {"sup", kNone},
    {"code", kNone},
    {"kbd", kNone},
    {"samp", kNone},
    {"var", kNone},
    {"pre", kNone},
    {"q", kQuote},
    {"blockquote", kQuote},
    {"abbr", kNone},
    {"acronym", kNone},
    {"cite", kNone},
    {"dfn", kNone},
    {"mark", kNone},
    {"ins", kEdit},
    {"del", kEdit},
    {"time", kTime},
    {"ruby", kNone},
    {"rb", kNone},
    {"rp", kNone},
    {"rt", kNone},
    {"rtc", kNone},
    {"bdi", kNone},
    {"bdo", kNone},
    // Sectioning.
    {"article", kNone},
    {"aside", kNone},
    {"section", kNone},
    {"figure", kNone},
    {"figcaption", kNone},
    {"details", kDetails},
    {"summary", kNone},
    {"hgroup", kNone},
    // Lists.
    {"ol", kOrderedList},
    {"ul", kUnorderedList},
    {"li", kListItem},
    {"dl", kNone},
    {"dt", kNone},
    {"dd", kNone},
    // Tables.
    {"table", kTable},
    {"caption", kNone},
    {"colgroup", kColumn},
    {"col", kColumn},
    {"thead", kRowGroup},
    {"tbody", kRowGroup},
    {"tfoot", kRowGroup},
    {"tr", kRowGroup},
    {"th", kHeaderCell},
    {"td", kDataCell},
    // Links, images and image maps.
    {"a", kLink},
    {"img", kImage},
    {"map", kMap},
    {"area", kArea},
    // Gauges.
    {"meter", kMeter},
    {"progress", kProgress},
}};

// Kept apart from kElements: the sanitiser skips these with all their children, whereas an element
// that is simply not allowed loses only its tag.
constexpr std::array<std::string_view, 13> kContentDropping = {
    "script", "style", "iframe",   "frame",    "frameset", "object",  "embed",
    "applet", "title", "noscript", "noframes", "noembed",  "nostyle",
};

// Every name here is also in kElements. The sanitiser writes them with "/>" and never pushes a
// frame for their children.
constexpr std::array<std::string_view, 6> kVoid = {"br", "hr", "img", "area", "wbr", "col"};

constexpr std::array<std::string_view, 2> kLinks = {"a", "area"};

template <size_t N>
bool Contains(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// Built once on first call; static initialisation makes this thread-safe. The map is never freed,
// so it stays usable while other statics are being destroyed. Keys view the literals in kElements,
// which live for the whole program. If a name appeared twice, emplace would keep its first entry.
const std::unordered_map<std::string_view, std::span<const AttributeRule>>& ElementIndex() {
  static const auto* index = [] {
    auto* map = new std::unordered_map<std::string_view, std::span<const AttributeRule>>();
    for (const ElementRule& e : kElements) map->emplace(e.Name, e.Attributes);
    return map;
  }();
  return *index;
}

// ---- Value checks -------------------------------------------------------

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); }
bool IsHexDigit(char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// One character set serves kId, kIdList and kMapReference, so an id that passes on one attribute
// also fits the other two.
bool IsIdChar(char c) { return IsAsciiAlnum(c) || c == ':' || c == '-' || c == '_' || c == '.'; }
bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Folds only A–Z and does not depend on the locale, unlike std::tolower.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Returns true for an empty string, so each caller must reject emptiness itself (kId checks it,
// kMapReference needs size 2 or more).
template <typename Pred>
bool AllOf(std::string_view s, Pred pred) {
  return std::all_of(s.begin(), s.end(), pred);
}

// At most 9 digits keeps the value below 10^9, within a 32-bit int. "007" passes; "" and
// "1234567890" fail.
bool IsDigits(std::string_view s, size_t maxDigits) {
  return !s.empty() && s.size() <= maxDigits && AllOf(s, IsAsciiDigit);
}

// Trace "en-US": the first part "en" is all letters, then start moves past the '-' and "US" is
// alphanumeric with no further '-', so it returns true. "en-" and "-en" both produce an empty part
// and fail.
bool IsLanguageTag(std::string_view s) {
  // Subtags of 1 to 8 letters or digits joined by '-', the first all letters.
  if (s.empty() || s.size() > 35) return false;
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t end = s.find('-', start);
    std::string_view part = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part.size() > 8) return false;
    if (first ? !AllOf(part, IsAsciiAlpha) : !AllOf(part, IsAsciiAlnum)) return false;
    if (end == std::string_view::npos) return true;
    first = false;
    start = end + 1;
  }
}

// Trace "-.5e+3": the sign is skipped, there are 0 integer digits, then '.', 1 fraction digit,
// 'e', '+' and one exponent digit, and i reaches the end, so true. ".", "+" and "1e" are rejected.
bool IsNumber(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  size_t intDigits = 0;
  while (i < s.size() && IsAsciiDigit(s[i])) ++i, ++intDigits;
  size_t fracDigits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsAsciiDigit(s[i])) ++i, ++fracDigits;
  }
  if (intDigits + fracDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && IsAsciiDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

// Lower-case letters are upper-cased before lookup, so "pt5m" passes like "PT5M". Only the
// character set is checked, not the order, and at least one digit is required: "12:30" passes and
// "T:" does not.
bool IsDateTime(std::string_view s) {
  constexpr std::string_view kSigns = "TZWPYMDHS:+-. ";
  if (s.empty() || s.size() > 64) return false;
  bool digit = false;
  for (char c : s) {
    if (IsAsciiDigit(c)) {
      digit = true;
    } else if (kSigns.find(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c)) == std::string_view::npos) {
      return false;
    }
  }
  return digit;
}

// Only the characters are checked. "0,0,10,10" passes, and "," fails for lack of a digit.
bool IsCoordinates(std::string_view s) {
  // "x1,y1,x2,y2" with optional blanks and signs; bounded so a value stays small.
  if (s.empty() || s.size() > 1000) return false;
  bool digit = false;
  for (char c : s) {
    if (IsAsciiDigit(c)) {
      digit = true;
    } else if (c != ',' && c != '.' && c != '-' && c != ' ') {
      return false;
    }
  }
  return digit;
}

// Only a space separates ids, so a tab fails the whole value. "h1 h2" passes; "" and "   " fail
// because no id character is seen.
bool IsIdList(std::string_view s) {
  bool id = false;
  for (char c : s) {
    if (IsIdChar(c)) {
      id = true;
    } else if (c != ' ') {
      return false;
    }
  }
  return id;
}

bool InChoices(Choices choices, std::string_view value, bool ignoreCase) {
  for (std::string_view choice : choices) {
    if (ignoreCase ? EqualsIgnoreAsciiCase(choice, value) : choice == value) return true;
  }
  return false;
}

// Returns the value unchanged for every rule except kUrl, whose result is SafeUrl's trimmed copy.
// kBoolean compares against the rule's own name. In kInteger "-12" is tested as "12", while "-"
// becomes "" and fails. In kDimension "50%" is tested as "50", and "%" fails.
std::optional<std::string> Check(const AttributeRule& rule, std::string_view value) {
  bool ok = false;
  switch (rule.Rule) {
    case V::kAnyText:
      ok = true;
      break;
    case V::kUrl:
      return SafeUrl(value);
    case V::kLanguage:
      ok = value.size() >= 2 && value.size() <= 20 && AllOf(value, IsAsciiAlpha);
      break;
    case V::kLanguageTag:
      ok = IsLanguageTag(value);
      break;
    case V::kId:
      ok = !value.empty() && AllOf(value, IsIdChar);
      break;
    case V::kIdList:
      ok = IsIdList(value);
      break;
    case V::kMapReference:
      ok = value.size() >= 2 && value[0] == '#' && AllOf(value.substr(1), IsIdChar);
      break;
    case V::kInteger:
      ok = IsDigits(!value.empty() && value[0] == '-' ? value.substr(1) : value, 9);
      break;
    case V::kCount:
      ok = IsDigits(value, 9);
      break;
    case V::kDimension:
      ok = IsDigits(!value.empty() && value.back() == '%' ? value.substr(0, value.size() - 1) : value, 9);
      break;
    case V::kNumber:
      ok = IsNumber(value);
      break;
    case V::kBoolean:
      ok = value.empty() || EqualsIgnoreAsciiCase(value, rule.Name);
      break;
    case V::kDateTime:
      ok = IsDateTime(value);
      break;
    case V::kCoordinates:
      ok = IsCoordinates(value);
      break;
    case V::kChoice:
      ok = InChoices(rule.Choices, value, /*ignoreCase=*/true);
      break;
    case V::kExactChoice:
      ok = InChoices(rule.Choices, value, /*ignoreCase=*/false);
      break;
  }
  if (!ok) return std::nullopt;
  return std::string(value);
}

// Exact, case-sensitive match; the first rule with the name wins.
const AttributeRule* FindRule(std::span<const AttributeRule> rules, std::string_view name) {
  for (const AttributeRule& rule : rules) {
    if (rule.Name == name) return &rule;
  }
  return nullptr;
}

}  // namespace

bool IsAllowedElement(std::string_view name) { return ElementIndex().count(name) != 0; }

bool DropsContent(std::string_view name) { return Contains(kContentDropping, name); }

bool IsVoidElement(std::string_view name) { return Contains(kVoid, name); }

bool IsLinkElement(std::string_view name) { return Contains(kLinks, name); }

// The global table is consulted before the element is looked up. A global attribute such as id
// therefore passes on any element name, and the element matters only for the other attributes. An
// unknown element leaves every non-global attribute refused.
std::optional<std::string> FilterAttribute(std::string_view element, std::string_view attribute,
                                           std::string_view value) {
  const AttributeRule* rule = FindRule(kGlobal, attribute);
  if (rule == nullptr) {
    auto it = ElementIndex().find(element);
    if (it == ElementIndex().end()) return std::nullopt;
    rule = FindRule(it->second, attribute);
  }
  if (rule == nullptr) return std::nullopt;
  return Check(*rule, value);
}

std::optional<std::string> SafeUrl(std::string_view value) {
  while (!value.empty() && IsHtmlSpace(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsHtmlSpace(value.back())) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  // Browsers delete tabs and line breaks inside URLs, which is how
  // "java\tscript:" becomes a script URL: refuse every control character.
  for (size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    // Every '%' must start a full escape: "%41" passes, while "100%" and "%4" are refused.
    if (c == '%' && (i + 2 >= value.size() || !IsHexDigit(value[i + 1]) || !IsHexDigit(value[i + 2]))) {
      return std::nullopt;
    }
  }
  // "mailto:x" finds ':' first, and "MAILTO" also matches a known scheme. "/a:b" finds '/' first
  // and passes as relative. Both "javascript:x" and ":x" (empty scheme) are refused.
  size_t end = value.find_first_of(":/?#");
  if (end != std::string_view::npos && value[end] == ':') {
    // A colon before any '/', '?' or '#' makes what precedes it a scheme, or
    // makes the URL unparseable; either way only the known schemes pass.
    std::string_view scheme = value.substr(0, end);
    constexpr std::array<std::string_view, 3> kSchemes = {"http", "https", "mailto"};
    bool known = false;
    for (std::string_view s : kSchemes) known = known || EqualsIgnoreAsciiCase(s, scheme);
    if (!known) return std::nullopt;
  }
  return std::string(value);
}

// Both spans view the constexpr arrays, so they stay valid for the whole program.
std::span<const ElementRule> AllowedElements() { return kElements; }

std::span<const AttributeRule> GlobalAttributes() { return kGlobal; }

}  // namespace qc::html
