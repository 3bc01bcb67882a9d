#include "handlers/tools/prompt_notes_change.h"

#include "storage/validation/prompt_notes.h"

namespace qc {

namespace {

// Add and update return here; clear, and any other value, fall through to the clear prefixes.
const char* FailurePrefix(NotesAction action, bool onTodo) {
  switch (action) {
    case NotesAction::kAdd:
      return onTodo ? "Failed to add TODO prompt notes: " : "Failed to add prompt notes: ";
    case NotesAction::kUpdate:
      return onTodo ? "Failed to update TODO prompt notes: " : "Failed to update prompt notes: ";
    case NotesAction::kClear:
      break;
  }
  return onTodo ? "Failed to clear TODO prompt notes: " : "Failed to clear prompt notes: ";
}

}  // namespace

Result<std::string> ChangePromptNotes(TaskStorage& store, NotesAction action, const std::string& agentTaskId,
                                      const std::string& todoId, std::string_view rawNotes) {
  const bool onTodo = !todoId.empty();
  std::string notes;
  if (action != NotesAction::kClear) {
    // Cleaning may leave nothing; the empty text still goes to the store.
    Result<std::string> cleaned = ValidatePromptNotes(rawNotes);
    // A validation failure is reported as kNotesValidationPrefix followed by the validator's
    // message.
    if (!cleaned.ok()) return Error(std::string(kNotesValidationPrefix) + cleaned.error().message());
    notes = std::move(*cleaned);
  }
  Status stored;
  switch (action) {
    case NotesAction::kAdd:
      stored = onTodo ? store.AddTodoPromptNotes(agentTaskId, todoId, notes)
                      : store.AddTaskPromptNotes(agentTaskId, notes);
      break;
    case NotesAction::kUpdate:
      stored = onTodo ? store.UpdateTodoPromptNotes(agentTaskId, todoId, notes)
                      : store.UpdateTaskPromptNotes(agentTaskId, notes);
      break;
    case NotesAction::kClear:
      stored = onTodo ? store.ClearTodoPromptNotes(agentTaskId, todoId) : store.ClearTaskPromptNotes(agentTaskId);
      break;
  }
  if (!stored.ok()) return Error(std::string(FailurePrefix(action, onTodo)) + stored.error().message());
  // Returns the cleaned notes that were stored, or "" after a clear.
  return notes;
}

}  // namespace qc
