#pragma once

// The board as people search it: which tasks match an agent, a status and a
// text, one page of them, and the totals over the whole board. Every store
// answers it itself (SQL, a MongoDB query, the in-memory lists); the rules
// of what matches are here once, and so is the reference answer
// (CutBoardQuery) that the store suite holds every store to.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "json/json_writer.h"
#include "storage/tasks/task_records.h"

namespace qc {

// The longest search text a query takes: the text becomes a LIKE pattern
// or a regular expression, and nobody searches a board for a page of text.
inline constexpr size_t kMaxBoardQueryTextBytes = 1024;

// What to find. Empty filters match everything.
//
// - Agent: the agent task's AgentName, exactly.
// - Status: the agent task's Status, exactly.
// - Text: a substring, ASCII letters compared without case (every other
//   character exactly, on every backend), of any of: the human task's
//   Prompt; the agent task's AgentName, Role, ContextSummary, Notes and
//   HumanPromptNotes; a TODO item's Description, Notes and
//   HumanPromptNotes.
//
// An agent task matches when it passes the agent and status filters and the
// text is in its own texts or in its human task's prompt (so a request found
// by its prompt shows all its work). A human task matches when one of its
// agent tasks matches, or, with neither an agent nor a status filter, when
// the text is in its prompt (a request with no agent task yet is found too).
struct BoardQuery {
  std::string Agent;
  std::string Status;
  std::string Text;
  int64_t Limit = 20;     // human tasks per page, at least 1
  std::string BeforeID;   // the page starts below this human task; empty: the newest
};

struct BoardCount {
  std::string Name;  // a status or an agent name
  int64_t AgentTasks = 0;
};

// Counts over the whole board, not only the page.
struct BoardTotals {
  int64_t HumanTasks = 0;  // matching human tasks
  int64_t AgentTasks = 0;  // matching agent tasks
  // Agent tasks per status, as the status filter would find them: every
  // filter applies but the status one. By status, in byte order.
  std::vector<BoardCount> Statuses;
  // Agent tasks per agent, every filter applied but the agent one. By name,
  // in byte order.
  std::vector<BoardCount> Agents;
};

// One page of matching human tasks, newest first, with their matching agent
// tasks (in stored order) and the totals. Page.More says whether older
// matching human tasks follow; the next page starts below the last one.
struct BoardQueryResult {
  HumanTaskPage Page;
  BoardTotals Totals;
};

// The query's own faults, before any store reads: a text too long, with a
// NUL or not UTF-8, or a limit below 1. kInvalidArgument.
Status CheckBoardQuery(const BoardQuery& query);

// Whether `text` holds `needle`, ASCII letters without case.
bool ContainsIgnoringAsciiCase(std::string_view text, std::string_view needle);

// The whole answer computed from whole lists (oldest first, as the listing
// calls give them): the default of TaskStorage::QueryBoard, the in-memory
// store's answer, and the reference the suite compares every store with.
// "human task with ID %s not found" when BeforeID names no human task.
Result<BoardQueryResult> CutBoardQuery(const std::vector<HumanTask>& humanTasks,
                                       const std::vector<AgentTask>& agentTasks, const BoardQuery& query);

// The text as a LIKE pattern that finds it anywhere, '\' escaping the
// pattern's own characters ('%', '_', '\'): for "... LIKE ? ESCAPE '\'".
std::string LikePatternFor(std::string_view text);

// The text as a regular expression (PCRE and Java alike) that finds it
// anywhere: ASCII letters as a class of both cases ("[aA]"), every other
// ASCII character but a digit escaped, other bytes as they are.
std::string RegexFor(std::string_view text);

void WriteJson(JsonWriter& w, const BoardTotals& totals);
// One count: its name under `nameKey` ("status" or "agentName"), then its
// agent tasks. The board's bounded totals write each count with this too.
void WriteJson(JsonWriter& w, const BoardCount& count, const char* nameKey);

}  // namespace qc
