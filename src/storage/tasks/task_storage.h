#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/tasks/board_query.h"
#include "storage/tasks/board_roster.h"
#include "storage/tasks/task_history.h"
#include "storage/tasks/task_records.h"
#include "storage/tasks/task_rules.h"

namespace qc {

// A notes change the board asks for (TaskStorage::ReplacePromptNotes).
struct NotesWrite {
  std::string TodoID;               // empty: the agent task's own notes
  std::optional<std::string> Notes;  // the cleaned text to save; absent: clear them
};
struct NotesWriteOutcome {
  bool Written = false;  // false: the stored version differed, nothing was written
  AgentTask Task;        // after the write; when refused, as it stood then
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
  // A notes change made only if the notes are still the ones the caller
  // read (compare-and-set): saves `write.Notes` (an add where there are no
  // notes, else an update, as SavePromptNotes chooses) or clears them, on
  // the agent task or on its TODO item `write.TodoID`, when the stored
  // version (NotesVersionOf) equals `replaces` (absent: there were no
  // notes). When it differs nothing is written, and the outcome says so
  // with the task as it stood. Missing task or item: the errors of
  // SavePromptNotes; `chosen` as there. SQLite compares and writes in one
  // transaction. This default (MongoDB's is its own) reads, compares and
  // writes as separate calls, so a change between them goes unseen.
  virtual Result<NotesWriteOutcome> ReplacePromptNotes(const std::string& agentTaskID, const NotesWrite& write,
                                                       const std::optional<Instant>& replaces,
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

  // The board searched (board_query.h says what matches): a page of
  // matching human tasks below `query.BeforeID` (which must name a human
  // task, matching or not: "human task with ID %s not found"), and the
  // totals over the whole board. A query that breaks CheckBoardQuery fails
  // with its kInvalidArgument error before anything is read. One snapshot on
  // SQLite. MongoDB runs one request per total and for the page, each seeing
  // the board as it is then: writes between them can make the totals and
  // the page disagree by those writes. This default reads the whole board;
  // the stores override it with queries that count and cut in the database.
  virtual Result<BoardQueryResult> QueryBoard(const BoardQuery& query);

  // One human task with its agent tasks (stored order), as an item of a
  // page (HumanTasks holds the one task, More is false); "human task with
  // ID %s not found" when there is none. One snapshot on SQLite; MongoDB
  // reads the human task, then its agent tasks. This default reads every
  // agent task.
  virtual Result<HumanTaskPage> GetHumanTaskItem(const std::string& humanTaskID);

  // The roster of the board (board_roster.h says what it holds), over the
  // whole board, with `requests` for the human tasks named in
  // `requestsFor` only (those that exist). One snapshot on SQLite; several
  // reads on MongoDB. This default reads the whole board and each pending
  // task's history: the reference the suite holds every store to.
  virtual Result<BoardRoster> ReadRoster(const std::vector<std::string>& requestsFor);

  // Where the history stands now, and which human tasks changed after an
  // earlier position (board_roster.h). This default cannot tell: it gives
  // an empty position and never knows what changed.
  virtual Result<std::string> HistoryPosition();
  virtual Result<HistoryChanges> HumanTasksChangedSince(const std::string& position);

  // History (task_history.h). Every write above that changes a task records
  // one event per change, with the store object's origin (WithOrigin):
  // creation, a status change, a TODO status change, an automatic
  // completion (besides the TODO change that caused it), and each
  // prompt-notes change of the task or an item. A call that changes
  // nothing (a missing task or item) records nothing. ClearAllTasks deletes
  // the history with the tasks. SQLite writes each event in the
  // transaction of its change, so a change and its event are stored
  // together or not at all. MongoDB inserts the event after the change has
  // been written, as a request of its own; when that insert fails, the
  // failure is logged and the call still succeeds, so an event can be
  // missing; and a clear can remove the history of a task created after
  // it, or leave an event of a task that was cleared while it was written.

  // At most `limit` (at least 1) events of the task (human or agent, its
  // items' events included) newest first, older than the event whose ID is
  // `beforeID` (from the newest when empty). Newest is the latest written
  // on SQLite (the row order), the latest time, then the largest document
  // id, on MongoDB. "task with ID %s not found" when no task of either kind
  // has the id; a `beforeID` not in the form of this store's event ids
  // fails with kInvalidArgument. One snapshot on SQLite; on MongoDB the
  // task's lookup and the events are separate reads.
  virtual Result<TaskHistoryPage> ListTaskHistory(const std::string& taskID, int64_t limit,
                                                  const std::string& beforeID) = 0;
  // For each agent that has any, the latest event of origin "tool" on one
  // of its agent tasks, by agent name in byte order. One read on both.
  virtual Result<std::vector<AgentLastChange>> ListLastToolChanges() = 0;

  // The same store (same data, same connections) whose writes record
  // `origin` in the history; a store made at start-up records "tool". The
  // view may outlive this object; it needs what this object needed.
  virtual std::unique_ptr<TaskStorage> WithOrigin(ChangeOrigin origin) = 0;
};

// Cuts a page out of whole lists (oldest first, as the listing calls give
// them): the default above, and the reference a store's own page must match.
Result<HumanTaskPage> CutHumanTaskPage(const std::vector<HumanTask>& humanTasks,
                                       const std::vector<AgentTask>& agentTasks, int64_t limit,
                                       const std::string& beforeID);

}  // namespace qc
