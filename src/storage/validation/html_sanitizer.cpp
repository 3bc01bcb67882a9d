#include "storage/validation/html_sanitizer.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "storage/validation/gumbo_fragment.h"
#include "storage/validation/html_policy.h"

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

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool StartsWithNoCase(std::string_view s, size_t at, std::string_view prefix) {
  if (s.size() - at < prefix.size()) return false;
  for (size_t k = 0; k < prefix.size(); ++k) {
    char c = s[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[k]) return false;
  }
  return true;
}

// Elements whose content the parser reads as text up to their end tag, so
// a '<' inside them starts nothing.
constexpr std::string_view kRawTextElements[] = {"script",   "style",    "xmp",   "iframe",   "noembed",
                                                 "noframes", "textarea", "title", "noscript", "plaintext"};

constexpr size_t kNoEnd = std::string_view::npos;

// Whether the '<' at html[at] begins markup (a tag, an end tag, a comment or
// a bogus comment) rather than standing as text, as in "a < b" or "<3".
bool StartsMarkup(std::string_view html, size_t at) {
  if (at + 1 >= html.size()) return false;
  const char next = html[at + 1];
  return IsAsciiAlpha(next) || next == '/' || next == '!' || next == '?';
}

// Where the markup that begins with the '<' at html[at] ends (one past its
// '>'), as the parser reads it: a tag (quoted attribute values included), a
// comment, or a bogus comment such as <!doctype> or <?x>. `at + 1` when the
// '<' starts no markup and is text; kNoEnd when the text ends inside it.
// `tagName` receives the name of a start tag.
size_t MarkupEnd(std::string_view html, size_t at, std::string& tagName) {
  tagName.clear();
  const size_t n = html.size();
  size_t i = at + 1;
  if (i >= n) return at + 1;
  if (html.compare(i, 3, "!--") == 0) {
    if (html.compare(i + 3, 1, ">") == 0) return i + 4;   // <!-->
    if (html.compare(i + 3, 2, "->") == 0) return i + 5;  // <!--->
    const size_t plain = html.find("-->", i + 3);
    const size_t bang = html.find("--!>", i + 3);
    if (plain == std::string_view::npos && bang == std::string_view::npos) return kNoEnd;
    return plain <= bang ? plain + 3 : bang + 4;
  }
  const bool endTag = html[i] == '/';
  if (endTag) ++i;
  if (i < n && IsAsciiAlpha(html[i])) {
    const size_t nameStart = i;
    while (i < n && !IsHtmlSpace(html[i]) && html[i] != '/' && html[i] != '>') ++i;
    if (!endTag) {
      tagName.assign(html.substr(nameStart, i - nameStart));
      for (char& c : tagName) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    // Attributes: a quote begins a value only right after '=' (blanks
    // between allowed), and a '>' inside a quoted value ends nothing.
    bool afterEquals = false;
    for (; i < n; ++i) {
      const char c = html[i];
      if (c == '>') return i + 1;
      if (afterEquals && (c == '"' || c == '\'')) {
        i = html.find(c, i + 1);
        if (i == std::string_view::npos) return kNoEnd;
        afterEquals = false;
      } else if (c == '=') {
        afterEquals = true;
      } else if (!IsHtmlSpace(c)) {
        afterEquals = false;
      }
    }
    return kNoEnd;
  }
  if (StartsMarkup(html, at)) {
    // </> is dropped whole; </3, <!x and <?x run to the next '>'.
    const size_t close = html.find('>', i);
    return close == std::string_view::npos ? kNoEnd : close + 1;
  }
  return at + 1;
}

// The parser drops markup that the text ends inside, and with it the rest of
// the text: "Loop while i<n." followed by paragraphs would keep only "Loop
// while i". Such a '<' is written as "&lt;" here, so it and everything after
// it stay text. Markup that does end is left to the parser and the policy.
std::string EscapeUnendedMarkup(std::string_view html) {
  std::string out;
  size_t copied = 0;
  std::string tagName;
  // Past the last '>' nothing ends: each '<' there is decided without a
  // scan, so a text of many '<' and no '>' costs one pass.
  const size_t lastEnd = html.rfind('>');
  for (size_t at = html.find('<'); at != std::string_view::npos;) {
    size_t end;
    if (lastEnd != std::string_view::npos && at < lastEnd) {
      end = MarkupEnd(html, at, tagName);
    } else {
      tagName.clear();
      end = StartsMarkup(html, at) ? kNoEnd : at + 1;
    }
    if (end == kNoEnd) {
      out.append(html.substr(copied, at - copied));
      out += "&lt;";
      copied = at + 1;
      at = html.find('<', at + 1);
      continue;
    }
    at = end;
    if (std::find(std::begin(kRawTextElements), std::end(kRawTextElements), tagName) !=
        std::end(kRawTextElements)) {
      // Its content is text up to its end tag, or to the end of the input.
      size_t close = at;
      while ((close = html.find("</", close)) != std::string_view::npos &&
             !StartsWithNoCase(html, close + 2, tagName)) {
        close += 2;
      }
      if (close == std::string_view::npos) break;
      at = close;
    }
    at = html.find('<', at);
  }
  if (copied == 0) return std::string(html);
  out.append(html.substr(copied));
  return out;
}

// One parse and one write. The walk keeps its own stack: hostile input can
// nest elements far deeper than the call stack could follow.
std::string SanitizeOnce(std::string_view input, Keep keep) {
  Fragment fragment(input);
  std::string out;
  out.reserve(input.size() + 16);

  struct Frame {
    const GumboVector* Children;
    unsigned Next;
    std::string EndTag;  // empty when the element itself was removed
  };
  std::vector<Frame> stack;
  stack.push_back({&fragment.Children(), 0, {}});
  // The parser swallows one line feed right after <pre>; write an extra one
  // when the content starts with a line feed so that it survives a re-read.
  bool afterPreStart = false;

  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.Next >= top.Children->length) {
      if (!top.EndTag.empty()) {
        out += "</";
        out += top.EndTag;
        out += '>';
        afterPreStart = false;
      }
      stack.pop_back();
      continue;
    }
    const auto& node = *static_cast<const GumboNode*>(top.Children->data[top.Next++]);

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
  std::string out = SanitizeOnce(EscapeUnendedMarkup(html), Keep::kPolicy);
  for (int i = 0; i < kMaxExtraPasses; ++i) {
    std::string again = SanitizeOnce(out, Keep::kPolicy);
    if (again == out) return out;
    out = std::move(again);
  }
  // Markup that will not settle keeps only its text, which always does.
  return SanitizeOnce(out, Keep::kTextOnly);
}

}  // namespace qc
