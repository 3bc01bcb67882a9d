#pragma once

// The history of the board: one event per change of a task, kept beside the
// tasks (the table or collection `task_events`), cleared with them.

#include <cstdint>
#include <string>
#include <vector>

#include "common/time.h"
#include "json/json_writer.h"

namespace qc {

// Who made a change: an MCP tool call, or a person through the board.
enum class ChangeOrigin { kTool, kBoard };
const char* ChangeOriginName(ChangeOrigin origin);  // "tool", "board"

// How the origin reaches the store: each store object writes its events
// with one origin, "tool" unless it was made by TaskStorage::WithOrigin.
// The board asks the store it is given for a view of origin "board" and
// makes every call through it. An argument on every write method would
// change every store, forwarding store and caller for one value that never
// varies within a caller; a thread-local mark set around the board's calls
// would not cross into the MongoDB module, which has its own copy of this
// code, and would silently record "tool" there.

// What changed.
namespace task_event {
inline constexpr const char* kCreated = "created";              // Old empty, New the first status
inline constexpr const char* kStatus = "status";                // Old and New the task's status
inline constexpr const char* kTodoStatus = "todo_status";       // Old and New the item's status
inline constexpr const char* kAutoCompleted = "auto_completed"; // its last open item completed it
inline constexpr const char* kNotesAdded = "prompt_notes_added";
inline constexpr const char* kNotesUpdated = "prompt_notes_updated";
inline constexpr const char* kNotesCleared = "prompt_notes_cleared";
}  // namespace task_event

struct TaskEvent {
  std::string ID;         // made by the store; orders a task's events, and is the history's cursor
  Instant At{};           // to the millisecond, as stored
  std::string TaskID;     // a human or an agent task
  std::string TodoID;     // the item changed; empty for the task itself
  std::string AgentName;  // the agent task's agent; empty for a human task
  std::string Kind;       // task_event::k...
  std::string OldValue;   // the status before, for the status kinds
  std::string NewValue;   // the status after
  std::string Origin;     // ChangeOriginName
};

// A task's events, newest first.
struct TaskHistoryPage {
  std::vector<TaskEvent> Events;
  bool More = false;  // older events follow the last one
};

// The latest change an agent's own tool calls made to one of its tasks.
struct AgentLastChange {
  std::string AgentName;
  Instant At{};
  std::string TaskID;
};

// JSON members in field order; empty texts left out.
void WriteJson(JsonWriter& w, const TaskEvent& e);
void WriteJson(JsonWriter& w, const AgentLastChange& c);

}  // namespace qc
