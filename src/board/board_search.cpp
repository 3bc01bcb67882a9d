/*
 * Builds board search, task history and roster answers as JSON that stays within a byte limit.
 * Each answer sets aside kEnvelopeBytes and splits the rest among its lists, with BoundedList
 * deciding what fits. Pages end through WritePageEnd, which takes a more flag and the id of the
 * last record written; the next page starts from that id.
 */
#include "board/board_search.h"

#include <cstdint>

#include "board/bounded_answer.h"
#include "json/json_writer.h"

namespace qc::board {

namespace {

// Room kept for the members around the lists and a task id as the cursor.
constexpr size_t kEnvelopeBytes = 512;
// The most blocked and untouched tasks a roster names: the page refetches
// the roster on every change, and a first screen shows a handful; the
// rest are counted.
constexpr size_t kRosterListMax = 25;

template <typename T, typename WriteOne>
void WriteBoundedList(JsonWriter& w, const char* key, const std::vector<T>& values, size_t budget,
                      WriteOne writeOne, size_t maxCount = SIZE_MAX) {
  BoundedList list(budget);
  int64_t leftOut = 0;
  for (const T& v : values) {
    // Once an item is refused or maxCount is reached, later items are only counted. The kept list
    // is therefore a prefix of `values`, and a smaller later item never slips in. The count is
    // written as "<key>LeftOut", for example "statusesLeftOut".
    if (leftOut > 0 || list.count() >= maxCount) {
      ++leftOut;
      continue;
    }
    JsonWriter one;
    writeOne(one, v);
    if (!list.TryAdd(one.str())) ++leftOut;
  }
  w.Key(key);
  w.Raw(list.Take());
  if (leftOut > 0) {
    w.Key(std::string(key) + "LeftOut");
    w.Int(leftOut);
  }
}

}  // namespace

std::optional<std::string> BoardSearchJson(const BoardQueryResult& result,
                                           const std::vector<AgentLastChange>& lastToolChanges,
                                           size_t maxAnswerBytes, size_t cutTextBytes) {
  const size_t budget = maxAnswerBytes > kEnvelopeBytes ? maxAnswerBytes - kEnvelopeBytes : 0;
  // Each of the three small lists gets an eighth of the budget. For example, maxAnswerBytes 65536
  // gives a budget of 65024, so each list gets 8128 bytes.
  const size_t listShare = budget / 8;

  JsonWriter totals;
  totals.BeginObject();
  totals.Key("humanTasks");
  totals.Int(result.Totals.HumanTasks);
  totals.Key("agentTasks");
  totals.Int(result.Totals.AgentTasks);
  WriteBoundedList(totals, "statuses", result.Totals.Statuses, listShare,
                   [](JsonWriter& w, const BoardCount& c) { WriteJson(w, c, "status"); });
  WriteBoundedList(totals, "agents", result.Totals.Agents, listShare,
                   [](JsonWriter& w, const BoardCount& c) { WriteJson(w, c, "agentName"); });
  totals.EndObject();
  // The last changes as members of an object of their own, moved over below.
  JsonWriter changes;
  changes.BeginObject();
  WriteBoundedList(changes, "lastToolChanges", lastToolChanges, listShare,
                   [](JsonWriter& w, const AgentLastChange& c) { WriteJson(w, c); });
  changes.EndObject();
  const std::string totalsJson = totals.Take();
  const std::string changesJson = changes.Take();
  // Totals and changes are written first so the items get only what they leave. The 32 bytes cover
  // the keys and separators around them.
  const size_t tailSize = totalsJson.size() + changesJson.size() + 32;

  const size_t itemBudget = budget > tailSize ? budget - tailSize : 0;
  BoundedList items(itemBudget);
  std::string last;
  bool more = result.Page.More;
  for (const HumanTask& h : result.Page.HumanTasks) {
    const std::vector<const AgentTask*> agents = AgentTasksOf(h, result.Page);
    if (!items.TryAdd(PageItemJson(h, agents))) {
      // A record that doesn't fit after others ends the page with more set. `last` still names the
      // record before it, so the next page starts there.
      if (items.count() > 0) {
        more = true;
        break;
      }
      // When the first record is too large on its own, a version with cut texts is tried; if that
      // also fails, the result is nullopt.
      if (!items.TryAdd(CutPageItemJson(h, agents, itemBudget, cutTextBytes))) return std::nullopt;
    }
    last = h.ID;
  }
  JsonWriter w;
  w.BeginObject();
  w.Key("items");
  w.Raw(items.Take());
  WritePageEnd(w, more, last);
  w.Key("totals");
  w.Raw(totalsJson);
  // The members of `changes`, without its braces.
  std::string out = w.Take();
  out += ',';
  // `w` is still open at this point. The members of changes are spliced in without their braces,
  // so {"lastToolChanges":[]} gives "lastToolChanges":[]. The added '}' then closes the whole
  // object.
  out.append(changesJson, 1, changesJson.size() - 2);
  out += '}';
  return out;
}

std::string TaskHistoryJson(const TaskHistoryPage& page, size_t maxAnswerBytes) {
  const size_t budget = maxAnswerBytes > kEnvelopeBytes ? maxAnswerBytes - kEnvelopeBytes : 0;
  BoundedList events(budget);
  std::string last;
  bool more = page.More;
  for (const TaskEvent& e : page.Events) {
    JsonWriter one;
    WriteJson(one, e);
    // There is no cut version here: an event that doesn't fit ends the list with more set, even
    // when it is the first event.
    if (!events.TryAdd(one.str())) {
      more = true;
      break;
    }
    last = e.ID;
  }
  JsonWriter w;
  w.BeginObject();
  w.Key("events");
  w.Raw(events.Take());
  WritePageEnd(w, more, last);
  w.EndObject();
  return w.Take();
}

std::string RosterJson(const BoardRoster& roster, size_t maxAnswerBytes, size_t cutTextBytes) {
  const size_t budget = maxAnswerBytes > kEnvelopeBytes ? maxAnswerBytes - kEnvelopeBytes : 0;
  // Four lists get a quarter of the budget each.
  const size_t share = budget / 4;
  auto plain = [](JsonWriter& w, const auto& v) { WriteJson(w, v); };
  JsonWriter w;
  w.BeginObject();
  WriteBoundedList(w, "agents", roster.Agents, share, plain);
  WriteBoundedList(
      w, "blocked", roster.Blocked, share,
      [cutTextBytes](JsonWriter& one, const RosterBlocked& b) {
        // When the reason is absent or short enough, the record is written as it is. Otherwise a
        // copy gets the cut reason, so the roster itself is left unchanged.
        if (!b.Reason || b.Reason->size() <= cutTextBytes) return WriteJson(one, b);
        RosterBlocked cut = b;
        cut.Reason = CutText(*b.Reason, cutTextBytes);
        WriteJson(one, cut);
      },
      kRosterListMax);
  WriteBoundedList(w, "untouched", roster.Untouched, share, plain, kRosterListMax);
  WriteBoundedList(w, "requests", roster.Requests, share, plain);
  w.EndObject();
  return w.Take();
}

}  // namespace qc::board
