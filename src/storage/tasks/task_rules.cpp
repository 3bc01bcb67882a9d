/*
 * Pure functions for the board's shared rules, with no state between calls. They word the errors
 * for missing records and failed notes changes, and choose between adding and updating prompt
 * notes. They give the version a compare-and-set checks and build new human and agent tasks with
 * ids drawn from an IdSource. They also decide whether an agent task completes automatically. A
 * store calls SaveChangeFor and NotesVersionOf on a task it has just read, then writes.
 */
#include "storage/tasks/task_rules.h"

#include <algorithm>
#include <utility>

#include "common/uuid.h"

namespace qc::task_rules {

Result<std::string> RandomId() { return NewUuidV4(); }

Error HumanTaskNotFound(const std::string& humanTaskID) {
  return Error(ErrorCode::kNotFound, "human task with ID " + humanTaskID + " not found");
}

Error AgentTaskNotFound(const std::string& agentTaskID) {
  return Error(ErrorCode::kNotFound, "agent task with ID " + agentTaskID + " not found");
}

Error TaskNotFound(const std::string& taskID) {
  return Error(ErrorCode::kNotFound, "task with ID " + taskID + " not found");
}

Error TodoNotFound(const std::string& todoID, const std::string& agentTaskID) {
  return Error(ErrorCode::kNotFound, "todo item with ID " + todoID + " not found in agent task " + agentTaskID);
}

// kClear breaks out to the shared return below, so any value that matches no case also reads as a
// clear.
const char* TaskNotesFailed(NotesChange change) {
  switch (change) {
    case NotesChange::kAdd:
      return "failed to add task prompt notes";
    case NotesChange::kUpdate:
      return "failed to update task prompt notes";
    case NotesChange::kClear:
      break;
  }
  return "failed to clear task prompt notes";
}

const char* TodoNotesFailed(NotesChange change) {
  switch (change) {
    case NotesChange::kAdd:
      return "failed to add todo prompt notes";
    case NotesChange::kUpdate:
      return "failed to update todo prompt notes";
    case NotesChange::kClear:
      break;
  }
  return "failed to clear todo prompt notes";
}

namespace {

// Whether a task or item carries notes: a text, or the stamp of an earlier
// save whose cleaned text was empty.
template <typename Record>
bool HasNotes(const Record& r) {
  return r.HumanPromptNotesUpdatedAt.has_value() || !r.HumanPromptNotes.empty();
}

}  // namespace

NotesChange SaveChangeFor(const AgentTask& task, const std::string& todoID,
                          bool& itemFound) {
  itemFound = todoID.empty();
  if (todoID.empty()) return HasNotes(task) ? NotesChange::kUpdate : NotesChange::kAdd;
  if (task.Todos) {
    for (const TodoItem& item : *task.Todos) {
      if (item.ID != todoID) continue;
      itemFound = true;
      return HasNotes(item) ? NotesChange::kUpdate : NotesChange::kAdd;
    }
  }
  return NotesChange::kAdd;
}

namespace {
template <typename Record>
std::optional<Instant> VersionOf(const Record& r) {
  // The update time wins when present, else the added time. With neither, the version is absent,
  // which matches an absent `replaces` to mean "no notes".
  return r.HumanPromptNotesUpdatedAt ? r.HumanPromptNotesUpdatedAt : r.HumanPromptNotesAddedAt;
}
}  // namespace

std::optional<Instant> NotesVersionOf(const AgentTask& task, const std::string& todoID) {
  // A named item that is not in the list gives an absent version, the same as an item without
  // notes.
  if (todoID.empty()) return VersionOf(task);
  if (task.Todos) {
    for (const TodoItem& item : *task.Todos) {
      if (item.ID == todoID) return VersionOf(item);
    }
  }
  return std::nullopt;
}

Result<HumanTask> BuildHumanTask(const std::string& prompt, Instant now, const IdSource& newId) {
  // The id is drawn before any field is filled; a failed draw is wrapped with the insert phrase,
  // so it reads as an insert failure.
  Result<std::string> id = newId();
  if (!id.ok()) return id.error().Wrap(kInsertHumanTaskFailed);
  HumanTask task;
  task.ID = std::move(*id);
  task.Prompt = prompt;
  task.CreatedAt = now;
  task.UpdatedAt = now;
  task.Status = task_status::kPending;
  return task;
}

Result<AgentTask> BuildAgentTask(const NewAgentTask& input, Instant now, const IdSource& newId) {
  AgentTask task;
  task.Todos.emplace();
  task.Todos->reserve(input.Todos.size());
  for (const TodoItemInput& in : input.Todos) {
    // Item ids are drawn before the task's own, in input order. With a counting source and two
    // items, the items get the first and second ids and the task the third. Any failed draw
    // abandons the whole task.
    Result<std::string> id = newId();
    if (!id.ok()) return id.error().Wrap(kInsertAgentTaskFailed);
    TodoItem item;
    item.ID = std::move(*id);
    item.Description = in.Description;
    item.Status = task_status::kPending;
    item.CreatedAt = now;
    item.Notes = in.Notes;
    item.FilePath = in.FilePath;
    item.FunctionName = in.FunctionName;
    item.ContextHint = in.ContextHint;
    task.Todos->push_back(std::move(item));
  }
  Result<std::string> id = newId();
  if (!id.ok()) return id.error().Wrap(kInsertAgentTaskFailed);
  task.ID = std::move(*id);
  task.HumanTaskID = input.HumanTaskID;
  task.AgentName = input.AgentName;
  task.Role = input.Role;
  task.CreatedAt = now;
  task.UpdatedAt = now;
  task.Status = task_status::kPending;
  task.ContextSummary = input.ContextSummary;
  task.FilesModified = input.FilesModified;
  task.QdrantCollections = input.QdrantCollections;
  task.PriorWorkSummary = input.PriorWorkSummary;
  return task;
}

bool CompletesAutomatically(const TaskStatus& taskStatus, bool everyTodoCompleted) {
  return everyTodoCompleted && taskStatus != task_status::kCompleted;
}

bool CompletesAutomatically(const AgentTask& task) {
  // An absent list counts as all completed, as does an empty one (std::all_of over no items is
  // true). So a task with no items completes on its first check unless it is already completed.
  const bool everyTodoCompleted =
      !task.Todos || std::all_of(task.Todos->begin(), task.Todos->end(),
                                 [](const TodoItem& item) { return item.Status == task_status::kCompleted; });
  return CompletesAutomatically(task.Status, everyTodoCompleted);
}

}  // namespace qc::task_rules
