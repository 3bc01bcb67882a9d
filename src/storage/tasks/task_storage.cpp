/*
 * Gives TaskStorage default implementations built from its own primitive calls. Paging and
 * querying read the whole board as two lists through CutWholeBoard, with an absent list taken as
 * empty, then cut the answer from them. Prompt-notes saves and compare-and-set writes run as
 * separate read, choose, write and read-back calls. The roster is built from every agent task's
 * full history. The history-position pair returns empty results, so a caller of these defaults
 * never learns of changes.
 */
#include "storage/tasks/task_storage.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>

#include "storage/tasks/task_rules.h"

namespace qc {

Result<HumanTaskPage> CutHumanTaskPage(const std::vector<HumanTask>& humanTasks,
                                       const std::vector<AgentTask>& agentTasks, int64_t limit,
                                       const std::string& beforeID) {
  // The listings are oldest first, so the page runs backwards from `end`. That is the whole list
  // when beforeID is empty, else only the tasks stored before that one.
  size_t end = humanTasks.size();  // one past the newest task of the page
  if (!beforeID.empty()) {
    auto it = std::find_if(humanTasks.begin(), humanTasks.end(),
                           [&](const HumanTask& t) { return t.ID == beforeID; });
    // A beforeID that names no human task fails rather than giving an empty page.
    if (it == humanTasks.end()) return task_rules::HumanTaskNotFound(beforeID);
    end = static_cast<size_t>(it - humanTasks.begin());
  }
  // A limit below 1 becomes 1, and the page cannot run past the oldest task. For example, with 5
  // tasks, beforeID at index 3 and limit 2: end is 3, count is 2, the page holds indices 2 then 1,
  // and More is true because index 0 remains.
  const size_t count = std::min<size_t>(end, static_cast<size_t>(std::max<int64_t>(limit, 1)));
  HumanTaskPage page;
  std::unordered_map<std::string_view, bool> onPage;
  for (size_t i = 0; i < count; ++i) {
    page.HumanTasks.push_back(humanTasks[end - 1 - i]);
    onPage.emplace(page.HumanTasks.back().ID, true);
  }
  // Agent tasks keep their stored order and are kept only when their human task is on this page.
  for (const AgentTask& t : agentTasks) {
    if (onPage.contains(t.HumanTaskID)) page.AgentTasks.push_back(t);
  }
  page.More = end > count;
  return page;
}

namespace {

// Runs `cut` over the whole board as two lists, a store's "no tasks at all"
// taken as an empty list: every answer cut from the full lists starts here.
template <typename Cut>
auto CutWholeBoard(TaskStorage& store, Cut&& cut)
    -> decltype(cut(std::vector<HumanTask>(), std::vector<AgentTask>())) {
  // The human tasks are read first and the agent tasks second, as separate calls; either failure
  // returns its error unchanged.
  Result<std::optional<std::vector<HumanTask>>> humans = store.ListAllHumanTasks();
  if (!humans.ok()) return humans.error();
  Result<std::optional<std::vector<AgentTask>>> agents = store.ListAllAgentTasks();
  if (!agents.ok()) return agents.error();
  static const std::vector<HumanTask> kNoHumans;
  static const std::vector<AgentTask> kNoAgents;
  // An absent list, meaning an empty collection, is replaced by a static empty vector, so the cut
  // always receives plain vectors.
  return cut(*humans ? **humans : kNoHumans, *agents ? **agents : kNoAgents);
}

}  // namespace

Result<HumanTaskPage> TaskStorage::ListHumanTaskPage(int64_t limit, const std::string& beforeID) {
  return CutWholeBoard(*this, [&](const std::vector<HumanTask>& humans, const std::vector<AgentTask>& agents) {
    return CutHumanTaskPage(humans, agents, limit, beforeID);
  });
}

Result<AgentTask> TaskStorage::SavePromptNotes(const std::string& agentTaskID, const std::string& todoID,
                                               const std::string& notes,
                                               std::optional<task_rules::NotesChange>& chosen) {
  using task_rules::NotesChange;
  Result<AgentTask> before = GetAgentTask(agentTaskID);
  if (!before.ok()) {
    // Only a missing task sets chosen, to kAdd; any other read error leaves it unset, so
    // GetAgentTask's wording stands.
    if (before.error().code() == ErrorCode::kNotFound) chosen = NotesChange::kAdd;
    return before.error();
  }
  bool itemFound = false;
  chosen = task_rules::SaveChangeFor(*before, todoID, itemFound);
  if (!itemFound) return task_rules::TodoNotFound(todoID, agentTaskID);
  Status saved;
  if (todoID.empty()) {
    saved = *chosen == NotesChange::kAdd ? AddTaskPromptNotes(agentTaskID, notes)
                                         : UpdateTaskPromptNotes(agentTaskID, notes);
  } else {
    saved = *chosen == NotesChange::kAdd ? AddTodoPromptNotes(agentTaskID, todoID, notes)
                                         : UpdateTodoPromptNotes(agentTaskID, todoID, notes);
  }
  if (!saved.ok()) return saved.error();
  // A failure of the read back is the read's, not the save's.
  Result<AgentTask> after = GetAgentTask(agentTaskID);
  // Once the save has succeeded, a failed read back clears chosen, so the error is not worded as a
  // failed notes change.
  if (!after.ok()) chosen.reset();
  return after;
}

Result<BoardQueryResult> TaskStorage::QueryBoard(const BoardQuery& query) {
  if (Status s = CheckBoardQuery(query); !s.ok()) return s.error();
  return CutWholeBoard(*this, [&](const std::vector<HumanTask>& humans, const std::vector<AgentTask>& agents) {
    return CutBoardQuery(humans, agents, query);
  });
}

Result<NotesWriteOutcome> TaskStorage::ReplacePromptNotes(const std::string& agentTaskID, const NotesWrite& write,
                                                         const std::optional<Instant>& replaces,
                                                         std::optional<task_rules::NotesChange>& chosen) {
  using task_rules::NotesChange;
  Result<AgentTask> before = GetAgentTask(agentTaskID);
  if (!before.ok()) {
    // A missing task is worded by the change asked for: an add when there is text, a clear when
    // Notes is absent.
    if (before.error().code() == ErrorCode::kNotFound) chosen = write.Notes ? NotesChange::kAdd : NotesChange::kClear;
    return before.error();
  }
  bool itemFound = false;
  chosen = task_rules::SaveChangeFor(*before, write.TodoID, itemFound);
  // A clear overrides the add-or-update choice, which is still computed here for itemFound.
  if (!write.Notes) chosen = NotesChange::kClear;
  if (!itemFound) return task_rules::TodoNotFound(write.TodoID, agentTaskID);
  // Two absent versions match (no notes then, none now). For example, notes updated after the
  // caller read them carry a newer stamp than `replaces`, so nothing is written. chosen is reset
  // because no change was attempted.
  if (task_rules::NotesVersionOf(*before, write.TodoID) != replaces) {
    chosen.reset();
    return NotesWriteOutcome{false, std::move(*before)};
  }
  if (write.Notes) {
    // SavePromptNotes reads the task again and chooses again, so chosen can move between kAdd and
    // kUpdate if the task changed since `before`.
    Result<AgentTask> saved = SavePromptNotes(agentTaskID, write.TodoID, *write.Notes, chosen);
    if (!saved.ok()) return saved.error();
    return NotesWriteOutcome{true, std::move(*saved)};
  }
  Status cleared = write.TodoID.empty() ? ClearTaskPromptNotes(agentTaskID)
                                        : ClearTodoPromptNotes(agentTaskID, write.TodoID);
  if (!cleared.ok()) return cleared.error();
  Result<AgentTask> after = GetAgentTask(agentTaskID);
  if (!after.ok()) {
    chosen.reset();
    return after.error();
  }
  return NotesWriteOutcome{true, std::move(*after)};
}

Result<HumanTaskPage> TaskStorage::GetHumanTaskItem(const std::string& humanTaskID) {
  Result<HumanTask> human = GetHumanTask(humanTaskID);
  if (!human.ok()) return human.error();
  Result<std::optional<std::vector<AgentTask>>> agents = ListAllAgentTasks();
  if (!agents.ok()) return agents.error();
  HumanTaskPage item;
  item.HumanTasks.push_back(std::move(*human));
  // With no agent tasks at all, the human task still comes back with an empty AgentTasks.
  if (*agents) {
    for (AgentTask& a : **agents) {
      if (a.HumanTaskID == humanTaskID) item.AgentTasks.push_back(std::move(a));
    }
  }
  return item;
}

Result<BoardRoster> TaskStorage::ReadRoster(const std::vector<std::string>& requestsFor) {
  Result<std::optional<std::vector<HumanTask>>> humans = ListAllHumanTasks();
  if (!humans.ok()) return humans.error();
  Result<std::optional<std::vector<AgentTask>>> agents = ListAllAgentTasks();
  if (!agents.ok()) return agents.error();
  static const std::vector<AgentTask> kNoAgents;
  const std::vector<AgentTask>& all = *agents ? **agents : kNoAgents;
  // The ids of every existing human task, passed to BuildRoster beside requestsFor.
  std::set<std::string> existing;
  if (*humans) {
    for (const HumanTask& h : **humans) existing.insert(h.ID);
  }
  // Each agent task's whole history, newest first.
  RosterHistory history;
  for (const AgentTask& a : all) {
    // INT64_MAX with an empty cursor takes a task's whole history as one page. A failed read of
    // any task's history fails the whole roster.
    Result<TaskHistoryPage> page = ListTaskHistory(a.ID, INT64_MAX, "");
    if (!page.ok()) return page.error();
    for (const TaskEvent& e : page->Events) {
      // Events come newest first, so the first match per task is the latest. LastToolWrite gets
      // the latest tool event other than creation, and BlockedSince the latest change of status to
      // "blocked".
      if (e.Origin == ChangeOriginName(ChangeOrigin::kTool) && e.Kind != task_event::kCreated &&
          !history.LastToolWrite.contains(a.ID)) {
        history.LastToolWrite[a.ID] = e.At;
      }
      if (e.Kind == task_event::kStatus && e.NewValue == task_status::kBlocked && !history.BlockedSince.contains(a.ID)) {
        history.BlockedSince[a.ID] = e.At;
      }
    }
  }
  return BuildRoster(all, history, requestsFor, existing);
}

// An empty position, which HumanTasksChangedSince below ignores, always reporting no changes.
Result<std::string> TaskStorage::HistoryPosition() { return std::string(); }

Result<HistoryChanges> TaskStorage::HumanTasksChangedSince(const std::string& /*position*/) {
  return HistoryChanges{};
}

}  // namespace qc
