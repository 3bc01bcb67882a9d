#include "storage/tasks/task_history.h"

namespace qc {

namespace {
void OptionalString(JsonWriter& w, const char* key, const std::string& value) {
  if (value.empty()) return;
  w.Key(key);
  w.String(value);
}
}  // namespace

const char* ChangeOriginName(ChangeOrigin origin) { return origin == ChangeOrigin::kBoard ? "board" : "tool"; }


void WriteJson(JsonWriter& w, const TaskEvent& e) {
  w.BeginObject();
  w.Key("id");
  w.String(e.ID);
  w.Key("at");
  w.Time(e.At);
  w.Key("taskId");
  w.String(e.TaskID);
  OptionalString(w, "todoId", e.TodoID);
  OptionalString(w, "agentName", e.AgentName);
  w.Key("kind");
  w.String(e.Kind);
  OptionalString(w, "oldValue", e.OldValue);
  OptionalString(w, "newValue", e.NewValue);
  w.Key("origin");
  w.String(e.Origin);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const AgentLastChange& c) {
  w.BeginObject();
  w.Key("agentName");
  w.String(c.AgentName);
  w.Key("at");
  w.Time(c.At);
  w.Key("taskId");
  w.String(c.TaskID);
  w.EndObject();
}

}  // namespace qc
