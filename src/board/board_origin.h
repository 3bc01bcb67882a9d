#pragma once

#include <memory>

#include "storage/tasks/task_storage.h"

namespace qc::board {

// The store as the board uses it: every call runs inside a
// ChangeOriginScope of origin "board" (task_history.h), so the history
// tells the people's changes from the agents'. Wrapping the store here,
// once, covers every write the board makes, those made through the tools'
// shared rules (ChangePromptNotes) included, without any of them passing
// the origin along.
std::unique_ptr<TaskStorage> MarkBoardChanges(TaskStorage& inner);

}  // namespace qc::board
