/*
 * Writes history records as JSON. An event always carries its id, time, task, kind and origin; its
 * item, agent and old and new values appear only when set. An agent's latest change always writes
 * all three of its members.
 */
#include "storage/tasks/task_history.h"

#include "storage/tasks/task_records.h"

namespace qc {

// Any value other than kBoard reads "tool", including a value outside the enum.
const char* ChangeOriginName(ChangeOrigin origin) { return origin == ChangeOrigin::kBoard ? "board" : "tool"; }


void WriteJson(JsonWriter& w, const TaskEvent& e) {
  w.BeginObject();
  w.Key("id");
  w.String(e.ID);
  w.Key("at");
  w.Time(e.At);
  w.Key("taskId");
  w.String(e.TaskID);
  WriteStringIfSet(w, "todoId", e.TodoID);
  WriteStringIfSet(w, "agentName", e.AgentName);
  w.Key("kind");
  w.String(e.Kind);
  WriteStringIfSet(w, "oldValue", e.OldValue);
  WriteStringIfSet(w, "newValue", e.NewValue);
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
