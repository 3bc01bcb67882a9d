#pragma once

// The prompt-notes rule, in one place for every front door (the six
// prompt-notes tools and the board): the bound, the cleaning, the store call
// and the words of each failure. The stores write what they are given; the
// words they put before their own failures ("failed to add task prompt
// notes: ...") and the one list of changes (task_rules::NotesChange) are in
// task_rules.h, beside every other store failure.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "storage/tasks/task_rules.h"
#include "storage/tasks/task_storage.h"

namespace qc {

inline constexpr size_t kMaxPromptNotesCodePoints = 5000;

// Bounds the notes (code points of the text as received) and sanitises them
// with the user-generated-content HTML policy. Fails only on length, as an
// invalid argument: "prompt notes exceed maximum length of 5000 characters".
Result<std::string> ValidatePromptNotes(std::string_view notes);

// Bounds and cleans `rawNotes` (add and update; clear ignores them), then
// applies `change` to the notes of the agent task, or of its TODO item
// `todoId` when that is not empty. Gives the cleaned text handed to the
// store (empty for clear). A failure keeps its kind and is worded as the
// tools answer it after "❌ Error: ": "Validation error: <why>", or the
// change's "Failed to ... prompt notes: " followed by the store's message.
Result<std::string> ChangePromptNotes(TaskStorage& store, task_rules::NotesChange change,
                                      const std::string& agentTaskId, const std::string& todoId,
                                      std::string_view rawNotes);

// The board's save: notes added where the task (or item) has none, updated
// where it has, in one store call (TaskStorage::SavePromptNotes).
struct SavedPromptNotes {
  std::string Notes;  // the cleaned text that was stored
  AgentTask Task;     // the task as it stands after the save
};

// Worded as ChangePromptNotes, by the change the store chose (an add when
// the task or the item is missing); a failure of the store's first look,
// before it chose, comes as the store gave it.
Result<SavedPromptNotes> SavePromptNotes(TaskStorage& store, const std::string& agentTaskId,
                                         const std::string& todoId, std::string_view rawNotes);

// The board's save or clear made only over the notes the person read
// (TaskStorage::ReplacePromptNotes): `rawNotes` bounded and cleaned as
// above, or absent to clear; `replaces` the version read (absent: there
// were no notes). Failures worded as SavePromptNotes (a clear's as
// ChangePromptNotes words a clear).
struct ReplacedPromptNotes {
  bool Written = false;  // false: newer notes were stored; nothing was written
  std::string Notes;     // the cleaned text handed to the store (empty for a clear)
  AgentTask Task;        // after the write; when refused, as it stood
};
Result<ReplacedPromptNotes> ReplacePromptNotes(TaskStorage& store, const std::string& agentTaskId,
                                               const std::string& todoId,
                                               const std::optional<std::string_view>& rawNotes,
                                               const std::optional<Instant>& replaces);

}  // namespace qc
