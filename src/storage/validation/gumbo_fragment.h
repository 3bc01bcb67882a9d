#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gumbo.h>

namespace qc::html {

// A parsed HTML fragment, as a browser would build it inside a <div>. The
// input buffer must outlive the fragment (gumbo points into it).
class Fragment {
 public:
  explicit Fragment(std::string_view html);
  ~Fragment();
  Fragment(const Fragment&) = delete;
  Fragment& operator=(const Fragment&) = delete;

  // The top-level nodes of the fragment.
  const GumboVector& Children() const;

 private:
  GumboOutput* output_;
};

// The lower-case tag name of an element, also for tags gumbo does not know
// (taken from the source text). Empty when it cannot be told.
std::string ElementName(const GumboNode& node);

inline bool IsElement(const GumboNode& node) {
  return node.type == GUMBO_NODE_ELEMENT || node.type == GUMBO_NODE_TEMPLATE;
}

inline bool IsText(const GumboNode& node) {
  return node.type == GUMBO_NODE_TEXT || node.type == GUMBO_NODE_WHITESPACE || node.type == GUMBO_NODE_CDATA;
}

}  // namespace qc::html
