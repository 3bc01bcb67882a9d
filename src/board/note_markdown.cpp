#include "board/note_markdown.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include <cmark.h>

#include "storage/validation/html_sanitizer.h"

namespace qc::board {

namespace {

std::string Render(std::string_view text, int options) {
  std::unique_ptr<char, decltype(&std::free)> html(cmark_markdown_to_html(text.data(), text.size(), options),
                                                   &std::free);
  if (!html) return SanitizeHtml("");  // libcmark found no memory: show nothing rather than the raw text
  return SanitizeHtml(html.get());
}

// Writes `"key": "<rendered>"` for a non-empty text.
template <typename RenderFn>
void Member(JsonWriter& w, const char* key, const std::string& text, RenderFn render) {
  if (text.empty()) return;
  w.Key(key);
  w.String(render(text));
}

}  // namespace

std::string RenderNoteMarkdown(std::string_view text) { return Render(text, CMARK_OPT_DEFAULT); }

namespace {

// The characters the sanitiser writes as references in stored text, back as
// themselves: inside code the renderer takes a reference literally and
// would show "&lt;" where the note said "<".
std::string UnescapeSanitized(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kReferences[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#39;", '\''}, {"&#34;", '"'}};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [reference, c] : kReferences) {
        if (text.substr(i, reference.size()) == reference) {
          out += c;
          i += reference.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace

std::string RenderPromptNotesMarkdown(std::string_view storedHtml) {
  constexpr int kOptions = CMARK_OPT_DEFAULT | CMARK_OPT_UNSAFE;
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> doc(
      cmark_parse_document(storedHtml.data(), storedHtml.size(), kOptions), &cmark_node_free);
  if (!doc) return SanitizeHtml("");
  // Text nodes already read references as characters; code keeps them as
  // written, so its literal is given its characters back (the renderer
  // escapes them again on output).
  std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> iter(cmark_iter_new(doc.get()), &cmark_iter_free);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    const cmark_node_type type = cmark_node_get_type(node);
    if (ev != CMARK_EVENT_ENTER || (type != CMARK_NODE_CODE && type != CMARK_NODE_CODE_BLOCK)) continue;
    const char* literal = cmark_node_get_literal(node);
    if (literal == nullptr) continue;
    const std::string plain = UnescapeSanitized(literal);
    cmark_node_set_literal(node, plain.c_str());
  }
  std::unique_ptr<char, decltype(&std::free)> html(cmark_render_html(doc.get(), kOptions), &std::free);
  if (!html) return SanitizeHtml("");
  return SanitizeHtml(html.get());
}

void WriteRenderedNotes(JsonWriter& w, const HumanTask* human, const std::vector<const AgentTask*>& agents) {
  w.BeginObject();
  if (human != nullptr && !human->Notes.empty()) {
    w.Key(human->ID);
    w.BeginObject();
    Member(w, "notes", human->Notes, RenderNoteMarkdown);
    w.EndObject();
  }
  for (const AgentTask* a : agents) {
    bool anyTodo = false;
    if (a->Todos) {
      for (const TodoItem& item : *a->Todos) anyTodo = anyTodo || !item.Notes.empty() || !item.HumanPromptNotes.empty();
    }
    if (a->Notes.empty() && a->HumanPromptNotes.empty() && !anyTodo) continue;
    w.Key(a->ID);
    w.BeginObject();
    Member(w, "notes", a->Notes, RenderNoteMarkdown);
    Member(w, "promptNotes", a->HumanPromptNotes, RenderPromptNotesMarkdown);
    if (anyTodo) {
      w.Key("todos");
      w.BeginObject();
      for (const TodoItem& item : *a->Todos) {
        if (item.Notes.empty() && item.HumanPromptNotes.empty()) continue;
        w.Key(item.ID);
        w.BeginObject();
        Member(w, "notes", item.Notes, RenderNoteMarkdown);
        Member(w, "promptNotes", item.HumanPromptNotes, RenderPromptNotesMarkdown);
        w.EndObject();
      }
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace qc::board
