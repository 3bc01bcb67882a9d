#pragma once

// The embedded store's history rows, written by the task store's own write
// operations inside their transactions (sqlite_task_storage.cpp). Each call
// is one INSERT ... SELECT that reads what the event needs (the agent's name,
// the status before) from the rows it describes, so it must run before a
// status change and after a creation or a notes change. A task that is not
// there gets no row, and the write then reports it missing as before.

#include <cstdint>
#include <string>

#include "common/result.h"
#include "storage/sqlite/sqlite_connection.h"
#include "storage/tasks/task_records.h"

namespace qc::sqlite_history {

Status RecordHumanTaskCreated(sqlite::Connection& conn, const HumanTask& task, const char* origin);
// An event of an agent task or one of its items that names no status before
// (creation: `newValue` is the first status; notes: empty).
Status RecordAgentTaskEvent(sqlite::Connection& conn, int64_t atMillis, const std::string& agentTaskID,
                            const std::string& todoID, const char* kind, const std::string& newValue,
                            const char* origin);
// Before the status of the task of that id (either kind) changes.
Status RecordTaskStatus(sqlite::Connection& conn, int64_t atMillis, const std::string& taskID,
                        const std::string& newStatus, const char* origin);
// Before the item at `position` of the task whose row is `taskSeq` changes.
Status RecordTodoStatus(sqlite::Connection& conn, int64_t atMillis, int64_t taskSeq, int64_t position,
                        const std::string& newStatus, const char* origin);
// Before the automatic completion of the task whose row is `taskSeq`.
Status RecordAutoCompletion(sqlite::Connection& conn, int64_t atMillis, int64_t taskSeq, const char* origin);
// The whole history, with the board.
Status DeleteAllEvents(sqlite::Connection& conn);

}  // namespace qc::sqlite_history
