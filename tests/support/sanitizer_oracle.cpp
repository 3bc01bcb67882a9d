/*
 * Checks sanitiser output without relying on the sanitiser's own logic. FindPolicyViolations
 * parses the text into a fragment, walks every element, and gathers one readable line for each
 * comment, CDATA section or element and attribute problem that CheckElement finds.
 * ExpectedWithoutMarkupEnd predicts the exact output for inputs plain enough to need no parser.
 * CheckSanitizer sanitises once, checks the result, compares it with that prediction when there is
 * one, then sanitises again to demand an unchanged result.
 */
#include "support/sanitizer_oracle.h"

#include <array>
#include <string>
#include <vector>

#include "storage/validation/gumbo_fragment.h"
#include "storage/validation/html_policy.h"
#include "storage/validation/html_sanitizer.h"
#include "common/utf8.h"

namespace qc::html {

namespace {

// Deliberately not derived from the policy tables: these must never appear
// whatever the tables say.
constexpr std::array<std::string_view, 40> kDangerousElements = {
    "script", "style",  "iframe",   "frame",    "frameset", "object",  "embed",  "applet",  "title",
    "noscript", "noframes", "noembed", "base",  "meta",     "link",    "form",   "input",   "button",
    "select", "textarea", "option", "svg",     "math",     "template", "audio", "video",   "canvas",
    "source", "track",  "param",    "xmp",      "plaintext", "listing", "marquee", "isindex", "keygen",
    "portal", "dialog", "image",    "foreignobject",
};

// Values of these attributes go through IsScriptBearingUrl; formaction, action and background are
// also in kDangerousAttributes, so they are reported twice.
constexpr std::array<std::string_view, 17> kUrlAttributes = {
    "href",    "src",      "cite",   "action",   "formaction", "background", "poster",  "codebase", "data",
    "srcset",  "lowsrc",   "dynsrc", "longdesc", "usemap",     "manifest",   "profile", "ping",
};

constexpr std::array<std::string_view, 12> kDangerousAttributes = {
    "style", "class", "srcdoc", "formaction", "action", "background", "xmlns",
    "is",    "slot",  "form",   "content",    "http-equiv",
};

template <size_t N>
bool Contains(const std::array<std::string_view, N>& set, std::string_view name) {
  for (std::string_view s : set) {
    if (s == name) return true;
  }
  return false;
}

// Only ASCII A–Z change, so UTF-8 bytes pass through and the length never changes.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void CheckElement(const GumboNode& node, std::vector<std::string>& problems) {
  const GumboElement& element = node.v.element;
  std::string name = ElementName(node);
  // The namespace is checked apart from the name, so a foreign element whose name matches an
  // allowed HTML element is still reported.
  if (element.tag_namespace != GUMBO_NAMESPACE_HTML) {
    problems.push_back("foreign element <" + name + ">");
  }
  if (!IsAllowedElement(name)) problems.push_back("element <" + name + "> outside the policy");
  if (Contains(kDangerousElements, name)) problems.push_back("dangerous element <" + name + ">");

  // These collect the link attributes across the loop for the rel check after it; if rel appears
  // twice, the last value wins.
  bool hasHref = false;
  std::string rel;
  bool hasRel = false;
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    const auto& attribute = *static_cast<const GumboAttribute*>(element.attributes.data[i]);
    std::string attributeName = Lower(attribute.name);
    std::string_view value = attribute.value;
    std::string where = "<" + name + " " + attributeName + "=\"" + std::string(value) + "\">";
    if (attribute.attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) problems.push_back("namespaced attribute " + where);
    // rfind at position 0 is a prefix test: any name beginning with "on", such as "onload", is
    // reported.
    if (attributeName.rfind("on", 0) == 0) problems.push_back("event attribute " + where);
    if (Contains(kDangerousAttributes, attributeName)) problems.push_back("dangerous attribute " + where);
    if (attributeName.find(':') != std::string::npos) problems.push_back("prefixed attribute " + where);
    if (Contains(kUrlAttributes, attributeName) && IsScriptBearingUrl(value)) {
      problems.push_back("script-bearing URL " + where);
    }
    if (attributeName == "href") hasHref = true;
    // rel on link elements bypasses FilterAttribute and is judged only by the nofollow check
    // below.
    if (attributeName == "rel" && IsLinkElement(name)) {
      hasRel = true;
      rel = value;
      continue;
    }
    std::optional<std::string> kept = FilterAttribute(name, attributeName, value);
    // An empty result means the policy drops the attribute; a different string means it would be
    // rewritten, and sanitised output must already hold the rewritten form.
    if (!kept) {
      problems.push_back("attribute outside the policy " + where);
    } else if (*kept != value) {
      problems.push_back("attribute value not in its written form " + where);
    }
  }
  // For example, an element with href but no rel is reported, and one with rel="nofollow" but no
  // href is reported too.
  if (IsLinkElement(name)) {
    if (hasHref && rel != kNoFollow) problems.push_back("link without rel=\"nofollow\" on <" + name + ">");
    if (!hasHref && hasRel) problems.push_back("rel without href on <" + name + ">");
  }
}

}  // namespace

bool IsScriptBearingUrl(std::string_view url) {
  // Bytes up to 0x20 and DEL are dropped before matching, so " JaVa\tscript:x" squeezes to
  // "javascript:x" and matches.
  std::string squeezed;
  for (char c : url) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) continue;
    squeezed += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  constexpr std::array<std::string_view, 5> kSchemes = {"javascript:", "vbscript:", "data:", "livescript:",
                                                        "mocha:"};
  for (std::string_view scheme : kSchemes) {
    if (squeezed.rfind(scheme, 0) == 0) return true;
  }
  return false;
}

std::vector<std::string> FindPolicyViolations(std::string_view html) {
  std::vector<std::string> problems;
  Fragment fragment(html);
  // An explicit stack of child lists replaces recursion; elements are not visited in document
  // order, which only changes the order of reported lines.
  std::vector<const GumboVector*> pending = {&fragment.Children()};
  while (!pending.empty()) {
    const GumboVector* children = pending.back();
    pending.pop_back();
    for (unsigned i = 0; i < children->length; ++i) {
      const auto& node = *static_cast<const GumboNode*>(children->data[i]);
      if (node.type == GUMBO_NODE_COMMENT) {
        problems.push_back(std::string("comment <!--") + node.v.text.text + "-->");
      } else if (node.type == GUMBO_NODE_CDATA) {
        problems.push_back("CDATA section");
      } else if (IsElement(node)) {
        CheckElement(node, problems);
        // Only element children are queued; text nodes are never checked.
        pending.push_back(&node.v.element.children);
      }
    }
  }
  return problems;
}

std::optional<std::string> ExpectedWithoutMarkupEnd(std::string_view input) {
  // nullopt means no prediction can be made, not that the input fails.
  if (!utf8::IsValid(input)) return std::nullopt;
  std::string out;
  for (char c : input) {
    const auto u = static_cast<unsigned char>(c);
    // A '>' may end markup and a '&' may begin a reference, so either makes the output
    // unpredictable here. For example, "a<b" gives "a&lt;b".
    if (c == '>' || c == '&' || u == 0x7f || (u < 0x20 && c != '\t' && c != '\n')) return std::nullopt;
    switch (c) {
      case '<': out += "&lt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::vector<std::string> CheckSanitizer(std::string_view input) {
  std::string once = SanitizeHtml(input);
  std::vector<std::string> problems = FindPolicyViolations(once);
  // The text-loss check runs only when a prediction exists.
  if (std::optional<std::string> whole = ExpectedWithoutMarkupEnd(input); whole && *whole != once) {
    problems.push_back("text lost: \"" + *whole + "\" came out as \"" + once + "\"");
  }
  // The second pass takes the first pass's output as its input, so any rewrite that sanitising
  // would still make counts as a failure.
  std::string twice = SanitizeHtml(once);
  if (twice != once) problems.push_back("not idempotent: \"" + once + "\" became \"" + twice + "\"");
  return problems;
}

}  // namespace qc::html
