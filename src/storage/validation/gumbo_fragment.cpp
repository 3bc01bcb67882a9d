#include "storage/validation/gumbo_fragment.h"

#include <cctype>

namespace qc::html {

namespace {

GumboOptions FragmentOptions() {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  // Gumbo copies the whole stack of open elements into every error it
  // records; deeply nested hostile input would make that quadratic in memory.
  options.max_errors = 0;
  return options;
}

const GumboOptions& Options() {
  static const GumboOptions kOptions = FragmentOptions();
  return kOptions;
}

}  // namespace

Fragment::Fragment(std::string_view html)
    : output_(gumbo_parse_with_options(&Options(), html.data(), html.size())) {}

Fragment::~Fragment() {
  if (output_ != nullptr) gumbo_destroy_output(&Options(), output_);
}

const GumboVector& Fragment::Children() const {
  // With a fragment context the parsed nodes hang below the synthetic <html>.
  static const GumboVector kEmpty = {nullptr, 0, 0};
  if (output_ == nullptr || output_->root == nullptr) return kEmpty;
  return output_->root->v.element.children;
}

std::string ElementName(const GumboNode& node) {
  const GumboElement& element = node.v.element;
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  GumboStringPiece piece = element.original_tag;
  if (piece.data == nullptr || piece.length == 0) return {};
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data, piece.length);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace qc::html
