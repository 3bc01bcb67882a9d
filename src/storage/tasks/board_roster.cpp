/*
 * Assembles the roster in one pass over the agent tasks and the history maps, then writes its
 * parts as JSON. BuildRoster fills per-agent entries in a map keyed by name, appends blocked and
 * untouched entries as it goes, and tallies progress only for requested human tasks that exist.
 * Afterwards it emits requests in the asked order and leaves the order of every other list to
 * SortRoster.
 */
#include "storage/tasks/board_roster.h"

#include <algorithm>
#include <tuple>

namespace qc {

namespace {

// The key is always written, with null when the value is absent, so every object carries the same
// keys.
void OptionalText(JsonWriter& w, const char* key, const std::optional<std::string>& value) {
  w.Key(key);
  if (value) {
    w.String(*value);
  } else {
    w.Null();
  }
}

}  // namespace

void SortRoster(BoardRoster& roster) {
  std::sort(roster.Agents.begin(), roster.Agents.end(),
            [](const RosterAgent& a, const RosterAgent& b) { return a.AgentName < b.AgentName; });
  std::sort(roster.Blocked.begin(), roster.Blocked.end(), [](const RosterBlocked& a, const RosterBlocked& b) {
    // Since is compared with the operands swapped to put the newest first, while the id stays
    // ascending: Since 20 comes before Since 10, and equal times put the smaller id first.
    return std::tie(b.Since, a.AgentTaskID) < std::tie(a.Since, b.AgentTaskID);
  });
  std::sort(roster.Untouched.begin(), roster.Untouched.end(),
            [](const RosterUntouched& a, const RosterUntouched& b) {
              return std::tie(a.CreatedAt, a.AgentTaskID) < std::tie(b.CreatedAt, b.AgentTaskID);
            });
}

BoardRoster BuildRoster(const std::vector<AgentTask>& agentTasks, const RosterHistory& history,
                        const std::vector<std::string>& requestsFor, const std::set<std::string>& existingHumans) {
  BoardRoster roster;
  std::map<std::string, RosterAgent> byAgent;
  std::map<std::string, Instant> currentAt;
  std::map<std::string, RosterRequest> requests;
  for (const std::string& id : requestsFor) {
    // Seeded with zero counts for existing ids only; emplace keeps one entry per repeated id.
    if (existingHumans.contains(id)) requests.emplace(id, RosterRequest{id, 0, 0, 0});
  }
  for (const AgentTask& a : agentTasks) {
    // operator[] creates the entry on the agent's first task, so each agent with any task is
    // listed even with no history.
    RosterAgent& agent = byAgent[a.AgentName];
    agent.AgentName = a.AgentName;
    if (a.Status == task_status::kPending) ++agent.Pending;
    if (a.Status == task_status::kInProgress) ++agent.InProgress;
    if (a.Status == task_status::kCompleted) ++agent.Completed;
    if (a.Status == task_status::kBlocked) ++agent.Blocked;
    const auto lastWrite = history.LastToolWrite.find(a.ID);
    if (lastWrite != history.LastToolWrite.end() &&
        (!agent.LastAgentWrite || lastWrite->second > *agent.LastAgentWrite)) {
      agent.LastAgentWrite = lastWrite->second;
    }
    if (a.Status == task_status::kInProgress) {
      auto at = currentAt.find(a.AgentName);
      // currentAt keeps the chosen task's time apart, since RosterCurrentTask holds none; >= lets
      // a later stored task with the same update time win the tie.
      if (at == currentAt.end() || a.UpdatedAt >= at->second) {
        currentAt[a.AgentName] = a.UpdatedAt;
        agent.CurrentTask = RosterCurrentTask{a.ID, a.HumanTaskID, a.Status, std::nullopt};
        if (a.Todos) {
          for (const TodoItem& item : *a.Todos) {
            // The first item not completed, in item order; none when every item is completed or
            // there are no items.
            if (item.Status != task_status::kCompleted) {
              agent.CurrentTask->Todo = item.Description;
              break;
            }
          }
        }
      }
    }
    if (a.Status == task_status::kBlocked) {
      RosterBlocked b{a.ID, a.HumanTaskID, a.AgentName, std::nullopt, a.UpdatedAt};
      // Empty notes leave Reason absent, written as null rather than an empty string.
      if (!a.Notes.empty()) b.Reason = a.Notes;
      if (auto since = history.BlockedSince.find(a.ID); since != history.BlockedSince.end()) b.Since = since->second;
      roster.Blocked.push_back(std::move(b));
    }
    if (a.Status == task_status::kPending && lastWrite == history.LastToolWrite.end()) {
      roster.Untouched.push_back(RosterUntouched{a.ID, a.HumanTaskID, a.AgentName, a.CreatedAt});
    }
    if (auto r = requests.find(a.HumanTaskID); r != requests.end()) {
      ++r->second.AgentTasks;
      if (a.Status == task_status::kCompleted) ++r->second.Completed;
      if (a.Status == task_status::kBlocked) ++r->second.Blocked;
    }
  }
  for (auto& [name, agent] : byAgent) roster.Agents.push_back(std::move(agent));
  // Walks requestsFor rather than the map so requests come out in the asked order: h1, h2, h1
  // yields h1 then h2.
  for (const std::string& id : requestsFor) {
    auto r = requests.find(id);
    if (r == requests.end()) continue;
    roster.Requests.push_back(r->second);
    requests.erase(r);  // a repeated id once
  }
  SortRoster(roster);
  return roster;
}

void WriteJson(JsonWriter& w, const RosterAgent& a) {
  w.BeginObject();
  w.Key("agentName");
  w.String(a.AgentName);
  w.Key("currentTask");
  if (a.CurrentTask) {
    w.BeginObject();
    w.Key("agentTaskId");
    w.String(a.CurrentTask->AgentTaskID);
    w.Key("humanTaskId");
    w.String(a.CurrentTask->HumanTaskID);
    w.Key("status");
    w.String(a.CurrentTask->Status);
    OptionalText(w, "todo", a.CurrentTask->Todo);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("lastAgentWrite");
  if (a.LastAgentWrite) {
    w.Time(*a.LastAgentWrite);
  } else {
    w.Null();
  }
  w.Key("counts");
  w.BeginObject();
  w.Key("pending");
  w.Int(a.Pending);
  w.Key("in_progress");
  w.Int(a.InProgress);
  w.Key("completed");
  w.Int(a.Completed);
  w.Key("blocked");
  w.Int(a.Blocked);
  w.EndObject();
  w.EndObject();
}

void WriteJson(JsonWriter& w, const RosterBlocked& b) {
  w.BeginObject();
  w.Key("agentTaskId");
  w.String(b.AgentTaskID);
  w.Key("humanTaskId");
  w.String(b.HumanTaskID);
  w.Key("agentName");
  w.String(b.AgentName);
  OptionalText(w, "reason", b.Reason);
  w.Key("since");
  w.Time(b.Since);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const RosterUntouched& u) {
  w.BeginObject();
  w.Key("agentTaskId");
  w.String(u.AgentTaskID);
  w.Key("humanTaskId");
  w.String(u.HumanTaskID);
  w.Key("agentName");
  w.String(u.AgentName);
  w.Key("createdAt");
  w.Time(u.CreatedAt);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const RosterRequest& r) {
  w.BeginObject();
  w.Key("humanTaskId");
  w.String(r.HumanTaskID);
  w.Key("agentTasks");
  w.Int(r.AgentTasks);
  w.Key("completed");
  w.Int(r.Completed);
  w.Key("blocked");
  w.Int(r.Blocked);
  w.EndObject();
}

}  // namespace qc
