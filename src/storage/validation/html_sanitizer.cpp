#include "html_sanitizer.h"

#include <string>
#include <vector>

#include "gumbo_fragment.h"
#include "html_policy.h"

namespace qc {

namespace {

using html::Fragment;

enum class Keep { kPolicy, kTextOnly };

// Text and attribute values share one escaping, so a value read back by the
// parser comes out byte for byte the same on the next pass.
void AppendEscaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\r':
        // A carriage return can only get here through "&#13;"; the parser
        // would turn a literal one into a line feed on the next pass anyway.
        out += '\n';
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        break;
      default:
        out += c;
    }
  }
}

void AppendStartTag(std::string& out, const std::string& name, const GumboElement& element) {
  out += '<';
  out += name;
  bool keptHref = false;
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    const auto& attribute = *static_cast<const GumboAttribute*>(element.attributes.data[i]);
    // Namespaced attributes (xlink:href, xml:lang) only occur on foreign
    // content and none of them is wanted.
    if (attribute.attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
    std::string_view attributeName = attribute.name;
    std::optional<std::string> value = html::FilterAttribute(name, attributeName, attribute.value);
    if (!value) continue;
    if (attributeName == "href") keptHref = true;
    out += ' ';
    out += attributeName;
    out += "=\"";
    AppendEscaped(out, *value);
    out += '"';
  }
  // Any rel the author gave was dropped above; links out of user content
  // must not pass on ranking.
  if (keptHref && html::IsLinkElement(name)) {
    out += " rel=\"";
    out += html::kNoFollow;
    out += '"';
  }
  out += html::IsVoidElement(name) ? "/>" : ">";
}

// One parse and one write. The walk keeps its own stack: hostile input can
// nest elements far deeper than the call stack could follow.
std::string SanitizeOnce(std::string_view input, Keep keep) {
  Fragment fragment(input);
  std::string out;
  out.reserve(input.size() + 16);

  struct Frame {
    const GumboVector* children;
    unsigned next;
    std::string endTag;  // empty when the element itself was removed
  };
  std::vector<Frame> stack;
  stack.push_back({&fragment.Children(), 0, {}});
  // The parser swallows one line feed right after <pre>; write an extra one
  // when the content starts with a line feed so that it survives a re-read.
  bool afterPreStart = false;

  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.children->length) {
      if (!top.endTag.empty()) {
        out += "</";
        out += top.endTag;
        out += '>';
        afterPreStart = false;
      }
      stack.pop_back();
      continue;
    }
    const auto& node = *static_cast<const GumboNode*>(top.children->data[top.next++]);

    if (html::IsText(node)) {
      std::string_view text = node.v.text.text;
      if (text.empty()) continue;
      size_t start = out.size();
      AppendEscaped(out, text);
      if (afterPreStart && out[start] == '\n') out.insert(start, 1, '\n');
      afterPreStart = false;
      continue;
    }
    if (!html::IsElement(node)) continue;  // comments

    std::string name = html::ElementName(node);
    if (html::DropsContent(name)) continue;
    const GumboElement& element = node.v.element;
    bool kept = keep == Keep::kPolicy && element.tag_namespace == GUMBO_NAMESPACE_HTML &&
                html::IsAllowedElement(name);
    if (!kept) {
      // The element goes, its content stays in its place.
      stack.push_back({&element.children, 0, {}});
      continue;
    }
    AppendStartTag(out, name, element);
    afterPreStart = name == "pre";
    if (html::IsVoidElement(name)) continue;
    stack.push_back({&element.children, 0, std::move(name)});
  }
  return out;
}

// Removing an element can leave a tree that markup cannot express (a <div>
// lifted into a <p> out of a removed <button>), which the parser rebuilds
// differently on the next read. Re-sanitising until nothing changes makes the
// stored text a fixed point, so sanitising it again never alters it.
constexpr int kMaxExtraPasses = 4;

}  // namespace

std::string SanitizeHtml(std::string_view html) {
  std::string out = SanitizeOnce(html, Keep::kPolicy);
  for (int i = 0; i < kMaxExtraPasses; ++i) {
    std::string again = SanitizeOnce(out, Keep::kPolicy);
    if (again == out) return out;
    out = std::move(again);
  }
  // Markup that will not settle keeps only its text, which always does.
  return SanitizeOnce(out, Keep::kTextOnly);
}

}  // namespace qc
