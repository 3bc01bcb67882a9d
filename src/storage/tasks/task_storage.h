#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/tasks/task_records.h"
#include "storage/tasks/task_rules.h"

namespace qc {

// One page of the board as people read it: human tasks newest first, and
// the agent tasks under them in stored order.
struct HumanTaskPage {
  std::vector<HumanTask> HumanTasks;
  std::vector<AgentTask> AgentTasks;
  bool More = false;  // older human tasks follow the last one
};

// The task board. Implementations are safe for concurrent use from many
// threads without external locking. Every call goes to the database; nothing
// is cached. Failures carry the exact messages callers show to clients
// ("human task with ID %s not found", "failed to insert human task: <cause>"),
// worded by task_rules.h; the stores also build new tasks and decide the
// automatic completion there.
//
// What a call that runs beside others, or fails halfway, can leave behind is
// said at each method. The embedded store (SQLite) runs every write call as
// one transaction, so each is all or nothing and calls never interleave. The
// MongoDB store writes one document at a time; where that is weaker, the
// method says so. A single-document write is atomic on both.
class TaskStorage {
 public:
  virtual ~TaskStorage() = default;

  // One write to the agent task (MongoDB: one find-and-modify). The TODO
  // forms check the item and change it together on SQLite; MongoDB writes
  // the item under a filter that names it, then looks the task up only to
  // tell a missing task from a missing item.
  virtual Status AddTaskPromptNotes(const std::string& agentTaskID, const std::string& notes) = 0;
  virtual Status AddTodoPromptNotes(const std::string& agentTaskID, const std::string& todoID,
                                    const std::string& notes) = 0;
  // All or nothing on SQLite. MongoDB deletes the human tasks, then the
  // agent tasks: in one transaction where the deployment runs them (a
  // replica set, mongos, a load balancer); on a standalone server as two
  // requests, so when the second fails the human tasks stay deleted and the
  // agent tasks stay, and a task created between the two can survive.
  virtual Result<ClearResult> ClearAllTasks() = 0;
  // As AddTaskPromptNotes / AddTodoPromptNotes.
  virtual Status ClearTaskPromptNotes(const std::string& agentTaskID) = 0;
  virtual Status ClearTodoPromptNotes(const std::string& agentTaskID, const std::string& todoID) = 0;
  // SQLite checks the human task and inserts in one transaction. MongoDB
  // looks the human task up, inserts, and looks again: when a clear removed
  // the human task meanwhile, the new task is deleted again and the call
  // fails with "human task with ID %s not found". Until then a listing may
  // see it; if that second look or the deletion fails, the task stays
  // without its human task.
  virtual Result<AgentTask> CreateAgentTask(const NewAgentTask& input) = 0;
  // One insertion on both.
  virtual Result<HumanTask> CreateHumanTask(const std::string& prompt) = 0;
  // The task and its items as one snapshot on both (MongoDB: one document).
  virtual Result<AgentTask> GetAgentTask(const std::string& taskID) = 0;
  virtual Result<HumanTask> GetHumanTask(const std::string& taskID) = 0;
  // Absent list when the collection is empty; an error when the read fails.
  // One snapshot on SQLite; MongoDB reads documents as the server returns
  // them, not as one snapshot.
  virtual Result<std::optional<std::vector<AgentTask>>> ListAllAgentTasks() = 0;
  virtual Result<std::optional<std::vector<HumanTask>>> ListAllHumanTasks() = 0;
  // Saves notes on the agent task, or on its TODO item `todoID` when that is
  // not empty, as the board does: an add (both times stamped) where there
  // are no notes yet, else an update; gives the task as it stands after.
  // `chosen` is set once the store has chosen between the two, so that a
  // failure can be worded by the change it attempted: an add when the task
  // or the item is missing, unset when the first look itself failed (whose
  // error comes as GetAgentTask words it). SQLite looks, writes and reads
  // back in one transaction. This default (MongoDB's) makes the three calls
  // one after the other, so a change between them can make the choice stale.
  virtual Result<AgentTask> SavePromptNotes(const std::string& agentTaskID, const std::string& todoID,
                                            const std::string& notes,
                                            std::optional<task_rules::NotesChange>& chosen);
  // As AddTaskPromptNotes.
  virtual Status UpdateTaskPromptNotes(const std::string& agentTaskID, const std::string& notes) = 0;
  // One write on both: to the human task of that id, else to the agent task.
  virtual Status UpdateTaskStatus(const std::string& taskID, const TaskStatus& status,
                                  const std::string& notes) = 0;
  // As AddTodoPromptNotes.
  virtual Status UpdateTodoPromptNotes(const std::string& agentTaskID, const std::string& todoID,
                                       const std::string& notes) = 0;
  // SQLite finds the item, changes it and completes the task (when this
  // completes its last open item) in one transaction: a task completes
  // exactly once. MongoDB writes the item, then re-reads the task to
  // complete it: concurrent completions of its last open items may complete
  // the task more than once (the same status and notes, written again), and
  // a failure after the item's write leaves the item changed and the task
  // open.
  virtual Status UpdateTodoStatus(const std::string& agentTaskID, const std::string& todoID,
                                  const TodoStatus& status, const std::string& notes) = 0;

  // At most `limit` (at least 1) human tasks, newest first, that were
  // stored before the one whose ID is `beforeID` (from the newest when
  // empty), with their agent tasks; "human task with ID %s not found" when
  // `beforeID` names none. This default reads the whole board; the stores
  // override it with reads of one page.
  virtual Result<HumanTaskPage> ListHumanTaskPage(int64_t limit, const std::string& beforeID);
};

// Cuts a page out of whole lists (oldest first, as the listing calls give
// them): the default above, and the reference a store's own page must match.
Result<HumanTaskPage> CutHumanTaskPage(const std::vector<HumanTask>& humanTasks,
                                       const std::vector<AgentTask>& agentTasks, int64_t limit,
                                       const std::string& beforeID);

}  // namespace qc
