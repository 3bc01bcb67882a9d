#pragma once

// The MongoDB store's history: events in the collection `task_events`,
// inserted by the task store's write operations after their change has
// been written (mongo_task_storage.cpp). An insert that fails is logged and
// the write still succeeds: the change is made, only its event is missing.

#include <string>

#include <bson/bson.h>

#include "storage/mongo/mongo_connection.h"
#include "storage/tasks/task_history.h"

namespace qc::mongo_history {

inline constexpr const char* kTaskEvents = "task_events";

// An event of `origin`, its time cut to the millisecond as stored; the
// store gives it its id on insert.
TaskEvent NewEvent(ChangeOrigin origin, Instant at, const std::string& taskID, const std::string& todoID,
                   const std::string& agentName, const char* kind, const std::string& oldValue, const std::string& newValue);
// Inserts the event; a failure is logged, never returned.
void Record(const PooledClient& client, const TaskEvent& event);
// The index a task's history is read by (its id, then newest first). Made after the store's own indexes at start-up; a
// refusal is logged and start-up goes on, since history reads only get
// slower without it.
void CreateHistoryIndex(const PooledClient& client);
// Deletes every event; a failure is logged, never returned.
void DeleteAll(const PooledClient& client);
// A text field of a stored document, empty when it is missing or not text.
std::string TextField(const bson_t* doc, const char* key);

}  // namespace qc::mongo_history
