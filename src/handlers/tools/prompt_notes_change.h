#pragma once

// Changing prompt notes, as every front door does it: the prompt-notes tools
// and the board both come through here, so the bound, the cleaning, the
// store call and the wording of each failure have one home.

#include <string>
#include <string_view>

#include "common/result.h"
#include "storage/tasks/task_storage.h"

namespace qc {

enum class NotesAction { kAdd, kUpdate, kClear };

// Failures whose message begins with this were refused before the store
// was asked (the length bound); every other failure came from the store.
inline constexpr std::string_view kNotesValidationPrefix = "Validation error: ";

// Bounds and cleans `rawNotes` (add and update; clear ignores them), then
// applies `action` to the notes of the agent task, or of its TODO item
// `todoId` when that is not empty. Gives the cleaned text handed to the
// store (empty for clear). A failure's message is worded as the tools answer
// it after "❌ Error: ": "Validation error: <why>", or the action's "Failed to
// ... prompt notes: " followed by the store's message.
Result<std::string> ChangePromptNotes(TaskStorage& store, NotesAction action, const std::string& agentTaskId,
                                      const std::string& todoId, std::string_view rawNotes);

}  // namespace qc
