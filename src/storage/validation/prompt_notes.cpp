/*
 * Bounds and sanitises prompt notes, then sends each add, update, clear or save to the matching
 * TaskStorage call, so every caller words its failures the same way. ValidatePromptNotes counts
 * code points against kMaxPromptNotesCodePoints and only then runs SanitizeHtml. The functions
 * that reach the store validate first, so a text over the bound never gets to the store. A store
 * failure is wrapped with ChangeFailed's phrase for the change made. For SavePromptNotes and
 * ReplacePromptNotes the store reports the change it chose through an out-parameter, and a failure
 * from before that choice passes through unwrapped.
 */
#include "storage/validation/prompt_notes.h"

#include <optional>
#include <utility>

#include "common/utf8.h"
#include "storage/validation/html_sanitizer.h"

namespace qc {

namespace {

using task_rules::NotesChange;

// Code points of a UTF-8 text; each byte that is not part of a well-formed
// sequence counts as one, as a decoder that substitutes U+FFFD would see it.
size_t CountCodePoints(std::string_view s) {
  size_t count = 0;
  // Each step moves on by the length of the decoded sequence, so "a\xc3\xa9b" is four bytes but
  // counts as three.
  for (size_t i = 0; i < s.size(); i += utf8::Decode(s, i).Length) ++count;
  return count;
}

// Put before the reason notes were refused before the store was asked.
constexpr const char* kValidationFailed = "Validation error";

// Put before a store failure, as the tools and the board both answer it.
const char* ChangeFailed(NotesChange change, bool onTodo) {
  switch (change) {
    case NotesChange::kAdd:
      return onTodo ? "Failed to add TODO prompt notes" : "Failed to add prompt notes";
    case NotesChange::kUpdate:
      return onTodo ? "Failed to update TODO prompt notes" : "Failed to update prompt notes";
    case NotesChange::kClear:
      // A clear leaves the switch and takes the return below, which also gives the function a
      // result on every path.
      break;
  }
  return onTodo ? "Failed to clear TODO prompt notes" : "Failed to clear prompt notes";
}

}  // namespace

Result<std::string> ValidatePromptNotes(std::string_view notes) {
  // The raw text is counted before sanitising, so markup that cleaning would strip still counts:
  // 5001 'x' is refused, while 5000 passes.
  if (CountCodePoints(notes) > kMaxPromptNotesCodePoints) {
    return Error(ErrorCode::kInvalidArgument, "prompt notes exceed maximum length of 5000 characters");
  }
  // Sanitising can only shorten or keep the text, so the bound checked above still holds for what
  // is stored.
  return SanitizeHtml(notes);
}

Result<std::string> ChangePromptNotes(TaskStorage& store, NotesChange change, const std::string& agentTaskId,
                                      const std::string& todoId, std::string_view rawNotes) {
  const bool onTodo = !todoId.empty();
  std::string notes;
  // A clear skips validation, so its raw notes are neither bounded nor cleaned, and notes stays
  // empty; that empty text is what a clear returns.
  if (change != NotesChange::kClear) {
    // Cleaning may leave nothing; the empty text still goes to the store.
    Result<std::string> cleaned = ValidatePromptNotes(rawNotes);
    // Wrap keeps the invalid-argument kind, giving "Validation error: prompt notes exceed maximum
    // length of 5000 characters".
    if (!cleaned.ok()) return cleaned.error().Wrap(kValidationFailed);
    notes = std::move(*cleaned);
  }
  Status stored;
  switch (change) {
    case NotesChange::kAdd:
      stored = onTodo ? store.AddTodoPromptNotes(agentTaskId, todoId, notes)
                      : store.AddTaskPromptNotes(agentTaskId, notes);
      break;
    case NotesChange::kUpdate:
      stored = onTodo ? store.UpdateTodoPromptNotes(agentTaskId, todoId, notes)
                      : store.UpdateTaskPromptNotes(agentTaskId, notes);
      break;
    case NotesChange::kClear:
      stored = onTodo ? store.ClearTodoPromptNotes(agentTaskId, todoId) : store.ClearTaskPromptNotes(agentTaskId);
      break;
  }
  if (!stored.ok()) return stored.error().Wrap(ChangeFailed(change, onTodo));
  return notes;
}

Result<SavedPromptNotes> SavePromptNotes(TaskStorage& store, const std::string& agentTaskId,
                                         const std::string& todoId, std::string_view rawNotes) {
  Result<std::string> cleaned = ValidatePromptNotes(rawNotes);
  if (!cleaned.ok()) return cleaned.error().Wrap(kValidationFailed);
  // This stays empty until the store has decided between an add and an update, so its emptiness
  // marks a failure from before that decision.
  std::optional<NotesChange> chosen;
  Result<AgentTask> task = store.SavePromptNotes(agentTaskId, todoId, *cleaned, chosen);
  if (!task.ok()) {
    // A failure from before the choice keeps its own words; after the choice it takes the chosen
    // change's phrase, so a not-found task reads "Failed to add prompt notes: ...".
    if (!chosen) return task.error();
    return task.error().Wrap(ChangeFailed(*chosen, !todoId.empty()));
  }
  return SavedPromptNotes{std::move(*cleaned), std::move(*task)};
}

Result<ReplacedPromptNotes> ReplacePromptNotes(TaskStorage& store, const std::string& agentTaskId,
                                               const std::string& todoId,
                                               const std::optional<std::string_view>& rawNotes,
                                               const std::optional<Instant>& replaces) {
  // Notes starts absent, which the store takes as a clear; only notes that were given are bounded
  // and cleaned.
  NotesWrite write{todoId, std::nullopt};
  if (rawNotes) {
    Result<std::string> cleaned = ValidatePromptNotes(*rawNotes);
    if (!cleaned.ok()) return cleaned.error().Wrap(kValidationFailed);
    write.Notes = std::move(*cleaned);
  }
  std::optional<NotesChange> chosen;
  Result<NotesWriteOutcome> outcome = store.ReplacePromptNotes(agentTaskId, write, replaces, chosen);
  if (!outcome.ok()) {
    if (!chosen) return outcome.error();
    return outcome.error().Wrap(ChangeFailed(*chosen, !todoId.empty()));
  }
  // A clear carries no notes, so value_or gives the empty Notes that the header promises.
  return ReplacedPromptNotes{outcome->Written, write.Notes.value_or(""), std::move(outcome->Task)};
}

}  // namespace qc
