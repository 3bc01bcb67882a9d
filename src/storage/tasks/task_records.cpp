#include "storage/tasks/task_records.h"

namespace qc {

void WriteStringIfSet(JsonWriter& w, const char* key, const std::string& value) {
  // An empty string is the unset value, so a text stored as "" and one never set are both written
  // as no member at all.
  if (value.empty()) return;
  w.Key(key);
  w.String(value);
}

namespace {

void OptionalTime(JsonWriter& w, const char* key, const std::optional<Instant>& value) {
  if (!value) return;
  w.Key(key);
  w.Time(*value);
}

void OptionalStrings(JsonWriter& w, const char* key, const std::vector<std::string>& values) {
  // An empty list is left out entirely rather than written as [].
  if (values.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const auto& v : values) w.String(v);
  w.EndArray();
}

template <typename T>
void WriteList(JsonWriter& w, const std::optional<std::vector<T>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  // Each element goes through the WriteJson overload for its type, so T must be a record that has
  // one.
  for (const auto& item : *list) WriteJson(w, item);
  w.EndArray();
}

// The human's prompt notes on an agent task or a TODO item, written alike:
// each member only when set.
template <typename Record>
void WritePromptNotes(JsonWriter& w, const Record& r) {
  WriteStringIfSet(w, "humanPromptNotes", r.HumanPromptNotes);
  OptionalTime(w, "humanPromptNotesAddedAt", r.HumanPromptNotesAddedAt);
  OptionalTime(w, "humanPromptNotesUpdatedAt", r.HumanPromptNotesUpdatedAt);
}

}  // namespace

void WriteJson(JsonWriter& w, const HumanTask& t) {
  w.BeginObject();
  w.Key("id");
  w.String(t.ID);
  w.Key("prompt");
  w.String(t.Prompt);
  w.Key("createdAt");
  w.Time(t.CreatedAt);
  w.Key("updatedAt");
  w.Time(t.UpdatedAt);
  w.Key("status");
  w.String(t.Status);
  WriteStringIfSet(w, "notes", t.Notes);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const TodoItem& t) {
  w.BeginObject();
  w.Key("id");
  w.String(t.ID);
  w.Key("description");
  w.String(t.Description);
  w.Key("status");
  w.String(t.Status);
  w.Key("createdAt");
  w.Time(t.CreatedAt);
  // An item with no completion time gets no completedAt member.
  OptionalTime(w, "completedAt", t.CompletedAt);
  WriteStringIfSet(w, "notes", t.Notes);
  WriteStringIfSet(w, "filePath", t.FilePath);
  WriteStringIfSet(w, "functionName", t.FunctionName);
  WriteStringIfSet(w, "contextHint", t.ContextHint);
  WritePromptNotes(w, t);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const TodoItemInput& t) {
  w.BeginObject();
  w.Key("description");
  w.String(t.Description);
  WriteStringIfSet(w, "filePath", t.FilePath);
  WriteStringIfSet(w, "functionName", t.FunctionName);
  WriteStringIfSet(w, "contextHint", t.ContextHint);
  WriteStringIfSet(w, "notes", t.Notes);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const AgentTask& t) {
  w.BeginObject();
  w.Key("id");
  w.String(t.ID);
  w.Key("humanTaskId");
  w.String(t.HumanTaskID);
  w.Key("agentName");
  w.String(t.AgentName);
  w.Key("role");
  w.String(t.Role);
  w.Key("todos");
  WriteList(w, t.Todos);
  w.Key("createdAt");
  w.Time(t.CreatedAt);
  w.Key("updatedAt");
  w.Time(t.UpdatedAt);
  w.Key("status");
  w.String(t.Status);
  WriteStringIfSet(w, "notes", t.Notes);
  WriteStringIfSet(w, "contextSummary", t.ContextSummary);
  OptionalStrings(w, "filesModified", t.FilesModified);
  OptionalStrings(w, "qdrantCollections", t.QdrantCollections);
  WriteStringIfSet(w, "priorWorkSummary", t.PriorWorkSummary);
  WritePromptNotes(w, t);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ClearResult& r) {
  w.BeginObject();
  w.Key("humanTasksDeleted");
  w.Int(r.HumanTasksDeleted);
  w.Key("agentTasksDeleted");
  w.Int(r.AgentTasksDeleted);
  w.Key("clearedAt");
  // Only this time is written with an offset, the local offset recorded when the board was
  // cleared; every other time here is written without one.
  w.Time(r.ClearedAt, r.ClearedAtOffsetSeconds);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const std::optional<std::vector<HumanTask>>& tasks) { WriteList(w, tasks); }

void WriteJson(JsonWriter& w, const std::optional<std::vector<AgentTask>>& tasks) { WriteList(w, tasks); }

}  // namespace qc
