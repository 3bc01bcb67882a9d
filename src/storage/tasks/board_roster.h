#pragma once

// What the board's first screen shows about the people and agents at work:
// each agent's current task and counts, the blocked tasks with their
// reason, the agent tasks nobody has started, and how far requests have
// come. Every store computes it over the whole board (SQL, a MongoDB
// query, the in-memory lists); the rules are here once.
//
// Also the change feed of the board's event stream: which human tasks the
// history says have changed since a position.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/time.h"
#include "json/json_writer.h"
#include "storage/tasks/task_records.h"

namespace qc {

struct RosterCurrentTask {
  std::string AgentTaskID;
  std::string HumanTaskID;
  std::string Status;
  std::optional<std::string> Todo;  // the first item not completed, in item order
};

struct RosterAgent {
  std::string AgentName;
  // The agent's in_progress task updated last (ties: the one stored last);
  // none when it has none in progress.
  std::optional<RosterCurrentTask> CurrentTask;
  // The time of the agent's latest change by a tool call to one of its
  // tasks (history), the creation of a task aside: that is the planner's.
  std::optional<Instant> LastAgentWrite;
  int64_t Pending = 0;
  int64_t InProgress = 0;
  int64_t Completed = 0;
  int64_t Blocked = 0;
};

struct RosterBlocked {
  std::string AgentTaskID;
  std::string HumanTaskID;
  std::string AgentName;
  std::optional<std::string> Reason;  // the task's notes, when it has any
  // The latest change of its status to blocked (history), else its update time.
  Instant Since{};
};

// A pending agent task with no change by a tool call since its creation.
struct RosterUntouched {
  std::string AgentTaskID;
  std::string HumanTaskID;
  std::string AgentName;
  Instant CreatedAt{};
};

struct RosterRequest {
  std::string HumanTaskID;
  int64_t AgentTasks = 0;
  int64_t Completed = 0;
  int64_t Blocked = 0;
};

// Agents by name (byte order); blocked tasks newest blocked first (ties by
// task id); untouched oldest first (ties by task id); requests in the order
// they were asked for.
struct BoardRoster {
  std::vector<RosterAgent> Agents;
  std::vector<RosterBlocked> Blocked;
  std::vector<RosterUntouched> Untouched;
  std::vector<RosterRequest> Requests;
};

// Puts the lists in the order above (each store gives them in any order).
void SortRoster(BoardRoster& roster);

// What the history says of each agent task, for BuildRoster.
struct RosterHistory {
  // Per agent task: the time of its latest change by a tool call, its
  // creation aside. A task absent here was never touched by a tool.
  std::map<std::string, Instant> LastToolWrite;
  // Per agent task: the latest change of its status to blocked.
  std::map<std::string, Instant> BlockedSince;
};

// The roster from the agent tasks (in stored order; their items need only
// a description and a status), the history's part and the human tasks
// named for `requests` that exist. The reference every store's roster
// is held to, and the MongoDB store's own assembly.
BoardRoster BuildRoster(const std::vector<AgentTask>& agentTasks, const RosterHistory& history,
                        const std::vector<std::string>& requestsFor, const std::set<std::string>& existingHumans);

void WriteJson(JsonWriter& w, const RosterAgent& a);
void WriteJson(JsonWriter& w, const RosterBlocked& b);
void WriteJson(JsonWriter& w, const RosterUntouched& u);
void WriteJson(JsonWriter& w, const RosterRequest& r);

// The answer of TaskStorage::HumanTasksChangedSince: the position to ask
// from next time and, when the history explains every change since the
// earlier position, the human tasks whose task or agent tasks changed (each
// once, in no particular order; may name more than changed, never fewer).
// Absent when the history cannot tell (it was cleared, the position is not
// this store's, or the store keeps no such order).
struct HistoryChanges {
  std::string Position;
  std::optional<std::vector<std::string>> HumanTaskIDs;
};

}  // namespace qc
