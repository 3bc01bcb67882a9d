#include "board/note_markdown.h"

#include <cstdlib>
#include <memory>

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

std::string RenderPromptNotesMarkdown(std::string_view storedHtml) {
  return Render(storedHtml, CMARK_OPT_DEFAULT | CMARK_OPT_UNSAFE);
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
