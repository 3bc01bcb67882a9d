/*
 * Answers the board query from whole in-memory lists and holds the helpers the stores share: query
 * checks, the ASCII-case substring test, the LIKE and regex forms of the text, and the JSON
 * writers for counts. CutBoardQuery checks the query, collects the human tasks whose prompt holds
 * the text, and walks the agent tasks once to build both count maps and the matches. It then
 * counts matching human tasks over the whole list, fills a page backward from BeforeID, and keeps
 * the matches whose human task is on the page.
 */
#include "storage/tasks/board_query.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "common/utf8.h"
#include "storage/tasks/task_rules.h"

namespace qc {

namespace {

// Only A to Z change, so every byte of a multibyte UTF-8 character (all at or above 0x80) compares
// exactly.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool AgentTextMatches(const AgentTask& a, std::string_view text) {
  if (text.empty()) return true;
  for (const std::string* s : {&a.AgentName, &a.Role, &a.ContextSummary, &a.Notes, &a.HumanPromptNotes}) {
    if (ContainsIgnoringAsciiCase(*s, text)) return true;
  }
  if (a.Todos) {
    for (const TodoItem& t : *a.Todos) {
      for (const std::string* s : {&t.Description, &t.Notes, &t.HumanPromptNotes}) {
        if (ContainsIgnoringAsciiCase(*s, text)) return true;
      }
    }
  }
  return false;
}

// std::map walks its keys in byte order, which gives BoardTotals its sorted lists.
std::vector<BoardCount> Counts(const std::map<std::string, int64_t>& byName) {
  std::vector<BoardCount> out;
  out.reserve(byName.size());
  for (const auto& [name, n] : byName) out.push_back({name, n});
  return out;
}

void WriteCounts(JsonWriter& w, const std::vector<BoardCount>& counts, const char* nameKey) {
  w.BeginArray();
  for (const BoardCount& c : counts) WriteJson(w, c, nameKey);
  w.EndArray();
}

}  // namespace

void WriteJson(JsonWriter& w, const BoardCount& count, const char* nameKey) {
  w.BeginObject();
  w.Key(nameKey);
  w.String(count.Name);
  w.Key("agentTasks");
  w.Int(count.AgentTasks);
  w.EndObject();
}

Status CheckBoardQuery(const BoardQuery& query) {
  if (query.Limit < 1) return Error(ErrorCode::kInvalidArgument, "limit must be at least 1");
  if (query.Text.size() > kMaxBoardQueryTextBytes) {
    return Error(ErrorCode::kInvalidArgument,
                 "search text must be at most " + std::to_string(kMaxBoardQueryTextBytes) + " bytes");
  }
  if (query.Text.find('\0') != std::string::npos) {
    return Error(ErrorCode::kInvalidArgument, "search text must not contain NUL characters");
  }
  for (const std::string* s : {&query.Text, &query.Agent, &query.Status}) {
    if (!utf8::IsValid(*s)) return Error(ErrorCode::kInvalidArgument, "search filters must be valid UTF-8");
  }
  return Status::Ok();
}

// A plain scan from each start position: "Cache" in "my cache" matches at position 3, where all
// five letters agree after lowering.
bool ContainsIgnoringAsciiCase(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > text.size()) return false;
  for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && AsciiLower(text[i + k]) == AsciiLower(needle[k])) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

Result<BoardQueryResult> CutBoardQuery(const std::vector<HumanTask>& humanTasks,
                                       const std::vector<AgentTask>& agentTasks, const BoardQuery& query) {
  if (Status s = CheckBoardQuery(query); !s.ok()) return s.error();
  const std::string_view text = query.Text;
  std::unordered_set<std::string_view> promptHits;
  for (const HumanTask& h : humanTasks) {
    if (ContainsIgnoringAsciiCase(h.Prompt, text)) promptHits.insert(h.ID);
  }
  BoardQueryResult result;
  std::map<std::string, int64_t> statuses;
  std::map<std::string, int64_t> agents;
  std::unordered_set<std::string_view> humansWithMatches;
  std::vector<const AgentTask*> matched;
  for (const AgentTask& a : agentTasks) {
    if (!promptHits.contains(a.HumanTaskID) && !AgentTextMatches(a, text)) continue;
    const bool agentOk = query.Agent.empty() || a.AgentName == query.Agent;
    const bool statusOk = query.Status.empty() || a.Status == query.Status;
    if (agentOk) ++statuses[a.Status];
    if (statusOk) ++agents[a.AgentName];
    if (agentOk && statusOk) {
      matched.push_back(&a);
      humansWithMatches.insert(a.HumanTaskID);
    }
  }
  result.Totals.AgentTasks = static_cast<int64_t>(matched.size());
  result.Totals.Statuses = Counts(statuses);
  result.Totals.Agents = Counts(agents);

  // Only without agent and status filters does a prompt hit alone make a human task match, so a
  // request with no agent task yet is found.
  const bool byPromptToo = query.Agent.empty() && query.Status.empty();
  auto matches = [&](const HumanTask& h) {
    return (byPromptToo && promptHits.contains(h.ID)) || humansWithMatches.contains(h.ID);
  };
  // The page covers indices below end, so BeforeID itself is left out; a BeforeID that names no
  // human task fails the whole query.
  size_t end = humanTasks.size();
  if (!query.BeforeID.empty()) {
    auto it = std::find_if(humanTasks.begin(), humanTasks.end(),
                           [&](const HumanTask& h) { return h.ID == query.BeforeID; });
    if (it == humanTasks.end()) return task_rules::HumanTaskNotFound(query.BeforeID);
    end = static_cast<size_t>(it - humanTasks.begin());
  }
  // The total ignores BeforeID: it counts every matching human task on the board.
  for (size_t i = 0; i < humanTasks.size(); ++i) {
    if (!matches(humanTasks[i])) continue;
    ++result.Totals.HumanTasks;
  }
  std::unordered_set<std::string_view> onPage;
  // Walks backward because the lists are oldest first; the post-decrement test also stops cleanly
  // when end is 0.
  for (size_t i = end; i-- > 0;) {
    if (!matches(humanTasks[i])) continue;
    // More is set only when a further match exists: with Limit 2 and three matches below end, two
    // are pushed and the third sets More.
    if (static_cast<int64_t>(result.Page.HumanTasks.size()) == query.Limit) {
      result.Page.More = true;
      break;
    }
    result.Page.HumanTasks.push_back(humanTasks[i]);
    onPage.insert(humanTasks[i].ID);
  }
  for (const AgentTask* a : matched) {
    if (onPage.contains(a->HumanTaskID)) result.Page.AgentTasks.push_back(*a);
  }
  return result;
}

// The text 50%_a becomes %50\%\_a%, so a '%' or '_' in the text matches only itself.
std::string LikePatternFor(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

std::string RegexFor(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Setting and clearing bit 0x20 gives both cases, so 'Q' becomes [qQ] and '.' becomes \. ;
    // digits stay bare because a backslash before one is a backreference in PCRE, and bytes at or
    // above 0x80 pass through unchanged.
    if (IsAsciiLetter(c)) {
      out += '[';
      out += static_cast<char>(c | 0x20);
      out += static_cast<char>(c & ~0x20);
      out += ']';
    } else if (u < 0x80 && !(c >= '0' && c <= '9')) {
      // A backslash before a character that is neither a letter nor a
      // digit stands for the character itself in both dialects.
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

void WriteJson(JsonWriter& w, const BoardTotals& totals) {
  w.BeginObject();
  w.Key("humanTasks");
  w.Int(totals.HumanTasks);
  w.Key("agentTasks");
  w.Int(totals.AgentTasks);
  w.Key("statuses");
  WriteCounts(w, totals.Statuses, "status");
  w.Key("agents");
  WriteCounts(w, totals.Agents, "agentName");
  w.EndObject();
}

}  // namespace qc
