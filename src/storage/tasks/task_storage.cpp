#include "storage/tasks/task_storage.h"

#include <algorithm>
#include <unordered_map>

#include "storage/tasks/task_rules.h"

namespace qc {

Result<HumanTaskPage> CutHumanTaskPage(const std::vector<HumanTask>& humanTasks,
                                       const std::vector<AgentTask>& agentTasks, int64_t limit,
                                       const std::string& beforeID) {
  size_t end = humanTasks.size();  // one past the newest task of the page
  if (!beforeID.empty()) {
    auto it = std::find_if(humanTasks.begin(), humanTasks.end(),
                           [&](const HumanTask& t) { return t.ID == beforeID; });
    if (it == humanTasks.end()) return task_rules::HumanTaskNotFound(beforeID);
    end = static_cast<size_t>(it - humanTasks.begin());
  }
  const size_t count = std::min<size_t>(end, static_cast<size_t>(std::max<int64_t>(limit, 1)));
  HumanTaskPage page;
  std::unordered_map<std::string_view, bool> onPage;
  for (size_t i = 0; i < count; ++i) {
    page.HumanTasks.push_back(humanTasks[end - 1 - i]);
    onPage.emplace(page.HumanTasks.back().ID, true);
  }
  for (const AgentTask& t : agentTasks) {
    if (onPage.contains(t.HumanTaskID)) page.AgentTasks.push_back(t);
  }
  page.More = end > count;
  return page;
}

Result<HumanTaskPage> TaskStorage::ListHumanTaskPage(int64_t limit, const std::string& beforeID) {
  Result<std::optional<std::vector<HumanTask>>> humans = ListAllHumanTasks();
  if (!humans.ok()) return humans.error();
  Result<std::optional<std::vector<AgentTask>>> agents = ListAllAgentTasks();
  if (!agents.ok()) return agents.error();
  static const std::vector<HumanTask> kNoHumans;
  static const std::vector<AgentTask> kNoAgents;
  return CutHumanTaskPage(*humans ? **humans : kNoHumans, *agents ? **agents : kNoAgents, limit, beforeID);
}

Result<AgentTask> TaskStorage::SavePromptNotes(const std::string& agentTaskID, const std::string& todoID,
                                               const std::string& notes,
                                               std::optional<task_rules::NotesChange>& chosen) {
  using task_rules::NotesChange;
  Result<AgentTask> before = GetAgentTask(agentTaskID);
  if (!before.ok()) {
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
  if (!after.ok()) chosen.reset();
  return after;
}

Result<BoardQueryResult> TaskStorage::QueryBoard(const BoardQuery& query) {
  if (Status s = CheckBoardQuery(query); !s.ok()) return s.error();
  Result<std::optional<std::vector<HumanTask>>> humans = ListAllHumanTasks();
  if (!humans.ok()) return humans.error();
  Result<std::optional<std::vector<AgentTask>>> agents = ListAllAgentTasks();
  if (!agents.ok()) return agents.error();
  static const std::vector<HumanTask> kNoHumans;
  static const std::vector<AgentTask> kNoAgents;
  return CutBoardQuery(*humans ? **humans : kNoHumans, *agents ? **agents : kNoAgents, query);
}

}  // namespace qc
