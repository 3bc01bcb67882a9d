#include "storage/tasks/board_roster.h"

#include <algorithm>
#include <tuple>

namespace qc {

namespace {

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
    return std::tie(b.Since, a.AgentTaskID) < std::tie(a.Since, b.AgentTaskID);
  });
  std::sort(roster.Untouched.begin(), roster.Untouched.end(),
            [](const RosterUntouched& a, const RosterUntouched& b) {
              return std::tie(a.CreatedAt, a.AgentTaskID) < std::tie(b.CreatedAt, b.AgentTaskID);
            });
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
