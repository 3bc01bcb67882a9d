/*
 * Trims record texts that are too long and builds page items and JSON lists that stay within a
 * byte budget, for the board's bounded answers. CutText trims at a UTF-8 boundary and appends a
 * size marker. The CutTexts overloads apply it field by field to copies and raise one shared flag.
 * BoundedList grows a JSON array only while it fits, and CutPageItemJson uses it to shrink an item
 * too large to send whole. NextReadSize sizes the next store read from the room left.
 */
#include "board/bounded_answer.h"

#include <algorithm>
#include <utility>

#include "board/note_markdown.h"

namespace qc::board {

namespace {

void Cut(std::string& text, size_t max, bool* cut) {
  if (text.size() <= max) return;
  text = CutText(text, max);
  *cut = true;
}

}  // namespace

std::string CutText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t end = max;
  // Back to the start of a UTF-8 sequence: continuation bytes are 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) --end;
  std::string out(text.substr(0, end));
  out += "\u2026[cut: " + std::to_string(text.size()) + " bytes in all]";
  return out;
}

HumanTask CutTexts(HumanTask t, size_t max, bool* cut) {
  Cut(t.Prompt, max, cut);
  Cut(t.Notes, max, cut);
  return t;
}

AgentTask CutTexts(AgentTask t, size_t max, bool* cut) {
  for (std::string* s : {&t.AgentName, &t.Role, &t.Notes, &t.ContextSummary, &t.PriorWorkSummary}) {
    Cut(*s, max, cut);
  }
  for (std::string& s : t.FilesModified) Cut(s, max, cut);
  for (std::string& s : t.QdrantCollections) Cut(s, max, cut);
  // Prompt notes are bounded when written, far below any cut, and are
  // markup: cutting them could only break it.
  if (t.Todos) {
    for (TodoItem& item : *t.Todos) {
      for (std::string* s : {&item.Description, &item.Notes, &item.FilePath, &item.FunctionName, &item.ContextHint}) {
        Cut(*s, max, cut);
      }
    }
  }
  return t;
}

KnowledgeEntry CutTexts(KnowledgeEntry e, size_t max, bool* cut) {
  Cut(e.Text, max, cut);
  Cut(e.Collection, max, cut);
  if (e.Metadata) {
    JsonWriter w;
    w.Value(*e.Metadata);
    if (w.str().size() > max) {
      e.Metadata.reset();
      *cut = true;
    }
  }
  return e;
}

bool BoundedList::TryAdd(std::string_view json) {
  // Only the second and later values need a comma, and size() already counts the closing bracket.
  // Holding "[1" (size 3) under budget 10, adding "22" needs 3+1+2=6 bytes, so it fits.
  const size_t comma = count_ > 0 ? 1 : 0;
  if (size() + comma + json.size() > budget_) return false;
  if (comma) text_ += ',';
  text_ += json;
  ++count_;
  return true;
}

std::string BoundedList::Take() {
  text_ += ']';
  return std::move(text_);
}

int64_t NextReadSize(int64_t previous, int64_t left, size_t room, size_t largest) {
  // Each step grows at most eightfold and never past what is left. Previous 4 with left 100 gives
  // 32, and a previous of 0 is read as 1.
  int64_t next = std::min(left, std::max<int64_t>(previous, 1) * 8);
  if (largest > 0) {
    // With room 1000 and largest 300, fit is 4: the three records that seem to fit plus one that
    // shows whether the page goes on.
    const size_t fit = room / largest + 1;
    if (fit < static_cast<size_t>(next)) next = static_cast<int64_t>(fit);
  }
  return std::max<int64_t>(next, 1);
}

std::vector<const AgentTask*> AgentTasksOf(const HumanTask& h, const HumanTaskPage& page) {
  std::vector<const AgentTask*> agents;
  for (const AgentTask& a : page.AgentTasks) {
    if (a.HumanTaskID == h.ID) agents.push_back(&a);
  }
  return agents;
}

std::string PageItemJson(const HumanTask& h, const std::vector<const AgentTask*>& agents) {
  JsonWriter w;
  w.BeginObject();
  w.Key("humanTask");
  WriteJson(w, h);
  w.Key("agentTasks");
  w.BeginArray();
  for (const AgentTask* a : agents) WriteJson(w, *a);
  w.EndArray();
  w.Key("html");
  WriteRenderedNotes(w, &h, agents);
  w.EndObject();
  return w.Take();
}

std::string CutPageItemJson(const HumanTask& h, const std::vector<const AgentTask*>& agents, size_t budget,
                            size_t cutTextBytes) {
  bool cut = false;
  JsonWriter w;
  w.BeginObject();
  w.Key("humanTask");
  WriteJson(w, CutTexts(h, cutTextBytes, &cut));
  w.Key("agentTasks");
  // A budget below what is already written leaves the agent task list empty rather than wrapping
  // around.
  const size_t used = w.str().size() + 64;  // the members still to come
  BoundedList list(budget > used ? budget - used : 0);
  int64_t leftOut = 0;
  for (const AgentTask* a : agents) {
    JsonWriter one;
    WriteJson(one, CutTexts(*a, cutTextBytes, &cut));
    // Once one task is left out, every later task is left out too, even a smaller one, so the list
    // shown stays a prefix of the page order.
    if (leftOut > 0 || !list.TryAdd(one.str())) ++leftOut;
  }
  w.Raw(list.Take());
  w.Key("cut");
  w.Bool(true);
  if (leftOut > 0) {
    w.Key("agentTasksLeftOut");
    w.Int(leftOut);
  }
  w.EndObject();
  return w.Take();
}

void WritePageEnd(JsonWriter& w, bool more, const std::string& last) {
  w.Key("more");
  w.Bool(more);
  w.Key("next");
  // An empty `last` also writes null, even when `more` is true.
  if (more && !last.empty()) {
    w.String(last);
  } else {
    w.Null();
  }
}

}  // namespace qc::board
