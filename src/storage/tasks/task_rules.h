#pragma once

// The rules of the task board that hold whatever stores it: how a new task
// is built, when an agent task completes by itself, and the words of every
// store failure. Pure functions, no state: each store calls them inside its
// own transaction or between its own requests, so the stores cannot drift
// apart in what they build or say.

#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "storage/tasks/task_records.h"
#include "common/time.h"

namespace qc::task_rules {

// Where new ids come from: random UUIDs in the stores; a test board may
// count instead.
using IdSource = std::function<Result<std::string>()>;
// A fresh random (version 4) UUID.
Result<std::string> RandomId();

// The missing-record texts.
Error HumanTaskNotFound(const std::string& humanTaskID);
Error AgentTaskNotFound(const std::string& agentTaskID);
Error TaskNotFound(const std::string& taskID);  // neither kind has the id
Error TodoNotFound(const std::string& todoID, const std::string& agentTaskID);

// The phrases that come before ": <cause>" when the database fails.
inline constexpr const char* kInsertHumanTaskFailed = "failed to insert human task";
inline constexpr const char* kValidateHumanTaskFailed = "failed to validate human task";
inline constexpr const char* kInsertAgentTaskFailed = "failed to insert agent task";
inline constexpr const char* kRetrieveHumanTaskFailed = "failed to retrieve human task";
inline constexpr const char* kRetrieveAgentTaskFailed = "failed to retrieve agent task";
inline constexpr const char* kListHumanTasksFailed = "failed to list human tasks";
inline constexpr const char* kListAgentTasksFailed = "failed to list agent tasks";
inline constexpr const char* kUpdateTaskStatusFailed = "failed to update task status";
inline constexpr const char* kUpdateTodoStatusFailed = "failed to update todo status";
inline constexpr const char* kDeleteHumanTasksFailed = "failed to delete human tasks";
inline constexpr const char* kDeleteAgentTasksFailed = "failed to delete agent tasks";

// The three prompt-notes operations, on a task or on one of its items.
enum class NotesChange { kAdd, kUpdate, kClear };
const char* TaskNotesFailed(NotesChange change);  // "failed to add task prompt notes", ...
const char* TodoNotesFailed(NotesChange change);  // "failed to add todo prompt notes", ...
// The change a save of notes makes (TaskStorage::SavePromptNotes): an add
// where the task, or its item `todoID` when that is not empty, has no notes
// (no text and no stamp of an earlier save), else an update. `itemFound` is
// false when `todoID` names no item of the task (the change is then kAdd).
NotesChange SaveChangeFor(const AgentTask& task, const std::string& todoID, bool& itemFound);

// The version of the notes of the task, or of its item `todoID` when that
// is not empty: their update time, else their added time; absent when
// there are none (or no such item).
std::optional<Instant> NotesVersionOf(const AgentTask& task, const std::string& todoID);

// A new human task: pending, created and updated `now`, no notes. A failed
// id reads "failed to insert human task: <cause>".
Result<HumanTask> BuildHumanTask(const std::string& prompt, Instant now, const IdSource& newId = RandomId);

// A new agent task as `input` describes it: one fresh id per TODO item in
// input order, then the task's own; every item and the task pending and
// created `now`; no notes, no completion time, no prompt notes. A failed id
// reads "failed to insert agent task: <cause>".
Result<AgentTask> BuildAgentTask(const NewAgentTask& input, Instant now, const IdSource& newId = RandomId);

// The notes an automatic completion writes over the task's own.
inline constexpr const char* kAutoCompletionNotes = "All TODO items completed";

// Whether a TODO change completes its task: every item is exactly
// "completed" (no items counts as all) and the task itself is not yet.
bool CompletesAutomatically(const TaskStatus& taskStatus, bool everyTodoCompleted);
bool CompletesAutomatically(const AgentTask& task);

}  // namespace qc::task_rules
