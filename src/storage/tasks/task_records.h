#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json_writer.h"
#include "common/time.h"

namespace qc {

// Status texts. The stores write whatever text they are given; the tools admit
// only these values. Comparisons are exact.
namespace task_status {
inline constexpr const char* kPending = "pending";
inline constexpr const char* kInProgress = "in_progress";
inline constexpr const char* kCompleted = "completed";
inline constexpr const char* kBlocked = "blocked";
}  // namespace task_status
using TaskStatus = std::string;
using TodoStatus = std::string;

// Field order below is the JSON member order and the stored field order.
// Empty strings / absent optionals / empty lists are the "left out" values.

struct HumanTask {
  std::string ID;
  std::string Prompt;
  Instant CreatedAt{};
  Instant UpdatedAt{};
  TaskStatus Status;
  std::string Notes;  // omitted when empty
};

struct TodoItem {
  std::string ID;
  std::string Description;
  TodoStatus Status;
  Instant CreatedAt{};
  std::optional<Instant> CompletedAt;
  std::string Notes;
  std::string FilePath;
  std::string FunctionName;
  std::string ContextHint;
  std::string HumanPromptNotes;
  std::optional<Instant> HumanPromptNotesAddedAt;
  std::optional<Instant> HumanPromptNotesUpdatedAt;
};

struct TodoItemInput {
  std::string Description;
  std::string FilePath;
  std::string FunctionName;
  std::string ContextHint;
  std::string Notes;
};

// What a caller gives to create an agent task; the store adds the IDs, the
// times and the statuses.
struct NewAgentTask {
  std::string HumanTaskID;
  std::string AgentName;
  std::string Role;
  std::vector<TodoItemInput> Todos;
  std::string ContextSummary;
  std::vector<std::string> FilesModified;
  std::vector<std::string> QdrantCollections;
  std::string PriorWorkSummary;
};

struct AgentTask {
  std::string ID;
  std::string HumanTaskID;
  std::string AgentName;
  std::string Role;
  // Always written: absent (null) only when a stored document lacks the field.
  std::optional<std::vector<TodoItem>> Todos;
  Instant CreatedAt{};
  Instant UpdatedAt{};
  TaskStatus Status;
  std::string Notes;
  std::string ContextSummary;
  std::vector<std::string> FilesModified;      // omitted when empty
  std::vector<std::string> QdrantCollections;  // omitted when empty
  std::string PriorWorkSummary;
  std::string HumanPromptNotes;
  std::optional<Instant> HumanPromptNotesAddedAt;
  std::optional<Instant> HumanPromptNotesUpdatedAt;
};

struct ClearResult {
  int64_t HumanTasksDeleted = 0;
  int64_t AgentTasksDeleted = 0;
  Instant ClearedAt{};
  int ClearedAtOffsetSeconds = 0;  // the machine's local offset when cleared
};

// One page of the board as people read it: human tasks newest first, and
// the agent tasks under them in stored order.
struct HumanTaskPage {
  std::vector<HumanTask> HumanTasks;
  std::vector<AgentTask> AgentTasks;
  bool More = false;  // older human tasks follow the last one
};

// JSON forms (member order and omissions as above).
void WriteJson(JsonWriter& w, const HumanTask& t);
void WriteJson(JsonWriter& w, const TodoItem& t);
void WriteJson(JsonWriter& w, const TodoItemInput& t);
void WriteJson(JsonWriter& w, const AgentTask& t);
void WriteJson(JsonWriter& w, const ClearResult& r);
// Absent list -> null, empty list -> [].
void WriteJson(JsonWriter& w, const std::optional<std::vector<HumanTask>>& tasks);
void WriteJson(JsonWriter& w, const std::optional<std::vector<AgentTask>>& tasks);

// Writes `key` and `value` only when the value is not empty: every task
// record and event leaves an unset text out rather than writing "".
void WriteStringIfSet(JsonWriter& w, const char* key, const std::string& value);

}  // namespace qc
