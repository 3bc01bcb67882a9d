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

// How the origin reaches the store. The tools and the board share one store
// object (start-up wraps it once for the change announcements), and every
// write method would need a new argument, in every store, forwarding store
// and caller, to carry it. Instead the board marks the calls it makes with a
// ChangeOriginScope on the thread that makes them; a store reads
// CurrentChangeOrigin() once, at the start of each write and on the
// caller's thread (before any hand-off to a group commit), and writes it
// into the events of that call. Every call not so marked, every tool call
// among them, is a tool's.
class ChangeOriginScope {
 public:
  explicit ChangeOriginScope(ChangeOrigin origin);
  ~ChangeOriginScope();
  ChangeOriginScope(const ChangeOriginScope&) = delete;
  ChangeOriginScope& operator=(const ChangeOriginScope&) = delete;

 private:
  ChangeOrigin previous_;
};
ChangeOrigin CurrentChangeOrigin();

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
