#pragma once

// What keeps one answer of the board's API small whatever the store holds:
// a byte bound per answer, records read in steps that grow only while they
// fit it, and a record too large for an answer of its own sent with its
// long texts cut (and marked so). A few readers of a board with very large
// records then hold a few answers' worth of memory, not the whole board.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <vector>

#include "json/json_writer.h"
#include "storage/knowledge/knowledge_records.h"
#include "storage/tasks/task_records.h"

namespace qc::board {

// The most one JSON answer of the board holds (as many bytes as an HTTP
// request body to /mcp may have).
inline constexpr size_t kMaxAnswerBytes = size_t{4} << 20;
// How much of each text a record too large for an answer of its own keeps.
inline constexpr size_t kCutTextBytes = size_t{64} << 10;

// `text` when it is at most `max` bytes. Otherwise its first bytes, at most
// `max` and never part of a UTF-8 sequence, then the marker
// "…[cut: <N> bytes in all]", N being the whole text's size.
std::string CutText(std::string_view text, size_t max);

// Copies of records with every text longer than `max` cut by CutText,
// texts in lists included; `*cut` is set when anything was. An entry's
// metadata, when its JSON is longer than `max`, is left out.
HumanTask CutTexts(HumanTask t, size_t max, bool* cut);
AgentTask CutTexts(AgentTask t, size_t max, bool* cut);
KnowledgeEntry CutTexts(KnowledgeEntry e, size_t max, bool* cut);

// A JSON array built from encoded values for as long as they fit in a byte
// budget (brackets and commas counted).
class BoundedList {
 public:
  explicit BoundedList(size_t budget) : budget_(budget) { text_ = "["; }

  // Appends `json` when the array, closed, stays within the budget; false,
  // appending nothing, when it would not.
  bool TryAdd(std::string_view json);

  size_t count() const { return count_; }
  // The bytes the array takes so far, its closing bracket included.
  size_t size() const { return text_.size() + 1; }
  // The array's text, closed.
  std::string Take();

 private:
  size_t budget_;
  std::string text_;
  size_t count_ = 0;
};

// The agent tasks of `h` on `page`, in the page's order: what one item of
// a page of requests shows under its human task.
std::vector<const AgentTask*> AgentTasksOf(const HumanTask& h, const HumanTaskPage& page);

// One item of a page of requests, whole, with its notes rendered
// (note_markdown.h): {"humanTask":…,"agentTasks":[…],"html":{…}}.
std::string PageItemJson(const HumanTask& h, const std::vector<const AgentTask*>& agents);

// An item too large for an answer of its own, made to fit `budget`: its
// texts cut to `cutTextBytes`, then its agent tasks while they fit; marked
// "cut", with "agentTasksLeftOut" when any had to go. It carries no "html"
// (the page shows such an item's texts as they are).
std::string CutPageItemJson(const HumanTask& h, const std::vector<const AgentTask*>& agents, size_t budget,
                            size_t cutTextBytes);

// The members that end a page: "more", and "next" naming `last` (the last
// record shown) when there is more, else null.
void WritePageEnd(JsonWriter& w, bool more, const std::string& last);

// How many records to ask the store for next, when `left` more are wanted,
// the previous step asked for `previous`, the answer has `room` bytes left
// and the largest record so far took `largest`. At least one; at most
// eight times the step before, and no more than the room seems to hold
// (plus one, which tells whether the page ends there).
int64_t NextReadSize(int64_t previous, int64_t left, size_t room, size_t largest);

}  // namespace qc::board
