#pragma once

// How the board shows notes: each text read as CommonMark and written as
// HTML by libcmark, then passed through the same sanitiser the prompt-notes
// rule uses, which is the one safety boundary whatever the renderer does.
// The records keep their texts as the tools wrote them; only answers carry
// the rendered forms.

#include <string>
#include <string_view>

#include "json/json_writer.h"
#include "storage/tasks/task_records.h"

namespace qc::board {

// A plain note (an agent's or a task's notes): CommonMark with libcmark's
// default options, which already leave raw HTML and unsafe links out.
std::string RenderNoteMarkdown(std::string_view text);

// Prompt notes, stored already cleaned to the sanitiser's HTML: the markup
// the sanitiser kept must still show, so raw HTML passes through the
// renderer and the sanitiser cleans the whole output again.
std::string RenderPromptNotesMarkdown(std::string_view storedHtml);

// The "html" object of an answer: for each task, its non-empty texts
// rendered, {"<taskId>": {"notes": "…", "promptNotes": "…",
// "todos": {"<todoId>": {"notes": "…", "promptNotes": "…"}}}}; members (and
// tasks, items) with nothing to show are left out.
void WriteRenderedNotes(JsonWriter& w, const HumanTask* human, const std::vector<const AgentTask*>& agents);

}  // namespace qc::board
